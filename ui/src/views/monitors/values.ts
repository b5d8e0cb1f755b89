// Typed values as the Monitors view reads them from the user and compares them: write parsing per
// type, the "differs" comparison of a snapshot text with a live value, and the time texts.
import { valueShort } from "../../format";
import type { Json } from "../../json";

export const WRITABLE_TYPES: readonly string[] = [
  "Boolean", "SByte", "Byte", "Int16", "UInt16", "Int32", "UInt32", "Int64", "UInt64",
  "Float", "Double", "String", "DateTime", "Guid", "ByteString",
];
const INTEGER_TYPES = new Set(WRITABLE_TYPES.slice(1, 9));

export const isWritable = (type: string) => WRITABLE_TYPES.includes(type);
export const notWritableHint = (type: string) => `type '${type}' is not writable`;
export const notValidText = (type: string) => `not a valid ${type}`;

export type Parsed = { ok: true; value: Json } | { ok: false };
const FAIL: Parsed = { ok: false };

const INTEGER = /^-?\d+$/;
const DECIMAL = /^[+-]?(\d+\.?\d*|\.\d+)([eE][+-]?\d+)?$/;
const PREFIXED = /^0([xX][0-9a-fA-F]+|[oO][0-7]+|[bB][01]+)$/;
const GUID = /^[0-9a-fA-F]{8}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{4}-[0-9a-fA-F]{12}$/;
const HEX = /^(?:0[xX])?((?:[0-9a-fA-F]{2})*)$/;
const BASE64 = /^[A-Za-z0-9+/]*={0,2}$/;
// What a row's edit lets through for a byte string: hexadecimal digits with an optional "0x", or
// Base64 whose length is a multiple of 4.
const TYPED_BYTES = /^(?:(?:0[xX])?[0-9a-fA-F]*|(?:[A-Za-z0-9+/]{4})*(?:[A-Za-z0-9+/]{2}==|[A-Za-z0-9+/]{3}=)?)$/;

/** Bytes of a ByteString text as this page reads it, or null when it is neither form. The page
 *  shows byte strings in Base64, so a text that is canonical Base64 reads as Base64; a "0x" prefix
 *  (or a text that is not Base64) reads as hexadecimal. */
export function byteStringBytes(text: string): Uint8Array | null {
  const compact = text.replace(/\s+/g, "");
  const hasPrefix = /^0[xX]/.test(compact);
  if (!hasPrefix && compact.length % 4 === 0 && BASE64.test(compact)) {
    const bytes = decodeBase64(compact);
    if (bytes) return bytes;
  }
  const hex = HEX.exec(compact);
  if (!hex) return null;
  const digits = hex[1];
  const out = new Uint8Array(digits.length / 2);
  for (let i = 0; i < out.length; i++) out[i] = parseInt(digits.slice(2 * i, 2 * i + 2), 16);
  return out;
}

function decodeBase64(text: string): Uint8Array | null {
  let binary: string;
  try {
    binary = atob(text);
  } catch {
    return null;
  }
  const bytes = Uint8Array.from(binary, (c) => c.charCodeAt(0));
  // Canonical only: no stray bits in the last character.
  return btoa(binary) === text ? bytes : null;
}

const hexOf = (bytes: Uint8Array) => Array.from(bytes, (b) => b.toString(16).padStart(2, "0")).join("");

/** An integer text as a JSON number, or as a bigint beyond 2^53 so its digits reach the core unchanged. */
function integerValue(text: string): Json {
  const n = Number(text);
  return Number.isSafeInteger(n) ? n : BigInt(text);
}

/** Reads a text as the value to write, or fails; every failure reads "not a valid " + type.
 *  `typed`: the user typed the text into a row's edit, so a byte string goes to the core as typed
 *  (the core reads hexadecimal first, as a user typing "0A 0B" means). Otherwise the text is in the
 *  page's own shown form (a snapshot entry, or a row's shown value left unchanged), whose byte
 *  strings are Base64. */
export function parseWrite(type: string, text: string, typed = false): Parsed {
  const t = text.trim();
  switch (type) {
    case "Boolean":
      if (t === "true" || t === "1") return { ok: true, value: true };
      if (t === "false" || t === "0") return { ok: true, value: false };
      return FAIL;
    case "Float":
    case "Double": {
      if (!DECIMAL.test(t) && !PREFIXED.test(t)) return FAIL;
      const n = Number(t);
      return Number.isFinite(n) ? { ok: true, value: n } : FAIL;
    }
    case "String":
      return { ok: true, value: text };
    case "DateTime": {
      if (t === "") return FAIL;
      const ms = Date.parse(t);
      return Number.isNaN(ms) ? FAIL : { ok: true, value: new Date(ms).toISOString() };
    }
    case "Guid":
      return GUID.test(t) ? { ok: true, value: t.toLowerCase() } : FAIL;
    case "ByteString": {
      if (t === "") return { ok: true, value: "" };
      if (typed) return TYPED_BYTES.test(t.replace(/\s+/g, "")) ? { ok: true, value: t } : FAIL;
      // A shown value goes as "0x" and hexadecimal digits: the core tries hexadecimal first, so a
      // Base64 text made only of hex digits would otherwise be written as other bytes.
      const bytes = byteStringBytes(t);
      return bytes ? { ok: true, value: "0x" + hexOf(bytes) } : FAIL;
    }
    default:
      if (INTEGER_TYPES.has(type)) return INTEGER.test(t) ? { ok: true, value: integerValue(t) } : FAIL;
      return FAIL;
  }
}

/** Whether a snapshot text and a live value differ as values of the type, not as spellings. */
export function differs(type: string, text: string, live: Json): boolean {
  const shown = valueShort(live);
  if (text === shown) return false;
  if (!isWritable(type) || type === "String" || live === null || typeof live === "object") return true;
  const a = parseWrite(type, text);
  const b = parseWrite(type, shown);
  if (!a.ok || !b.ok) return true;
  if (type === "DateTime") return a.value !== b.value;
  if (typeof a.value === "bigint" || typeof b.value === "bigint") return BigInt(a.value as number) !== BigInt(b.value as number);
  return a.value !== b.value;
}

/** The colour class of a live value by its status: none for a Good value, "uncertain" or "bad" by
 *  the status's severity (an unknown status counts as bad). */
export function statusLook(status: string | undefined): "" | "uncertain" | "bad" {
  if (status === undefined || status.startsWith("Good")) return "";
  return status.startsWith("Uncertain") ? "uncertain" : "bad";
}

/** "now", then whole seconds, minutes and hours: 0.9 s "now", 5 s "5s", 150 s "2m", 3 h "3h". */
export function ageText(elapsedMs: number): string {
  const s = Math.floor(elapsedMs / 1000);
  if (s < 1) return "now";
  if (s < 60) return `${s}s`;
  const m = Math.floor(s / 60);
  if (m < 60) return `${m}m`;
  return `${Math.floor(m / 60)}h`;
}

const two = (n: number) => String(n).padStart(2, "0");

/** Local hours, minutes and seconds, two digits each. */
export const clockText = (d: Date) => `${two(d.getHours())}:${two(d.getMinutes())}:${two(d.getSeconds())}`;

/** The local date in the web view's short form, a blank, and the clock time. */
export const dateTimeText = (d: Date) => `${d.toLocaleDateString()} ${clockText(d)}`;
