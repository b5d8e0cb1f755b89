import { describe, expect, it } from "vitest";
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

describe("liveBatcher", () => {
  it("hands over a delivery after a quiet spell at once, then at most once per interval, the waiting ones together in order", () => {
    const c = manualClock();
    const applied: string[][] = [];
    const live = liveBatcher<string>((b) => applied.push(b), c.clock);
    live.receive("d1");
    expect(applied).toEqual([["d1"]]);
    expect(c.waits()).toEqual([]);

    // Within the interval: held, then handed over together in the order they came.
    c.advance(10);
    live.receive("d2");
    live.receive("d3");
    expect(c.waits()).toEqual([LIVE_INTERVAL_MS - 10]);
    c.advance(LIVE_INTERVAL_MS - 11);
    expect(applied).toHaveLength(1);
    c.advance(1);
    expect(applied[1]).toEqual(["d2", "d3"]);
    expect(c.waits()).toEqual([]);

    // A long quiet spell: the next delivery goes at once again.
    c.advance(5 * LIVE_INTERVAL_MS);
    live.receive("d4");
    expect(applied[2]).toEqual(["d4"]);
  });

  it("hands over a delivery that waited alone as it came", () => {
    const c = manualClock();
    const applied: object[][] = [];
    const live = liveBatcher<object>((b) => applied.push(b), c.clock);
    live.receive({ n: 1 });
    c.advance(LIVE_INTERVAL_MS - 2);
    const delivery = { n: 2 };
    live.receive(delivery);
    c.advance(2);
    expect(applied).toHaveLength(2);
    expect(applied[1][0]).toBe(delivery);
  });

  it("drops what waits once stopped", () => {
    const c = manualClock();
    const applied: string[][] = [];
    const live = liveBatcher<string>((b) => applied.push(b), c.clock);
    live.receive("d1");
    c.advance(10);
    live.receive("d2");
    live.stop();
    c.advance(LIVE_INTERVAL_MS);
    expect(applied).toEqual([["d1"]]);
    expect(c.waits()).toEqual([]);
  });
});
