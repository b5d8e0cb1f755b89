import type { ComponentChildren, VNode } from "preact";
import { describe, expect, it } from "vitest";
import { breakAfterCommas, isNumberText } from "./ValueText";

/** The text, the whole numbers and the break opportunities of rendered children. */
function read(children: ComponentChildren) {
  const out = { text: "", numbers: [] as string[], breaks: 0 };
  const walk = (c: ComponentChildren) => {
    if (Array.isArray(c)) c.forEach(walk);
    else if (typeof c === "string") out.text += c;
    else if (c && typeof c === "object") {
      const v = c as VNode<{ class?: string; children?: ComponentChildren }>;
      if (v.type === "wbr") out.breaks++;
      else if (v.props.class === "nobr") {
        out.numbers.push(String(v.props.children));
        out.text += String(v.props.children);
      }
    }
  };
  walk(children);
  return out;
}

describe("value texts", () => {
  it.each([
    ["-9223372036854775808", true],
    ["18446744073709551615", true],
    ["3.141592653589793", true],
    ["1e+300", true],
    ["-2.5E-7", true],
    ["[1,2]", false],
    ["72962b91-fa75-4ae6-8d28-b404dc7daf63", false],
    ["2024-01-02T03:04:05.678Z", false],
    ["", false],
    ["—", false],
  ])("%s is a number alone: %s", (text, number) => {
    expect(isNumberText(text)).toBe(number);
  });

  it.each([
    ["[-9223372036854775808,0,9223372036854775807]", ["-9223372036854775808", "0", "9223372036854775807"], 2],
    ['[{"Low":-2.5,"High":2.5}]', ["-2.5", "2.5"], 1],
    ["no commas 123456", [], 0],
  ])("%s keeps its numbers whole and may break after its commas", (text, numbers, breaks) => {
    expect(read(breakAfterCommas(text))).toEqual({ text, numbers, breaks });
  });
});
