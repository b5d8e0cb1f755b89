import { describe, expect, it } from "vitest";
import { fitColumns, MONITOR_COLUMNS, SERVER_COLUMNS } from "./columns";

const monitorColumns = (w: number) => fitColumns(w, MONITOR_COLUMNS);

const sum = (a: number[]) => a.reduce((x, y) => x + y, 0);
const [STATE, NAME, ID, TYPE, VALUE, SNAPSHOT, UPDATED, REMOVE] = [0, 1, 2, 3, 4, 5, 6, 7];

describe("monitor table columns", () => {
  it.each([0, 200, 352, 568, 650, 952, 992, 1300, 1632, 2400])("fill a table %i px wide without overflowing it", (width) => {
    const cols = monitorColumns(width);
    expect(cols).toHaveLength(8);
    expect(cols.every((w) => w >= 0 && Number.isInteger(w))).toBe(true);
    // The button columns keep their room, so nothing pushes them out of the table.
    expect(cols[STATE]).toBeGreaterThanOrEqual(52);
    expect(cols[REMOVE]).toBeGreaterThanOrEqual(52);
    if (width >= 568) expect(sum(cols)).toBe(width);
  });

  it("gives the node id only what is left at the smallest window", () => {
    const cols = monitorColumns(650); // a 940 px window: 244 px sidebar, 22 px margins
    expect(cols[ID]).toBe(24);
    expect(cols[VALUE]).toBeGreaterThanOrEqual(180); // "-9223372036854775808" on one line (narrow cells: 8 px sides)
    expect(cols[SNAPSHOT]).toBeGreaterThanOrEqual(96);
  });

  it("grows the id before the value takes its full width, and caps it at 320 px", () => {
    const normal = monitorColumns(952); // the first window, 1240 px
    expect(normal[ID]).toBe(90);
    expect(normal[VALUE]).toBeGreaterThanOrEqual(270);
    expect(monitorColumns(992)[VALUE]).toBeGreaterThanOrEqual(310); // a GUID (36 characters) on one line at 1280 px
    expect(normal[TYPE]).toBe(96);
    expect(normal[UPDATED]).toBe(92);
    const wide = monitorColumns(2400);
    expect(wide[ID]).toBe(320);
    expect(wide[NAME]).toBeGreaterThan(200);
  });

  it("shrinks every column but the buttons alike below the least widths", () => {
    const narrow = monitorColumns(352); // 200 % zoom of a 1280 px window
    expect(narrow[VALUE]).toBeGreaterThan(narrow[ID]);
    expect(sum(narrow)).toBeLessThanOrEqual(352);
  });
});

describe("servers table columns", () => {
  it.each([300, 366, 420, 650, 952, 1600])("keep the handle, pin and actions whole in a table %i px wide", (width) => {
    const cols = fitColumns(width, SERVER_COLUMNS);
    expect([cols[0], cols[1], cols[5]]).toEqual([34, 40, 122]);
    if (width >= 364) expect(sum(cols)).toBe(width);
  });

  it("grows the status and name before the url takes its full 320 px", () => {
    const cols = fitColumns(650, SERVER_COLUMNS);
    expect(cols[2]).toBeGreaterThanOrEqual(150);
    expect(cols[3]).toBeGreaterThanOrEqual(180);
    expect(fitColumns(1600, SERVER_COLUMNS)[4]).toBe(348);
  });
});
