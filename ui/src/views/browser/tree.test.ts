import { describe, expect, it } from "vitest";
import type { BrowseItem } from "../../types";
import { arrayElementItems, classIcon, findMatches, highlight, nextMatch, parseElementId, pathKey, readSplit } from "./tree";

const item = (node_id: string, display_name: string, browse_name = display_name): BrowseItem => ({
  node_id, browse_name, display_name, node_class: "Object", type_definition: "", reference_type: "", is_forward: true,
});

describe("tree rules", () => {
  it.each([
    ["Object", "▣", "tree-icon node-class-object"],
    ["VariableType", "◇", "tree-icon node-class-variabletype"],
    ["ArrayElement", "▪", "tree-icon node-class-arrayelement"],
    ["Unspecified", "·", "tree-icon node-class-unspecified"],
    ["", "·", "tree-icon node-class-other"],
    ["42", "·", "tree-icon node-class-other"],
  ])("class %j has %s in %s", (nodeClass, glyph, cls) => {
    expect(classIcon(nodeClass)).toEqual({ glyph, cls });
  });

  it.each([
    ["ns=2;s=Arr#1", { parent: "ns=2;s=Arr", index: 1 }],
    ["ns=2;s=A#b#12x", { parent: "ns=2;s=A#b", index: 12 }],
    ["ns=2;s=Arr#", null],
    ["ns=2;s=A#x1", null],
    ["i=85", null],
  ])("element id %s", (id, expected) => {
    expect(parseElementId(id)).toEqual(expected);
  });

  it("makes one pseudo row per element of an array of structures", () => {
    const decoded = { element_type: "Point", is_array: true, elements: [0, 1, 2].map((index) => ({ index, fields: [] })) };
    const rows = arrayElementItems("ns=2;s=Pts", decoded);
    expect(rows.map((r) => [r.node_id, r.browse_name, r.display_name, r.node_class])).toEqual([
      ["ns=2;s=Pts#0", "[0]", "[0] Point", "ArrayElement"],
      ["ns=2;s=Pts#1", "[1]", "[1] Point", "ArrayElement"],
      ["ns=2;s=Pts#2", "[2]", "[2] Point", "ArrayElement"],
    ]);
    expect(arrayElementItems("x", { ...decoded, is_array: false })).toEqual([]);
  });

  it("keeps paths with a slash apart", () => {
    expect(pathKey(["i=85", "ns=2;s=a/b"])).not.toBe(pathKey(["i=85", "ns=2;s=a", "b"]));
    expect(pathKey(["i=85", "i=2253"])).toBe("i=85/i=2253");
  });

  it("finds loaded children by either name in load order, never the root, and wraps", () => {
    const children = new Map([
      ["r", { path: ["r"], items: [item("a", "Alpha"), item("x", "Other", "alpha-browse"), item("c", "Gamma")] }],
      ["r/c", { path: ["r", "c"], items: [item("d", "ALPHABET")] }],
    ]);
    const matches = findMatches(children, "alpha");
    expect(matches).toEqual([["r", "a"], ["r", "x"], ["r", "c", "d"]]);
    // The first Enter takes the second match, then the third, then wraps to the first.
    const picked: string[] = [];
    for (let i = 0, at = 0; i < 4; i++) picked.push(matches[(at = nextMatch(at, matches.length))].at(-1)!);
    expect(picked).toEqual(["x", "d", "a", "x"]);
    expect(nextMatch(0, 1)).toBe(0);
    expect(findMatches(children, "zzz")).toEqual([]);
  });

  it.each([
    [null, 42],
    ["abc", 42],
    ["", 42],
    ["95", 80],
    ["5", 20],
    ["33.5", 33.5],
    ["Infinity", 42],
  ])("stored split %j opens at %d", (text, pct) => {
    expect(readSplit(text)).toBe(pct);
  });

  it.each([
    ["Temperature", "per", ["Tem", "per", "ature"]],
    ["Temperature", "TEMP".toLowerCase(), ["", "Temp", "erature"]],
    ["Temperature", "", null],
    ["Temperature", "x", null],
  ])("highlight %s with %j", (name, find, expected) => {
    expect(highlight(name, find)).toEqual(expected);
  });
});
