/** How a view reports a failed command: the error text unchanged after "✗ ", in red; the whole text
 *  is also the hint, since a long one is cut to a few lines. */
export function ErrorText({ error, class: extra }: { error: string | null | undefined; class?: string }) {
  if (error === null || error === undefined) return null;
  return (
    <span class={extra ? `red error-line ${extra}` : "red error-line"} title={error}>
      {"✗ " + error}
    </span>
  );
}
