// Value texts in boxes that wrap. A number never breaks between its digits: alone it stays on one
// line, cut with an ellipsis when its box is narrower, its whole text the hint; inside a list's
// JSON text each number is kept whole, and the text may break after each comma. Elsewhere only a
// word longer than its line breaks.
import type { ComponentChildren } from "preact";

const NUMBER = /^[-+]?(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?$/;
const NUMBERS = /-?\d+(?:\.\d+)?(?:[eE][-+]?\d+)?/g;

export const isNumberText = (text: string) => NUMBER.test(text);

/** Break opportunities are placed in this much of the text; a box shows no more of it. */
const BREAKS_WITHIN = 4000;

/** One piece between commas: its numbers in elements that don't break. */
function piece(text: string, out: ComponentChildren[]) {
  let last = 0;
  for (const m of text.matchAll(NUMBERS)) {
    if (m.index > last) out.push(text.slice(last, m.index));
    out.push(
      <span class="nobr" key={out.length}>
        {m[0]}
      </span>,
    );
    last = m.index + m[0].length;
  }
  if (last < text.length) out.push(text.slice(last));
}

/** The text with a break opportunity after each comma and its numbers kept whole. */
export function breakAfterCommas(text: string): ComponentChildren {
  const head = text.slice(0, BREAKS_WITHIN);
  if (!head.includes(",")) return text;
  const out: ComponentChildren[] = [];
  const parts = head.split(",");
  parts.forEach((part, i) => {
    piece(i < parts.length - 1 ? part + "," : part, out);
    if (i < parts.length - 1) out.push(<wbr key={out.length} />);
  });
  out.push(text.slice(BREAKS_WITHIN));
  return out;
}

/** A value's text in a span of class `class`, its whole text the hint: a number on one line (class
 *  `num`), else breakable. */
export function ValueText({ text, class: classes }: { text: string; class: string }) {
  return isNumberText(text) ? (
    <span class={`${classes} num`} title={text}>
      {text}
    </span>
  ) : (
    <span class={classes} title={text}>
      {breakAfterCommas(text)}
    </span>
  );
}
