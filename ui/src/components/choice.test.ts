import { describe, expect, it } from "vitest";
import { initialHighlight, placeMenu } from "./choice";

const button = { top: 100, bottom: 130, left: 40, width: 150 };

describe("choice list menu placement", () => {
  it.each([
    // options, window height, expected top and height
    [2, 800, 134, 60], // below: 4 px under the button
    [20, 800, 134, 234], // the height stops at 234
    [2, 198, 134, 60], // 130 + 60 + 8 = 198 lies on the bottom, not below it
    [2, 197.5, 36, 60], // half a pixel short: above, top = 100 - 60 - 4
    [10, 300, -138, 234], // above even when that leaves the window at the top
  ])("%i options in a window %i high open at top %i, %i high", (count, windowHeight, top, height) => {
    const box = placeMenu(button, count, windowHeight);
    expect(box).toEqual({ top, left: 40, width: 150, height });
  });

  it("highlights the current option, else the first", () => {
    expect(initialHighlight(["a", "b", "c"], "b")).toBe(1);
    expect(initialHighlight(["a", "b", "c"], "x")).toBe(0);
    expect(initialHighlight(["a", "b"], null)).toBe(0);
  });
});
