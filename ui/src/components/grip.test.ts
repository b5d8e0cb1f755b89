import { describe, expect, it } from "vitest";
import { boundDialogSize, readStoredSize } from "./grip";

const min = { w: 440, h: 280 };
const viewport = { w: 1000, h: 500 };

describe("dialog grip bounds", () => {
  it.each([
    [{ w: 600, h: 350 }, { w: 600, h: 350 }],
    [{ w: 100, h: 100 }, { w: 440, h: 280 }], // below the minimum
    [{ w: 5000, h: 5000 }, { w: 960, h: 460 }], // 96 % and 92 % of the window
  ])("%j gives %j", (size, expected) => {
    expect(boundDialogSize(size, min, viewport)).toEqual(expected);
  });

  it("the upper bound wins where the bounds cross", () => {
    expect(boundDialogSize({ w: 100, h: 100 }, min, { w: 400, h: 200 })).toEqual({ w: 384, h: 184 });
  });
});

describe("stored dialog size", () => {
  it.each([
    ['{"w":500,"h":300}', { kind: "size", size: { w: 500, h: 300 } }],
    ['{"w":"500","h":300}', { kind: "ignore" }],
    ['{"w":500}', { kind: "ignore" }],
    ["[1,2]", { kind: "ignore" }],
    ["42", { kind: "ignore" }],
    ["null", { kind: "remove" }],
    ["not json", { kind: "remove" }],
    [null, { kind: "ignore" }],
  ])("%j", (text, expected) => {
    expect(readStoredSize(text)).toEqual(expected);
  });
});
