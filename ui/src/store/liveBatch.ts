// Live values reach the page in deliveries, each the newest value of its nodes; the shell sends
// them in rounds at the page's drawing rate. Should deliveries come closer together (a round cut in
// several, or a shell that does not pace them), redrawing the rows for each would spend the page's
// time on frames nobody can read: a delivery goes to the store at once when the last hand-over is
// an interval ago, and later ones wait for the interval to pass, merged to the latest value of each
// node. A delivery that waits alone is handed over as it came, without copying.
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

/** The latest value of each node of the deliveries, in the order each node first came. */
function newestOf(deliveries: DataChangeEvent[][]): DataChangeEvent[] {
  const latest = new Map<string, DataChangeEvent>();
  for (const events of deliveries) for (const e of events) latest.set(`${e.connection_id}\n${e.node_id}`, e);
  return [...latest.values()];
}

/** Returns the receiver of deliveries and a function that drops what is waiting and stops. */
export function liveBatcher(apply: (events: DataChangeEvent[]) => void, clock: LiveClock = browserClock) {
  let waiting: DataChangeEvent[][] = [];
  let timer = 0;
  let last = -Infinity;

  const flush = () => {
    timer = 0;
    last = clock.now();
    const deliveries = waiting;
    waiting = [];
    if (deliveries.length > 0) apply(deliveries.length === 1 ? deliveries[0] : newestOf(deliveries));
  };

  const receive = (events: DataChangeEvent[]) => {
    if (events.length === 0) return;
    waiting.push(events);
    if (timer !== 0) return;
    const wait = last + LIVE_INTERVAL_MS - clock.now();
    if (wait <= 0) flush();
    else timer = clock.timer(flush, wait);
  };

  const stop = () => {
    clock.cancelTimer(timer);
    timer = 0;
    waiting = [];
  };
  return { receive, stop };
}
