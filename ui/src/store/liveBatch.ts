// Live values arrive by the thousand per second, in many small deliveries. They are gathered and
// handed to the store once per drawn frame, so the views redraw at most once a frame whatever the
// rate; a hidden window, which draws no frames, still flushes on a timer. Only the latest value of a
// node waits, so what is held stays bounded by the number of monitored nodes.
import type { DataChangeEvent } from "../types";

/** Longest a value waits when no frame comes. */
export const LIVE_FLUSH_MS = 100;

export interface FrameClock {
  frame(run: () => void): number;
  cancelFrame(id: number): void;
  timer(run: () => void, ms: number): number;
  cancelTimer(id: number): void;
}

const browserClock: FrameClock = {
  frame: (run) => requestAnimationFrame(run),
  cancelFrame: (id) => cancelAnimationFrame(id),
  timer: (run, ms) => window.setTimeout(run, ms),
  cancelTimer: (id) => window.clearTimeout(id),
};

/** Returns the receiver of single events and a function that drops what is waiting and stops. */
export function liveBatcher(apply: (events: DataChangeEvent[]) => void, clock: FrameClock = browserClock) {
  let pending = new Map<string, DataChangeEvent>();
  let frame = 0;
  let timer = 0;

  const flush = () => {
    clock.cancelFrame(frame);
    clock.cancelTimer(timer);
    frame = timer = 0;
    const batch = [...pending.values()];
    pending = new Map();
    if (batch.length > 0) apply(batch);
  };

  const receive = (event: DataChangeEvent) => {
    const key = `${event.connection_id}\n${event.node_id}`;
    pending.set(key, event);
    if (frame === 0) {
      frame = clock.frame(flush);
      timer = clock.timer(flush, LIVE_FLUSH_MS);
    }
  };

  const stop = () => {
    clock.cancelFrame(frame);
    clock.cancelTimer(timer);
    frame = timer = 0;
    pending = new Map();
  };
  return { receive, flush, stop };
}
