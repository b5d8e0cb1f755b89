// Long lists draw only the rows in view: a list of equal rows inside a scrolling ancestor asks which
// slice is visible and stands in for the rest with blank space of the same height.
import { useEffect, useLayoutEffect, useReducer, useRef } from "preact/hooks";

/** Lists shorter than this are drawn whole. */
export const WINDOW_FROM = 150;
const OVERSCAN = 30;

export interface RowWindow {
  first: number;
  last: number;
  /** The rows within the scroller's visible height (every row when the list is drawn whole). */
  inView: (index: number) => boolean;
  /** Height of one row in pixels, measured from a drawn row once there is one. */
  rowHeight: number;
}

/** The nearest ancestor that scrolls vertically. */
export function scrollParent(el: HTMLElement | null): HTMLElement | null {
  for (let p = el?.parentElement ?? null; p; p = p.parentElement) {
    const o = getComputedStyle(p).overflowY;
    if (o === "auto" || o === "scroll") return p;
  }
  return null;
}

/**
 * The height of one row from the tops of the drawn rows: the distance between neighbours includes
 * any gap between rows. Rows of a fractional height sit on whole pixels, so neighbours lie 44 or
 * 45 px apart; one pair alone flipped the measure with every slice drawn and the slice with every
 * measure, for ever. The mean of the usual distances is steady; an odd row (one being edited) is
 * left out. None with fewer than two rows.
 */
export function rowPitch(tops: number[]): number | null {
  const gaps = tops.slice(1).map((t, i) => t - tops[i]).filter((g) => g > 0);
  if (gaps.length === 0) return null;
  const median = [...gaps].sort((a, b) => a - b)[gaps.length >> 1];
  const usual = gaps.filter((g) => Math.abs(g - median) <= 1.5);
  return usual.reduce((a, b) => a + b, 0) / usual.length;
}

/** The visible slice of `count` rows of a list element; every row when `enabled` is false. */
export function useRowWindow(list: { current: HTMLElement | null }, count: number, enabled: boolean, guess: number): RowWindow {
  const [, redraw] = useReducer((n: number) => n + 1, 0);
  const height = useRef(guess);
  const frame = useRef(0);

  useLayoutEffect(() => {
    const el = list.current;
    const rows = el ? [...el.children].filter((c) => !(c as HTMLElement).dataset.spacer) : [];
    const d = rowPitch(rows.map((r) => r.getBoundingClientRect().top));
    if (d !== null && Math.abs(d - height.current) > 0.5) {
      height.current = d;
      redraw(0);
    }
  });

  useEffect(() => {
    if (!enabled) return;
    const scroller = scrollParent(list.current);
    if (!scroller) return;
    const onChange = () => {
      if (frame.current) return;
      frame.current = requestAnimationFrame(() => {
        frame.current = 0;
        redraw(0);
      });
    };
    scroller.addEventListener("scroll", onChange, { passive: true });
    onChange(); // the list's place is known only once it is drawn
    const observer = new ResizeObserver(onChange);
    observer.observe(scroller);
    return () => {
      scroller.removeEventListener("scroll", onChange);
      observer.disconnect();
      cancelAnimationFrame(frame.current);
      frame.current = 0;
    };
  }, [enabled]);

  const all = () => true;
  if (!enabled) return { first: 0, last: count, inView: all, rowHeight: height.current };
  const el = list.current;
  const scroller = scrollParent(el);
  if (!el || !scroller) return { first: 0, last: Math.min(count, OVERSCAN * 2), inView: all, rowHeight: height.current };
  const h = height.current;
  const top = el.getBoundingClientRect().top - scroller.getBoundingClientRect().top;
  const shownFirst = Math.max(0, Math.floor(-top / h));
  const shownLast = Math.min(count, Math.ceil((scroller.clientHeight - top) / h));
  const first = Math.max(0, shownFirst - OVERSCAN);
  const last = Math.min(count, shownLast + OVERSCAN);
  return { first, last: Math.max(first, last), inView: (i) => i >= shownFirst && i < shownLast, rowHeight: h };
}
