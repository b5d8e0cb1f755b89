/** The Browser view; its tree and node detail come with their own change. */
export function BrowserView() {
  return <div class="view view-browser" />;
}
