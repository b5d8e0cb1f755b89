// Live values arrive by the thousand per second, in many small deliveries. Redrawing the rows for
// each would spend the page's time on frames nobody can read, so values are gathered and handed to
// the store at most once per interval: a value after a quiet spell goes at once, later ones wait
// for the interval to pass. Only the latest value of a node waits, so what is held stays bounded
// by the number of monitored nodes.
import type { DataChangeEvent } from "../types";

/** The shortest time between two hand-overs to the store. */
export const LIVE_INTERVAL_MS = 100;

export interface LiveClock {
  now(): number;
  timer(run: () => void, ms: number): number;
  cancelTimer(id: number): void;
}

const browserClock: LiveClock = {
  now: () => performance.now(),
  timer: (run, ms) => window.setTimeout(run, ms),
  cancelTimer: (id) => window.clearTimeout(id),
};

/** Returns the receiver of single events and a function that drops what is waiting and stops. */
export function liveBatcher(apply: (events: DataChangeEvent[]) => void, clock: LiveClock = browserClock) {
  let pending = new Map<string, DataChangeEvent>();
  let timer = 0;
  let last = -Infinity;

  const flush = () => {
    timer = 0;
    last = clock.now();
    const batch = [...pending.values()];
    pending = new Map();
    if (batch.length > 0) apply(batch);
  };

  const receive = (event: DataChangeEvent) => {
    pending.set(`${event.connection_id}\n${event.node_id}`, event);
    if (timer === 0) timer = clock.timer(flush, Math.max(0, last + LIVE_INTERVAL_MS - clock.now()));
  };

  const stop = () => {
    clock.cancelTimer(timer);
    timer = 0;
    pending = new Map();
  };
  return { receive, stop };
}
