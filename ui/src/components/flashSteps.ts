// The flash of a live value in a table, stepped by one timer for all cells: the element's
// `data-step` goes 0 to 7, a tenth of a second each (the style sheet gives each step its fading
// background), then 8 (none). A CSS animation of the same look made WebKit run a rendering update
// at the full frame rate while any cell flashed, for a table of live values nearly always: the
// updates alone cost more of the page thread than the values. Ten steps a second are drawn instead.

// Every change of a cell's look is a fresh bitmap of the changed area in WebKit's software path, and
// changes that fall into one frame are drawn as one bitmap of their bounding box. So the steps are
// timed half a step after the latest value: while values keep coming (about every step) a tick then
// finds nothing to change, and the cells change only in the values' own frames. A spinner elsewhere
// (the header's) steps away from the cells' changes (quietDelay), so its frame does not join theirs
// into one bitmap reaching across the table.

export const STEP_MS = 100;
export const STEPS = 8;

/** What a stepped element needs: its data attributes and whether it is still in the page. */
export interface Stepped {
  dataset: DOMStringMap;
  readonly isConnected: boolean;
}

export class FlashSteps {
  private readonly started = new Map<Stepped, number>();
  /** When a cell last changed its look (a start, or a tick that moved a step); -Infinity before any. */
  changedAt = -Infinity;
  /** When the latest flash started. */
  private latest = -Infinity;

  /** Starts (or starts again) the flash of `el` at `now`. */
  start(el: Stepped, now: number) {
    this.started.set(el, now);
    this.latest = now;
    this.changedAt = now;
    // A cell that gets a value every step is at step 0 already and is left so (setting an attribute
    // to the value it has is still a change of the element for the page).
    if (el.dataset.step !== "0") el.dataset.step = "0";
  }

  /** Moves every flash to its step at `now`; false once none runs. */
  tick(now: number): boolean {
    for (const [el, at] of this.started) {
      const step = Math.min(STEPS, Math.floor((now - at) / STEP_MS));
      if (step === STEPS || !el.isConnected) this.started.delete(el);
      const text = String(step);
      if (el.dataset.step !== text) {
        el.dataset.step = text;
        this.changedAt = now;
      }
    }
    return this.started.size > 0;
  }

  /** When to tick next after `now`: half a step after the latest start, then a step apart. */
  nextTick(now: number): number {
    const first = this.latest + STEP_MS / 2;
    if (now < first) return first;
    return first + (Math.floor((now - first) / STEP_MS) + 1) * STEP_MS;
  }
}

/** How near to a change of the live cells a spinner's step would be drawn in the same frame. */
export const NEAR_MS = STEP_MS / 4;

/**
 * How long a step of a spinner waits so that it is not drawn in one frame with the live cells: until
 * a little after their last change (`changedAt`) or their next tick (`tickAt`) when either is near.
 * Timers due at the same moment run one after the other before the page is drawn.
 */
export function quietDelay(now: number, changedAt: number, tickAt: number): number {
  if (now - changedAt < NEAR_MS) return changedAt + NEAR_MS - now;
  if (tickAt - now < NEAR_MS) return tickAt + NEAR_MS - now;
  return 0;
}

const steps = new FlashSteps();
let timer = 0;
let timerAt = 0;

function schedule(at: number) {
  if (timer) {
    if (Math.abs(timerAt - at) < STEP_MS / 10) return; // the cells of one round
    clearTimeout(timer);
  }
  timerAt = at;
  timer = window.setTimeout(() => {
    timer = 0;
    const now = performance.now();
    if (steps.tick(now)) schedule(steps.nextTick(now));
  }, Math.max(0, at - performance.now()));
}

/** Flashes a value's element from now on; the element stays for the next value. */
export function flashValue(el: HTMLElement) {
  const now = performance.now();
  steps.start(el, now);
  schedule(steps.nextTick(now));
}

/** How long a spinner's step waits so that it is not drawn in one frame with the live cells. */
export const spinnerDelay = () => quietDelay(performance.now(), steps.changedAt, timer ? timerAt : Infinity);
