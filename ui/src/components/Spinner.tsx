import { useEffect, useState } from "preact/hooks";

export const LIGHT_FRAMES = ["⠋", "⠙", "⠹", "⠸", "⠼", "⠴", "⠦", "⠧", "⠇", "⠏"];
export const HEAVY_FRAMES = ["⣾", "⣷", "⣯", "⣟", "⡿", "⣟", "⣯", "⣷"];

interface SpinnerProps {
  label?: string;
  class?: string;
  heavy?: boolean;
  /** Milliseconds per frame. */
  period?: number;
}

/** A braille spinner: the glyph is hidden from assistive technology, the label is not. */
export function Spinner({ label, class: extra, heavy = false, period = 80 }: SpinnerProps) {
  const frames = heavy ? HEAVY_FRAMES : LIGHT_FRAMES;
  const [frame, setFrame] = useState(0);
  useEffect(() => {
    const timer = setInterval(() => setFrame((n) => (n + 1) % frames.length), period);
    return () => clearInterval(timer);
  }, [frames, period]);
  return (
    <span class={extra ? `braille-spinner ${extra}` : "braille-spinner"}>
      <span class="braille-glyph" aria-hidden="true">
        {frames[frame % frames.length]}
      </span>
      {label ? <span class="braille-label">{label}</span> : null}
    </span>
  );
}
