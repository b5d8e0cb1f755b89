import { DRAG_REGION_ATTRIBUTE } from "../shellWindow";

const STRIPS = ["n", "s", "w", "e", "nw", "ne", "sw", "se"];

/** Shows the resize cursor over the band in which the shell resizes the undecorated window; the
 *  strips never move the window and call nothing themselves. */
export function ResizeStrips() {
  const noDrag = { [DRAG_REGION_ATTRIBUTE]: "false" };
  return (
    <div class="resize-layer" aria-hidden="true">
      {STRIPS.map((edge) => (
        <div key={edge} class={`resize-strip resize-${edge}`} {...noDrag} />
      ))}
      <svg class="resize-grip" width="11" height="11" viewBox="0 0 11 11">
        <path d="M10 1L1 10M10 5L5 10M10 9L9 10" stroke="#2a3648" stroke-width="1.2" stroke-linecap="round" />
      </svg>
    </div>
  );
}
