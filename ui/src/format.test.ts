import { describe, expect, it } from "vitest";
import { valueShort, versionShort } from "./format";

describe("value short form", () => {
  it.each([
    [null, "—"],
    [undefined, "—"],
    [true, "true"],
    [42, "42"],
    [-1.5, "-1.5"],
    ["text", "text"],
    ["", ""],
    [18446744073709551615n, "18446744073709551615"],
    [[1, "a", null], '[1,"a",null]'],
    [{ a: 1, b: [true] }, '{"a":1,"b":[true]}'],
    [{ big: 9223372036854775807n }, '{"big":9223372036854775807}'],
  ])("%# gives %s", (value, expected) => {
    expect(valueShort(value)).toBe(expected);
  });
});

describe("version short form", () => {
  it.each([
    ["0.2.0", "0.2"],
    ["2.0", "2"],
    ["1.10", "1.10"],
    ["1.0.0", "1.0"],
    ["3", "3"],
    ["1.2.3", "1.2.3"],
  ])("%s gives %s", (version, expected) => {
    expect(versionShort(version)).toBe(expected);
  });
});
