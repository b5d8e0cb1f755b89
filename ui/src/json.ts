// JSON text <-> values, keeping whole numbers that a JavaScript number cannot hold exactly.
//
// The core sends 64-bit integers (Int64, UInt64 values, counters) as bare JSON numbers. JSON.parse
// would round anything beyond 2^53 - 1, so such integers are read as `bigint` instead; every other
// number reads as usual. `writeJson` writes a bigint back as its bare digits.

const MAX_EXACT = BigInt(Number.MAX_SAFE_INTEGER);

export type Json = null | boolean | number | bigint | string | Json[] | { [key: string]: Json };

// An integer beyond 2^53 is spelt with sixteen or more digits in a row where a number starts (after
// "[", ",", ":", a blank or a sign); without such a run the engine's own parser is exact and much
// faster. Long fractions (0.30000000000000004) and digits inside texts that do not start a number
// keep the fast road, so a batch of many doubles is not read by hand.
const LONG_DIGITS = /(?:^|[[,:\s])-?\d{16}/;
const NUMBER = /-?(?:0|[1-9]\d*)(\.\d+)?([eE][+-]?\d+)?/y;

export function readJson(text: string): Json {
  if (!LONG_DIGITS.test(text)) return JSON.parse(text) as Json;
  return new Reader(text).document();
}

class Reader {
  private at = 0;
  constructor(private readonly text: string) {}

  document(): Json {
    const value = this.value();
    this.blank();
    if (this.at !== this.text.length) this.fail();
    return value;
  }

  private fail(): never {
    throw new SyntaxError(`invalid JSON at position ${this.at}`);
  }

  private blank() {
    const t = this.text;
    while (this.at < t.length && " \t\n\r".includes(t[this.at])) this.at++;
  }

  private value(): Json {
    this.blank();
    const c = this.text[this.at];
    if (c === "{") return this.object();
    if (c === "[") return this.array();
    if (c === '"') return this.string();
    if (c === "-" || (c >= "0" && c <= "9")) return this.number();
    for (const [word, v] of [["true", true], ["false", false], ["null", null]] as const) {
      if (this.text.startsWith(word, this.at)) {
        this.at += word.length;
        return v;
      }
    }
    this.fail();
  }

  private object(): Json {
    const out: { [key: string]: Json } = {};
    this.at++;
    this.blank();
    if (this.text[this.at] === "}") {
      this.at++;
      return out;
    }
    for (;;) {
      this.blank();
      if (this.text[this.at] !== '"') this.fail();
      const key = this.string();
      this.blank();
      if (this.text[this.at++] !== ":") this.fail();
      Object.defineProperty(out, key, { value: this.value(), enumerable: true, writable: true, configurable: true });
      this.blank();
      const c = this.text[this.at++];
      if (c === "}") return out;
      if (c !== ",") this.fail();
    }
  }

  private array(): Json {
    const out: Json[] = [];
    this.at++;
    this.blank();
    if (this.text[this.at] === "]") {
      this.at++;
      return out;
    }
    for (;;) {
      out.push(this.value());
      this.blank();
      const c = this.text[this.at++];
      if (c === "]") return out;
      if (c !== ",") this.fail();
    }
  }

  private string(): string {
    // Let the engine decode escapes: find the closing quote, skipping escaped characters.
    const start = this.at;
    let i = start + 1;
    const t = this.text;
    while (i < t.length && t[i] !== '"') i += t[i] === "\\" ? 2 : 1;
    if (i >= t.length) this.fail();
    this.at = i + 1;
    return JSON.parse(t.slice(start, this.at)) as string;
  }

  private number(): number | bigint {
    NUMBER.lastIndex = this.at;
    const m = NUMBER.exec(this.text);
    if (!m) this.fail();
    this.at += m[0].length;
    if (m[1] === undefined && m[2] === undefined) {
      const big = BigInt(m[0]);
      if (big > MAX_EXACT || big < -MAX_EXACT) return big;
    }
    return Number(m[0]);
  }
}

// JSON text of a value; a bigint is written as its digits. Same spacing rules as JSON.stringify.
export function writeJson(value: unknown, indent?: number): string {
  if (!containsBigint(value)) return JSON.stringify(value, null, indent);
  const marks: string[] = [];
  // A per-call tag, so no text inside the value can pass for a placeholder.
  const tag = `\u0000${Math.random().toString(36).slice(2)}:`;
  const text = JSON.stringify(
    value,
    (_k, v) => {
      if (typeof v !== "bigint") return v;
      marks.push(v.toString());
      return `${tag}${marks.length - 1}`;
    },
    indent,
  );
  const quoted = JSON.stringify(tag).slice(1, -1);
  return text.split(`"${quoted}`).map((part, i) => (i === 0 ? part : marks[parseInt(part, 10)] + part.slice(part.indexOf('"') + 1))).join("");
}

function containsBigint(value: unknown): boolean {
  if (typeof value === "bigint") return true;
  if (value === null || typeof value !== "object") return false;
  for (const v of Object.values(value)) if (containsBigint(v)) return true;
  return false;
}
