// Column widths of a table for the width it has (the table is laid out fixed, so its columns never
// move while rows are drawn). Every column first gets its least width; what is left fills the
// columns step by step in the order the table gives, which says what gives way first when room is
// short; beyond every step the room is shared by the spare columns. Below the sum of the least
// widths the columns keep them and the table grows wider than its room: its scrolling body scrolls
// sideways, so no column is squeezed to nothing and the buttons stay reachable at any window size
// and zoom. Widths include the cells' padding.

export interface ColumnPlan {
  least: number[];
  /** [column, width it grows to], in turn. */
  growth: [number, number][];
  /** Columns that share what is left beyond every step. */
  spare: number[];
}

export function fitColumns(tableWidth: number, plan: ColumnPlan): number[] {
  const width = Math.max(0, Math.floor(tableWidth));
  const least = plan.least.reduce((a, b) => a + b, 0);
  if (width <= least) return [...plan.least];
  const out = [...plan.least];
  let left = width - least;
  for (const [i, upTo] of plan.growth) {
    const add = Math.max(0, Math.min(left, upTo - out[i]));
    out[i] += add;
    left -= add;
  }
  const each = Math.floor(left / plan.spare.length);
  for (const i of plan.spare) out[i] += each;
  out[plan.spare[0]] += left - each * plan.spare.length;
  return out;
}

/** Below this table width the cells take less room at their sides. */
export const NARROW_TABLE = 720;

/** The monitor table: state, variable, node id, type, value, snapshot, updated, remove. The value
 *  and the name come first, the node id late, so the id gives way before anything else. The value's
 *  least width holds "-9223372036854775808" on one line (narrow cells: 8 px sides). */
export const MONITOR_COLUMNS: ColumnPlan = {
  least: [52, 80, 24, 72, 180, 96, 72, 52],
  growth: [
    [0, 64], [7, 56], [4, 190], [1, 130], [5, 150], [3, 80], [2, 90],
    [3, 96], [6, 92], [4, 340], [1, 200], [5, 200], [2, 320],
  ],
  spare: [1, 4, 5],
};

/** The servers table: drag handle, pin, status, name, url, actions. */
export const SERVER_COLUMNS: ColumnPlan = {
  least: [34, 40, 64, 64, 40, 122],
  growth: [[2, 150], [3, 180], [4, 200], [2, 260], [3, 280], [4, 348]],
  spare: [3, 2],
};
