import { useLayoutEffect, useRef } from "preact/hooks";
import { webStorage } from "../storage";
import { boundDialogSize, readStoredSize, type Size } from "./grip";

interface DialogGripProps {
  /** Selector of the dialog element: the grip's nearest enclosing match. */
  dialog: string;
  minWidth?: number;
  minHeight?: number;
  storageKey?: string;
}

const RESIZING = "dialog-resizing";

/** A 16 x 16 handle in a dialog's bottom right corner that resizes the dialog and remembers its size. */
export function DialogGrip({ dialog, minWidth = 320, minHeight = 180, storageKey }: DialogGripProps) {
  const grip = useRef<HTMLDivElement>(null);
  const drag = useRef<{ start: Size; x: number; y: number } | null>(null);
  const storage = webStorage();
  const min = { w: minWidth, h: minHeight };

  const target = () => grip.current?.closest<HTMLElement>(dialog) ?? null;
  const viewport = () => ({ w: window.innerWidth, h: window.innerHeight });
  const apply = (el: HTMLElement, size: Size) => {
    const b = boundDialogSize(size, min, viewport());
    // The grip's own bounds replace the style sheet's maximum while a size of its own is set.
    el.style.maxWidth = "none";
    el.style.maxHeight = "none";
    el.style.width = `${b.w}px`;
    el.style.height = `${b.h}px`;
  };

  // Before the first paint, so a stored size never shows as a jump.
  useLayoutEffect(() => {
    const el = target();
    if (el && storageKey) {
      const stored = readStoredSize(storage.get(storageKey));
      if (stored.kind === "size") apply(el, stored.size);
      else if (stored.kind === "remove") storage.remove(storageKey);
    }
    return () => document.body.classList.remove(RESIZING);
  }, []);

  const onPointerDown = (e: PointerEvent) => {
    const el = target();
    if (!el || e.button !== 0) return;
    e.preventDefault();
    (e.currentTarget as HTMLElement).setPointerCapture(e.pointerId);
    const rect = el.getBoundingClientRect();
    drag.current = { start: { w: rect.width, h: rect.height }, x: e.clientX, y: e.clientY };
    document.body.classList.add(RESIZING);
  };
  const onPointerMove = (e: PointerEvent) => {
    const d = drag.current;
    const el = target();
    if (!d || !el) return;
    apply(el, { w: d.start.w + e.clientX - d.x, h: d.start.h + e.clientY - d.y });
  };
  const onPointerEnd = () => {
    if (!drag.current) return;
    drag.current = null;
    const el = target();
    if (el && storageKey) {
      const rect = el.getBoundingClientRect();
      storage.set(storageKey, JSON.stringify({ w: Math.round(rect.width), h: Math.round(rect.height) }));
    }
    document.body.classList.remove(RESIZING);
  };
  const onDblClick = () => {
    const el = target();
    if (el) for (const p of ["width", "height", "maxWidth", "maxHeight"] as const) el.style[p] = "";
    if (storageKey) storage.remove(storageKey);
  };

  return (
    <div
      ref={grip}
      class="dialog-grip"
      title="drag to resize · double-click to reset"
      aria-label="resize dialog"
      role="separator"
      onPointerDown={onPointerDown}
      onPointerMove={onPointerMove}
      onPointerUp={onPointerEnd}
      onPointerCancel={onPointerEnd}
      onDblClick={onDblClick}
    />
  );
}
