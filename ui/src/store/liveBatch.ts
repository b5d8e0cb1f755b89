// Live values reach the page in deliveries, each the newest value of its nodes; the shell sends
// them in rounds at the page's drawing rate. Should deliveries come closer together (a round cut in
// several, or a shell that does not pace them), redrawing the rows for each would spend the page's
// time on frames nobody can read: a delivery goes to the store at once when the last hand-over is
// an interval ago, and later ones wait for the interval to pass and go together, in order (the
// store keeps the last value of each node).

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

/** Returns the receiver of deliveries and a function that drops what is waiting and stops. */
export function liveBatcher<D>(apply: (deliveries: D[]) => void, clock: LiveClock = browserClock) {
  let waiting: D[] = [];
  let timer = 0;
  let last = -Infinity;

  const flush = () => {
    timer = 0;
    last = clock.now();
    const deliveries = waiting;
    waiting = [];
    if (deliveries.length > 0) apply(deliveries);
  };

  const receive = (delivery: D) => {
    waiting.push(delivery);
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
