import { describe, expect, it } from "vitest";
import { ACCENTS, ACCENT_VARIABLES, accentVariables, applyAccent, hslToHex, parseHex, rgbToHsl, variablesForColor } from "./accent";

function fakeRoot() {
  const props = new Map<string, string>();
  return { props, style: { setProperty: (n: string, v: string) => void props.set(n, v), removeProperty: (n: string) => props.delete(n) } };
}

describe("colour conversions", () => {
  it.each(ACCENTS.map((a) => [a.id, a.color]))("%s %s round-trips through HSL", (_id, color) => {
    expect(hslToHex(rgbToHsl(parseHex(color)!))).toBe(color);
  });

  it.each([
    ["#3fb950", [63, 185, 80]],
    ["3FB950", [63, 185, 80]],
    ["  #aBcDeF ", [171, 205, 239]],
    ["#3fb95", null],
    ["#3fb950ff", null],
    ["green", null],
  ])("reads %j", (text, rgb) => {
    expect(parseHex(text)).toEqual(rgb);
  });

  it.each([
    [[255, 0, 0], { h: 0, s: 1, l: 0.5 }],
    [[0, 255, 0], { h: 120, s: 1, l: 0.5 }],
    [[0, 0, 255], { h: 240, s: 1, l: 0.5 }],
    [[255, 0, 255], { h: 300, s: 1, l: 0.5 }],
    [[128, 128, 128], { h: 0, s: 0, l: 128 / 255 }],
  ] as const)("%j to HSL", (rgb, hsl) => {
    const got = rgbToHsl([...rgb]);
    expect(got.h).toBeCloseTo(hsl.h, 9);
    expect(got.s).toBeCloseTo(hsl.s, 9);
    expect(got.l).toBeCloseTo(hsl.l, 9);
  });
});

describe("applying an accent", () => {
  it("sets the four variables, dim 0.2 darker and the glow in rgba form", () => {
    const vars = accentVariables("blue");
    expect(vars["--green"]).toBe("#58a6ff");
    expect(vars["--border-focus"]).toBe("#58a6ff");
    expect(vars["--green-glow"]).toBe("rgba(88, 166, 255, 0.16)");
    const dim = rgbToHsl(parseHex(vars["--green-dim"])!);
    expect(dim.l).toBeCloseTo(rgbToHsl(parseHex("#58a6ff")!).l - 0.2, 2);
  });

  it.each([
    ["#101010", "#0d0d0d"], // lightness 0.06 - 0.2 is held at 0.05
    ["#ffffff", "#cccccc"],
  ])("dims %s to %s", (color, dim) => {
    expect(variablesForColor(color)["--green-dim"]).toBe(dim);
  });

  it("an unknown id takes green's colour; choosing green again restores the style sheet's values", () => {
    const root = fakeRoot();
    applyAccent("nonsense", root);
    expect(root.props.get("--green")).toBe("#3fb950");
    applyAccent("red", root);
    expect(root.props.get("--green")).toBe("#f85149");
    applyAccent("green", root);
    for (const name of ACCENT_VARIABLES) expect(root.props.has(name)).toBe(false);
  });
});
