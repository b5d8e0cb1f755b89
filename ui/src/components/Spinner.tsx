import { useEffect, useRef, useState } from "preact/hooks";
import { spinnerDelay } from "./flashSteps";

export const LIGHT_FRAMES = ["⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"];
export const HEAVY_FRAMES = ["⣾", "⣷", "⣯", "⣟", "⡿", "⣟", "⣯", "⣷"];

interface SpinnerProps {
  label?: string;
  class?: string;
  heavy?: boolean;
  /** Milliseconds per frame. */
  period?: number;
}

/**
 * A braille spinner: the glyph is hidden from assistive technology, the label is not.
 * Every frame is drawn once in a column that slides behind the glyph's window: a step moves the
 * column without changing any text, so the web view repaints the glyph alone instead of laying
 * out the page again (a changed text costs a layout of the whole view in WebKit's software path).
 */
export function Spinner({ label, class: extra, heavy = false, period = 80 }: SpinnerProps) {
  const frames = heavy ? HEAVY_FRAMES : LIGHT_FRAMES;
  const [frame, setFrame] = useState(0);
  const glyph = useRef<HTMLSpanElement>(null);
  const seen = useSeen(glyph);
  useEffect(() => {
    if (!seen) return;
    // Each step is due a period after the last one was due (half a period after it at least) and waits
    // for a moment away from the live cells' changes (spinnerDelay): the pace stays, a step may come
    // some tens of milliseconds late.
    let due = performance.now() + period;
    let timer = 0;
    const step = () => {
      setFrame((n) => (n + 1) % frames.length);
      const now = performance.now();
      due = Math.max(due + period, now + period / 2);
      timer = window.setTimeout(check, due - now);
    };
    const check = () => {
      const wait = spinnerDelay();
      if (wait > 0) timer = window.setTimeout(step, wait);
      else step();
    };
    timer = window.setTimeout(check, period);
    return () => clearTimeout(timer);
  }, [frames, period, seen]);
  return (
    <span class={extra ? `braille-spinner ${extra}` : "braille-spinner"}>
      <span class="braille-glyph" aria-hidden="true" ref={glyph}>
        <span class="braille-strip" style={{ transform: `translateY(${-1.25 * (frame % frames.length)}em)` }}>
          {frames.map((f, i) => (
            <span key={i}>{f}</span>
          ))}
        </span>
      </span>
      {label ? <span class="braille-label">{label}</span> : null}
    </span>
  );
}

/**
 * Whether the element can be seen: inside the window and not cut off by a scrolling ancestor or a
 * hidden view. A spinner of a row scrolled away, or of a view kept mounted while another is shown,
 * stops stepping (each step is a repaint and a render of its own).
 */
function useSeen(el: { current: Element | null }): boolean {
  const [seen, setSeen] = useState(true);
  useEffect(() => {
    if (!el.current || typeof IntersectionObserver === "undefined") return;
    const observer = new IntersectionObserver((entries) => setSeen(entries[entries.length - 1].isIntersecting));
    observer.observe(el.current);
    return () => observer.disconnect();
  }, []);
  return seen;
}
