// The flash of a live value in a table, stepped by one timer for all cells: the element's
// `data-step` goes 0 to 7, a tenth of a second each (the style sheet gives each step its fading
// background), then 8 (none). A CSS animation of the same look made WebKit run a rendering update
// at the full frame rate while any cell flashed, for a table of live values nearly always: the
// updates alone cost more of the page thread than the values. Ten steps a second are drawn instead.

export const STEP_MS = 100;
export const STEPS = 8;

/** What a stepped element needs: its data attributes and whether it is still in the page. */
export interface Stepped {
  dataset: DOMStringMap;
  readonly isConnected: boolean;
}

export class FlashSteps {
  private readonly started = new Map<Stepped, number>();

  /** Starts (or starts again) the flash of `el` at `now`. */
  start(el: Stepped, now: number) {
    this.started.set(el, now);
    el.dataset.step = "0";
  }

  /** Moves every flash to its step at `now`; false once none runs. */
  tick(now: number): boolean {
    for (const [el, at] of this.started) {
      const step = Math.min(STEPS, Math.floor((now - at) / STEP_MS));
      if (step === STEPS || !el.isConnected) this.started.delete(el);
      const text = String(step);
      if (el.dataset.step !== text) el.dataset.step = text;
    }
    return this.started.size > 0;
  }
}

const steps = new FlashSteps();
let timer = 0;

/** Flashes a value's element from now on; the element stays for the next value. */
export function flashValue(el: HTMLElement) {
  steps.start(el, performance.now());
  if (timer) return;
  timer = window.setInterval(() => {
    if (steps.tick(performance.now())) return;
    clearInterval(timer);
    timer = 0;
  }, STEP_MS);
}
