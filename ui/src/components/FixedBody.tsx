// A scrolling body (a view's, a pane's) whose box gets its width and height in pixels, measured from
// the room its slot has. WebKit lays out a box that clips its overflow and has a fixed width and height on its
// own: a value that changes inside it relays out and repaints only what changed. Sized by the
// flex layout instead (height auto), every changed text laid out the window's grid again and its
// software path repainted the whole main area (a fresh 1000 x 760 px bitmap per update).
import type { ComponentChildren } from "preact";
import { useLayoutEffect, useRef } from "preact/hooks";

/** Copies the slot's inner size onto the body; a hidden slot (no size) leaves the last size. */
export function fitBody(slot: HTMLElement, body: HTMLElement) {
  const width = slot.clientWidth;
  const height = slot.clientHeight;
  if (width === 0 && height === 0) return;
  const w = `${width}px`;
  const h = `${height}px`;
  if (body.style.width !== w) body.style.width = w;
  if (body.style.height !== h) body.style.height = h;
}

/** `class`: the scrolling box's own classes (a view's body by default). */
export function FixedBody({ class: classes = "view-body", children }: { class?: string; children: ComponentChildren }) {
  const slot = useRef<HTMLDivElement>(null);
  const body = useRef<HTMLDivElement>(null);
  useLayoutEffect(() => {
    const s = slot.current;
    const b = body.current;
    if (!s || !b) return;
    const fit = () => fitBody(s, b);
    fit();
    const observer = new ResizeObserver(fit);
    observer.observe(s);
    return () => observer.disconnect();
  }, []);
  return (
    <div class="view-body-slot" ref={slot}>
      <div class={`fixed-body ${classes}`} ref={body}>
        {children}
      </div>
    </div>
  );
}
