// The table of the shown group's rows. Thousands of rows: only those in view are drawn, blank space
// of the same height stands in for the rest.
import { useRef } from "preact/hooks";
import { MONITOR_COLUMNS, NARROW_TABLE } from "../../components/columns";
import { TableRoom, tableStyle, useTableRoom } from "../../components/TableRoom";
import { WINDOW_FROM, useRowWindow } from "../../components/windowing";
import type { SavedNode } from "../../types";
import { MonitorRow, type RowEdit, type RowHandlers, type SnapEdit } from "./MonitorRow";
import type { SnapshotEntry } from "./snapshot";

const Spacer = ({ height }: { height: number }) => (
  <tr data-spacer="1" aria-hidden="true" class="table-spacer" style={{ height: `${height}px` }}>
    <td colSpan={8} />
  </tr>
);

interface MonitorTableProps {
  rows: SavedNode[];
  connected: boolean;
  entryOf: (nodeId: string) => SnapshotEntry | undefined;
  rowEdit: RowEdit | null;
  snapEdit: SnapEdit | null;
  on: RowHandlers;
}

export function MonitorTable({ rows, connected, entryOf, rowEdit, snapEdit, on }: MonitorTableProps) {
  const tbody = useRef<HTMLTableSectionElement>(null);
  const [room, tableWidth, columns] = useTableRoom(MONITOR_COLUMNS);
  const win = useRowWindow(tbody, rows.length, rows.length >= WINDOW_FROM, 45);
  return (
    <TableRoom room={room} class="panel">
      <table class={tableWidth < NARROW_TABLE ? "table monitor-table narrow" : "table monitor-table"} style={tableStyle(columns)}>
        <colgroup>
          {columns.map((w, i) => (
            <col key={i} style={{ width: `${w}px` }} />
          ))}
        </colgroup>
        <thead>
          <tr>
            <th>state</th>
            <th>variable</th>
            <th>node id</th>
            <th>type</th>
            <th>value</th>
            <th>snapshot</th>
            <th>updated</th>
            <th class="cell-end" />
          </tr>
        </thead>
        <tbody ref={tbody}>
          {win.first > 0 && <Spacer height={win.first * win.rowHeight} />}
          {rows.slice(win.first, win.last).map((node, i) => (
            <MonitorRow
              key={node.id}
              node={node}
              connected={connected}
              inView={win.inView(win.first + i)}
              entry={entryOf(node.node_id)}
              edit={rowEdit?.id === node.id ? rowEdit : null}
              snapEdit={snapEdit !== null && snapEdit.nodeId === node.node_id && entryOf(node.node_id) ? snapEdit : null}
              on={on}
            />
          ))}
          {win.last < rows.length && <Spacer height={(rows.length - win.last) * win.rowHeight} />}
        </tbody>
      </table>
    </TableRoom>
  );
}
