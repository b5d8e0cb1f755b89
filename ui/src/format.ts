// Short text forms shared by the views.
import { writeJson } from "./json";

/** "—" for nothing, JSON text for objects and lists, the plain text form for everything else. */
export function valueShort(value: unknown): string {
  if (value === null || value === undefined) return "—";
  if (typeof value === "object") return writeJson(value);
  return String(value);
}

/** A version with one trailing ".0" removed: 0.2.0 -> 0.2, 2.0 -> 2, 1.10 stays. */
export function versionShort(version: string): string {
  return version.endsWith(".0") ? version.slice(0, -2) : version;
}

/** "—" for nothing, JSON text indented by two blanks for objects and lists, else the plain text. */
export function valueLong(value: unknown): string {
  if (value === null || value === undefined) return "—";
  if (typeof value === "object") return writeJson(value, 2);
  return String(value);
}

/** The whole number at the start of a text in base 10: leading blanks skipped, an optional sign,
 *  whatever follows the digits ignored ("1e3" reads 1); null when there are no digits. */
export function leadingInteger(text: string): number | null {
  const m = /^\s*([+-]?\d+)/.exec(text);
  return m ? Number(m[1]) : null;
}

/** The text of a failed command: the bridge rejects with the command's error text. */
export const errorText = (e: unknown): string => (typeof e === "string" ? e : e instanceof Error ? e.message : String(e));
