// The Browser tree's rules apart from the DOM: roots, paths, class icons, array element pseudo
// nodes, the find match list and the split position.
import type { BrowseItem, DecodedValue } from "../../types";

export const ROOTS = [
  { id: "ns=0;i=85", name: "Objects" },
  { id: "ns=0;i=84", name: "Root" },
  { id: "ns=0;i=86", name: "Types" },
  { id: "ns=0;i=87", name: "Views" },
] as const;

/** A row is named by its path: the node ids from the root down to it. */
export type TreePath = string[];

/** One text for a path (the row's key and its "data-path"); an id holding "/" is escaped so two
 *  different paths never share a text. */
const escapeId = (id: string) => id.replace(/%/g, "%25").replace(/\//g, "%2F");
export const pathKey = (path: TreePath) => path.map(escapeId).join("/");
/** The key of a child's path from its parent's key. */
export const childKey = (parentKey: string, id: string) => `${parentKey}/${escapeId(id)}`;

export const OPENABLE_CLASSES = new Set(["Object", "Method", "Variable"]);

const ICONS: Record<string, string> = {
  Object: "▣",
  Variable: "◆",
  Method: "ƒ",
  ObjectType: "▤",
  VariableType: "◇",
  ReferenceType: "↔",
  DataType: "≡",
  ArrayElement: "▪",
};

/** The glyph and the class of a node class's icon. */
export function classIcon(nodeClass: string): { glyph: string; cls: string } {
  const name = nodeClass.toLowerCase().replace(/[^a-z]/g, "") || "other";
  return { glyph: ICONS[nodeClass] ?? "·", cls: `tree-icon node-class-${name}` };
}

/** The rows of an array of structures that has no references: one per element. */
export function arrayElementItems(nodeId: string, decoded: DecodedValue): BrowseItem[] {
  if (!decoded.is_array) return [];
  return decoded.elements.map((e) => ({
    node_id: `${nodeId}#${e.index}`,
    browse_name: `[${e.index}]`,
    display_name: `[${e.index}] ${decoded.element_type}`,
    node_class: "ArrayElement",
    type_definition: "",
    reference_type: "",
    is_forward: true,
  }));
}

/** An element id: the parent's id before the last "#" and the decimal number that begins the text
 *  after it; null for any other id. */
export function parseElementId(id: string): { parent: string; index: number } | null {
  const at = id.lastIndexOf("#");
  if (at < 0) return null;
  const digits = /^\d+/.exec(id.slice(at + 1));
  return digits ? { parent: id.slice(0, at), index: Number(digits[0]) } : null;
}

export const itemName = (item: BrowseItem) => item.display_name || item.browse_name;

/** Paths of the loaded children whose display or browse name holds the text (lower case already),
 *  rows in the order they were first loaded, children in their order. */
export function findMatches(children: Map<string, { path: TreePath; items: BrowseItem[] }>, text: string): TreePath[] {
  const out: TreePath[] = [];
  for (const { path, items } of children.values()) {
    for (const item of items) {
      if (item.display_name.toLowerCase().includes(text) || item.browse_name.toLowerCase().includes(text)) {
        out.push([...path, item.node_id]);
      }
    }
  }
  return out;
}

/** The next position in a match list: one forward, wrapping to the start. */
export const nextMatch = (position: number, count: number) => (position + 1) % count;

export const DEFAULT_SPLIT = 42;
export const clampSplit = (pct: number) => Math.min(80, Math.max(20, pct));

/** The stored split: a finite number moved into 20..80, anything else the default. */
export function readSplit(text: string | null): number {
  const n = text === null || text.trim() === "" ? NaN : Number(text);
  return Number.isFinite(n) ? clampSplit(n) : DEFAULT_SPLIT;
}

/** The first case-insensitive occurrence of the find text in a name, split for the highlight. */
export function highlight(name: string, find: string): [string, string, string] | null {
  if (find === "") return null;
  const at = name.toLowerCase().indexOf(find);
  return at < 0 ? null : [name.slice(0, at), name.slice(at, at + find.length), name.slice(at + find.length)];
}
