/** The Servers view; its table and connection dialog come with their own change. */
export function ServersView() {
  return <div class="view view-servers" />;
}
