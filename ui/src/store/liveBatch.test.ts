import { describe, expect, it } from "vitest";
import type { DataChangeEvent } from "../types";
import { LIVE_FLUSH_MS, liveBatcher, type FrameClock } from "./liveBatch";

/** A clock whose frames and timers run only when the test says so. */
function manualClock() {
  let next = 1;
  const frames = new Map<number, () => void>();
  const timers = new Map<number, { run: () => void; ms: number }>();
  const clock: FrameClock = {
    frame: (run) => (frames.set(next, run), next++),
    cancelFrame: (id) => void frames.delete(id),
    timer: (run, ms) => (timers.set(next, { run, ms }), next++),
    cancelTimer: (id) => void timers.delete(id),
  };
  const fire = (m: Map<number, unknown>, run: (v: never) => void) => {
    const due = [...m.values()];
    m.clear();
    for (const v of due) run(v as never);
  };
  return {
    clock,
    frame: () => fire(frames, (run: () => void) => run()),
    timeout: () => fire(timers, (t: { run: () => void }) => t.run()),
    waiting: () => ({ frames: frames.size, timers: [...timers.values()].map((t) => t.ms) }),
  };
}

const ev = (conn: string, node: string, value: number): DataChangeEvent => ({ connection_id: conn, node_id: node, value, status: "Good", source_timestamp: null });

describe("liveBatcher", () => {
  it("hands the store one batch per frame holding the latest value of each node", () => {
    const c = manualClock();
    const applied: DataChangeEvent[][] = [];
    const live = liveBatcher((b) => applied.push(b), c.clock);
    live.receive(ev("c1", "ns=2;s=A", 1));
    live.receive(ev("c1", "ns=2;s=B", 2));
    live.receive(ev("c1", "ns=2;s=A", 3));
    live.receive(ev("c2", "ns=2;s=A", 4));
    expect(applied).toEqual([]);
    expect(c.waiting()).toEqual({ frames: 1, timers: [LIVE_FLUSH_MS] });
    c.frame();
    expect(applied).toEqual([[ev("c1", "ns=2;s=A", 3), ev("c1", "ns=2;s=B", 2), ev("c2", "ns=2;s=A", 4)]]);
    // The frame's flush ends the timer too: nothing is applied twice, nothing waits.
    expect(c.waiting()).toEqual({ frames: 0, timers: [] });
    c.timeout();
    expect(applied).toHaveLength(1);
  });

  it("flushes on the timer when no frame is drawn, and drops what waits once stopped", () => {
    const c = manualClock();
    const applied: DataChangeEvent[][] = [];
    const live = liveBatcher((b) => applied.push(b), c.clock);
    live.receive(ev("c1", "i=1", 1));
    c.timeout();
    expect(applied).toEqual([[ev("c1", "i=1", 1)]]);
    expect(c.waiting()).toEqual({ frames: 0, timers: [] });
    live.receive(ev("c1", "i=1", 2));
    live.stop();
    c.frame();
    c.timeout();
    expect(applied).toHaveLength(1);
  });
});
