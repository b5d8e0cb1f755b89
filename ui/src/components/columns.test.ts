import { describe, expect, it } from "vitest";
import { fitColumns, MONITOR_COLUMNS, SERVER_COLUMNS } from "./columns";

const monitorColumns = (w: number) => fitColumns(w, MONITOR_COLUMNS);

const sum = (a: number[]) => a.reduce((x, y) => x + y, 0);
const [NAME, ID, TYPE, VALUE, SNAPSHOT, UPDATED] = [1, 2, 3, 4, 5, 6];

describe("monitor table columns", () => {
  it.each([0, 200, 352, 628, 650, 952, 992, 1300, 1632, 2400])("fill a table %i px wide, or keep their least widths in a narrower one", (width) => {
    const cols = monitorColumns(width);
    expect(cols).toHaveLength(8);
    expect(cols.every((w) => w >= 0 && Number.isInteger(w))).toBe(true);
    // No column is squeezed below its least width: a narrow table grows wider than its room and
    // scrolls sideways, so every column stays readable and the buttons reachable.
    MONITOR_COLUMNS.least.forEach((least, i) => expect(cols[i]).toBeGreaterThanOrEqual(least));
    expect(cols[VALUE]).toBeGreaterThanOrEqual(180); // "-9223372036854775808" on one line (narrow cells: 8 px sides)
    expect(sum(cols)).toBe(Math.max(width, 628));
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

  it("keeps the least widths below their sum (200 % zoom of a 1280 px window)", () => {
    expect(monitorColumns(352)).toEqual(MONITOR_COLUMNS.least);
  });
});

describe("servers table columns", () => {
  it.each([0, 300, 366, 420, 650, 952, 1600])("keep the handle, pin and actions whole in a table %i px wide", (width) => {
    const cols = fitColumns(width, SERVER_COLUMNS);
    expect([cols[0], cols[1], cols[5]]).toEqual([34, 40, 122]);
    SERVER_COLUMNS.least.forEach((least, i) => expect(cols[i]).toBeGreaterThanOrEqual(least));
    expect(sum(cols)).toBe(Math.max(width, 364));
  });

  it("grows the status and name before the url takes its full 320 px", () => {
    const cols = fitColumns(650, SERVER_COLUMNS);
    expect(cols[2]).toBeGreaterThanOrEqual(150);
    expect(cols[3]).toBeGreaterThanOrEqual(180);
    expect(fitColumns(1600, SERVER_COLUMNS)[4]).toBe(348);
  });
});
