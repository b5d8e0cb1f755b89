import { describe, expect, it } from "vitest";
import type { DataChangeEvent } from "../types";
import { LIVE_INTERVAL_MS, liveBatcher, type LiveClock } from "./liveBatch";

/** A clock whose time moves and whose timers run only when the test says so. */
function manualClock() {
  let time = 1000;
  let next = 1;
  const timers = new Map<number, { run: () => void; at: number }>();
  const clock: LiveClock = {
    now: () => time,
    timer: (run, ms) => (timers.set(next, { run, at: time + ms }), next++),
    cancelTimer: (id) => void timers.delete(id),
  };
  /** Moves time on, running the timers that fall due. */
  const advance = (ms: number) => {
    time += ms;
    for (const [id, t] of [...timers].sort((a, b) => a[1].at - b[1].at)) {
      if (t.at > time) continue;
      timers.delete(id);
      t.run();
    }
  };
  const waits = () => [...timers.values()].map((t) => t.at - time);
  return { clock, advance, waits };
}

const ev = (conn: string, node: string, value: number): DataChangeEvent => ({ connection_id: conn, node_id: node, value, status: "Good", source_timestamp: null });

describe("liveBatcher", () => {
  it("hands over a delivery after a quiet spell at once, then at most once per interval, the latest value of each node", () => {
    const c = manualClock();
    const applied: DataChangeEvent[][] = [];
    const live = liveBatcher((b) => applied.push(b), c.clock);
    live.receive([ev("c1", "ns=2;s=A", 1)]);
    expect(applied).toEqual([[ev("c1", "ns=2;s=A", 1)]]);
    expect(c.waits()).toEqual([]);

    // Within the interval: held, one value per node, nodes of two connections apart.
    c.advance(10);
    live.receive([ev("c1", "ns=2;s=A", 2), ev("c1", "ns=2;s=B", 3)]);
    live.receive([ev("c1", "ns=2;s=A", 4), ev("c2", "ns=2;s=A", 5)]);
    expect(c.waits()).toEqual([LIVE_INTERVAL_MS - 10]);
    c.advance(LIVE_INTERVAL_MS - 11);
    expect(applied).toHaveLength(1);
    c.advance(1);
    expect(applied[1]).toEqual([ev("c1", "ns=2;s=A", 4), ev("c1", "ns=2;s=B", 3), ev("c2", "ns=2;s=A", 5)]);
    expect(c.waits()).toEqual([]);

    // A long quiet spell: the next delivery goes at once again.
    c.advance(5 * LIVE_INTERVAL_MS);
    live.receive([ev("c1", "ns=2;s=B", 6)]);
    expect(applied[2]).toEqual([ev("c1", "ns=2;s=B", 6)]);
  });

  it("hands over a delivery that waited alone as it came", () => {
    const c = manualClock();
    const applied: DataChangeEvent[][] = [];
    const live = liveBatcher((b) => applied.push(b), c.clock);
    live.receive([ev("c1", "i=1", 1)]);
    c.advance(LIVE_INTERVAL_MS - 2);
    const delivery = [ev("c1", "i=1", 2), ev("c1", "i=1", 3)];
    live.receive(delivery);
    c.advance(2);
    expect(applied).toHaveLength(2);
    expect(applied[1]).toBe(delivery);
  });

  it("drops what waits once stopped", () => {
    const c = manualClock();
    const applied: DataChangeEvent[][] = [];
    const live = liveBatcher((b) => applied.push(b), c.clock);
    live.receive([ev("c1", "i=1", 1)]);
    c.advance(10);
    live.receive([ev("c1", "i=1", 2)]);
    live.stop();
    c.advance(LIVE_INTERVAL_MS);
    expect(applied).toEqual([[ev("c1", "i=1", 1)]]);
    expect(c.waits()).toEqual([]);
  });
});
