// The arithmetic of the dialog resize grip, apart from the DOM so it can be tested on its own.

export interface Size {
  w: number;
  h: number;
}

/** Bounds a size: at least the minimum, at most 96 % of the window's width and 92 % of its height;
 *  where the two bounds cross, the upper one wins. */
export function boundDialogSize(size: Size, min: Size, viewport: Size): Size {
  const bound = (v: number, lo: number, hi: number) => Math.min(Math.max(v, lo), hi);
  return { w: bound(size.w, min.w, viewport.w * 0.96), h: bound(size.h, min.h, viewport.h * 0.92) };
}

/** What a stored value means: a size to apply, a value to ignore, or a key to remove. */
export type StoredSize = { kind: "size"; size: Size } | { kind: "ignore" } | { kind: "remove" };

export function readStoredSize(text: string | null): StoredSize {
  if (text === null) return { kind: "ignore" };
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return { kind: "remove" };
  }
  if (value === null) return { kind: "remove" };
  const { w, h } = (typeof value === "object" ? value : {}) as Record<string, unknown>;
  if (typeof w === "number" && typeof h === "number" && Number.isFinite(w) && Number.isFinite(h)) {
    return { kind: "size", size: { w, h } };
  }
  return { kind: "ignore" };
}
