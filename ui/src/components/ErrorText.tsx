/** How a view reports a failed command: the error text unchanged after "✗ ", in red. */
export function ErrorText({ error, class: extra }: { error: string | null | undefined; class?: string }) {
  if (error === null || error === undefined) return null;
  return <span class={extra ? `red ${extra}` : "red"}>{"✗ " + error}</span>;
}
