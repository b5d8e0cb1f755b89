/** The Monitors view; its groups, live values and snapshots come with their own change. */
export function MonitorsView() {
  return <div class="view view-monitors" />;
}
