// Value texts in boxes that wrap. A number never breaks between its digits: it stays on one line,
// cut with an ellipsis when its box is narrower, its whole text the hint. A list's JSON text may
// break after each comma; elsewhere only a word longer than its line breaks.
import type { ComponentChildren } from "preact";

const NUMBER = /^[-+]?(\d+\.?\d*|\.\d+)([eE][-+]?\d+)?$/;

export const isNumberText = (text: string) => NUMBER.test(text);

/** Break opportunities are placed in this much of the text; a box shows no more of it. */
const BREAKS_WITHIN = 4000;

/** The text with a break opportunity after each comma. */
export function breakAfterCommas(text: string): ComponentChildren {
  const head = text.slice(0, BREAKS_WITHIN);
  if (!head.includes(",")) return text;
  const parts = head.split(",");
  const out: ComponentChildren[] = [];
  parts.forEach((part, i) => {
    if (i < parts.length - 1) out.push(part + ",", <wbr key={i} />);
    else out.push(part + text.slice(BREAKS_WITHIN));
  });
  return out;
}

/** A value's text in a span of class `class`: a number on one line (class `num`), else breakable. */
export function ValueText({ text, class: classes }: { text: string; class: string }) {
  return isNumberText(text) ? (
    <span class={`${classes} num`} title={text}>
      {text}
    </span>
  ) : (
    <span class={classes}>{breakAfterCommas(text)}</span>
  );
}
