import { describe, expect, it } from "vitest";
import { rowPitch } from "./windowing";

/** Tops of `n` rows of a fractional height `pitch` from row `from` on, each put on a whole pixel. */
const snapped = (pitch: number, from: number, n: number) => Array.from({ length: n }, (_, i) => Math.round((from + i) * pitch));

describe("row height measured from the drawn rows", () => {
  it.each([
    ["no rows", [], null],
    ["one row", [100], null],
    ["rows 45 px apart", [0, 45, 90, 135], 45],
    ["two rows", [10, 54], 44],
  ])("%s", (_, tops, pitch) => {
    expect(rowPitch(tops as number[])).toBe(pitch);
  });

  it("stays within half a pixel whichever slice of rows of a fractional height is drawn", () => {
    // Neighbours lie 44 or 45 px apart: every slice must give the same measure, or the slice drawn
    // for one measure gives the other and the list redraws for ever.
    const measures = [0, 1, 2, 3, 264, 270, 1000, 1001].map((from) => rowPitch(snapped(44.8, from, 77))!);
    for (const m of measures) expect(Math.abs(m - 44.8)).toBeLessThan(0.05);
  });

  it("leaves out a row of another height (one being edited)", () => {
    const tops = snapped(45, 0, 40);
    const edited = tops.map((t, i) => (i > 20 ? t + 60 : t)); // row 20 is 60 px taller
    expect(rowPitch(edited)).toBeCloseTo(45, 5);
  });
});
