import { describe, expect, it } from "vitest";
import { assetSize, commitNumber, releaseDate } from "./settingsRules";

describe("number field commit", () => {
  it.each([
    // text, stored, min, max, shown, sent
    ["30", 20, 5, 300, "30", 30],
    ["1e3", 20, 5, 300, "5", 5], // the leading number is 1, raised to the minimum
    ["1e3", 5, 5, 300, "5", null], // already stored
    ["abc", 20, 5, 300, "20", null], // no number: the stored value comes back
    ["", 20, 5, 300, "20", null],
    ["20", 20, 5, 300, "20", null],
    [" 45s", 20, 5, 300, "45", 45],
    ["99999", 20, 5, 300, "300", 300],
    ["-3", 3, 0, 10, "0", 0],
    ["7.9", 3, 0, 10, "7", 7],
  ])("%j over %i in %i..%i shows %j and sends %j", (text, stored, min, max, shown, sent) => {
    expect(commitNumber(text, stored, min, max)).toEqual({ text: shown, send: sent });
  });
});

describe("asset size", () => {
  it.each([
    [null, ""],
    [0, "0 B"],
    [1023, "1023 B"],
    [1024, "1.0 KB"],
    [1536, "1.5 KB"],
    [1048575, "1024.0 KB"],
    [1048576, "1.0 MB"],
    [5 * 1024 ** 3, "5.0 GB"],
    [3 * 1024 ** 4, "3072.0 GB"], // GB is the largest unit
  ])("%j bytes read %j", (size, text) => {
    expect(assetSize(size)).toBe(text);
  });
});

describe("release date", () => {
  it("a date in the locale's short form; other texts unchanged", () => {
    expect(releaseDate("2026-03-04T10:00:00Z", "en-US")).toBe("Mar 4, 2026");
    expect(releaseDate("soon", "en-US")).toBe("soon");
  });
});
