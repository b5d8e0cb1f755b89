import { describe, expect, it, vi } from "vitest";
import { readJson, writeJson } from "./json";

describe("readJson", () => {
  it.each([
    ["9007199254740991", 9007199254740991],
    ["9007199254740992", 9007199254740992n],
    ["-9223372036854775808", -9223372036854775808n],
    ["18446744073709551615", 18446744073709551615n],
    ["12345678901234567.5", 12345678901234567.5],
    ["1e300", 1e300],
    ['"18446744073709551615"', "18446744073709551615"],
  ])("reads %s", (text, expected) => {
    expect(readJson(text)).toEqual(expected);
  });

  it("keeps big integers inside structures and decodes strings", () => {
    const text = '{"a":[1, 18446744073709551615, {"b":"x\\"\\u00e9"}],"__proto__":1,"n":null,"t":true}';
    const v = readJson(text) as Record<string, unknown>;
    expect(v.a).toEqual([1, 18446744073709551615n, { b: 'x"é' }]);
    expect(Object.keys(v)).toEqual(["a", "__proto__", "n", "t"]);
    expect(v.n).toBeNull();
  });

  it("leaves long fractions and long digit runs inside texts to the engine's parser, in one call", () => {
    // A batch of live doubles: none of its long digit runs starts an integer.
    const text = '[{"v":0.30000000000000004,"n":"ns=1;s=12345678901234567"},\n{"v":-1.2345678901234567e+300}]';
    const parse = vi.spyOn(JSON, "parse");
    try {
      expect(readJson(text)).toEqual([{ v: 0.30000000000000004, n: "ns=1;s=12345678901234567" }, { v: -1.2345678901234567e300 }]);
      expect(parse).toHaveBeenCalledTimes(1);
    } finally {
      parse.mockRestore();
    }
  });

  it.each(["", "[1,]", '{"a" 1}', "12345678901234567890 x", "[1234567890123456789"])("refuses %j", (text) => {
    expect(() => readJson(text)).toThrow();
  });
});

describe("writeJson", () => {
  it("writes bigints as bare digits and strings unchanged", () => {
    expect(writeJson({ v: 18446744073709551615n, s: "18446744073709551615", l: [-9223372036854775808n] })).toBe(
      '{"v":18446744073709551615,"s":"18446744073709551615","l":[-9223372036854775808]}',
    );
    expect(writeJson({ a: 1 })).toBe('{"a":1}');
  });
  it("round-trips through readJson", () => {
    const text = '{"x":[18446744073709551615,1.5,"a\\u0000b"]}';
    expect(writeJson(readJson(text))).toBe(text);
  });
});
