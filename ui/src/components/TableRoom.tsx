// The room of a table laid out in fixed columns (columns.ts) and the widths its columns get there.
// The room is measured on a box of the body's width that the panel inside may overflow: below the
// columns' least widths the panel grows wider than the room and the view's body scrolls sideways,
// while the room keeps telling the width the body has (measured on the panel, a wider panel would
// keep itself wide).
import type { ComponentChildren } from "preact";
import { fitColumns, type ColumnPlan } from "./columns";
import { useWidth } from "./useWidth";

/** The panel's left and right borders, inside which the table lies. */
const PANEL_BORDERS = 2;

export function useTableRoom(plan: ColumnPlan): [(el: HTMLElement | null) => void, number, number[]] {
  const [room, roomWidth] = useWidth();
  const tableWidth = Math.max(0, roomWidth - PANEL_BORDERS);
  return [room, tableWidth, fitColumns(tableWidth, plan)];
}

export function TableRoom({ room, class: classes, children }: { room: (el: HTMLElement | null) => void; class: string; children: ComponentChildren }) {
  return (
    <div class="table-room" ref={room}>
      <div class={classes}>{children}</div>
    </div>
  );
}

/** The table's own width: its columns side by side. */
export const tableStyle = (columns: number[]) => ({ width: `${columns.reduce((a, b) => a + b, 0)}px` });
