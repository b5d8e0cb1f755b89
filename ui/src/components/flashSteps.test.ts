import { describe, expect, it } from "vitest";
import { FlashSteps, STEPS, STEP_MS, quietDelay } from "./flashSteps";

const cell = () => ({ dataset: {} as DOMStringMap, isConnected: true });

describe("stepped flash of live values", () => {
  it.each([
    [0, "0"],
    [STEP_MS - 1, "0"],
    [STEP_MS, "1"],
    [3.5 * STEP_MS, "3"],
    [(STEPS - 1) * STEP_MS, String(STEPS - 1)],
    [STEPS * STEP_MS, String(STEPS)],
    [10 * STEPS * STEP_MS, String(STEPS)],
  ])("%i ms after the value shows step %s", (after, step) => {
    const steps = new FlashSteps();
    const el = cell();
    steps.start(el, 1000);
    steps.tick(1000 + after);
    expect(el.dataset.step).toBe(step);
  });

  it("runs while a flash is under way and starts a cell again on its next value", () => {
    const steps = new FlashSteps();
    const [a, b] = [cell(), cell()];
    steps.start(a, 0);
    steps.start(b, 500);
    expect(steps.tick(STEPS * STEP_MS)).toBe(true); // a is done, b is not
    expect([a.dataset.step, b.dataset.step]).toEqual([String(STEPS), "3"]);
    steps.start(a, STEPS * STEP_MS + 50);
    expect(a.dataset.step).toBe("0");
    expect(steps.tick(STEPS * STEP_MS + 50 + 3 * STEP_MS)).toBe(true);
    expect([a.dataset.step, b.dataset.step]).toEqual(["3", "6"]);
    expect(steps.tick(10_000)).toBe(false);
  });

  it("forgets an element taken out of the page", () => {
    const steps = new FlashSteps();
    const el = { dataset: {} as DOMStringMap, isConnected: false };
    steps.start(el, 0);
    expect(steps.tick(STEP_MS)).toBe(false);
  });

  // Values arrive about every step: the ticks fall half a step after the latest, where they find
  // nothing to change while values keep coming, and the cells change only with the values.
  it.each([
    ["before the first tick", 1010, 1050],
    ["at the first tick", 1050, 1150],
    ["between later ticks", 1234, 1250],
  ])("the next tick after a value at 1000, asked %s (%i ms), is at %i ms", (_, now, next) => {
    const steps = new FlashSteps();
    steps.start(cell(), 1000);
    expect(steps.nextTick(now)).toBe(next);
  });

  it("changes no cell at the ticks while a value comes every step, and fades once they stop", () => {
    const steps = new FlashSteps();
    const el = cell();
    let changes = 0;
    for (let t = 0; t < 1000; t += STEP_MS) {
      steps.start(el, t);
      const before = steps.changedAt;
      steps.tick(steps.nextTick(t));
      if (steps.changedAt !== before) changes++;
    }
    expect(changes).toBe(0);
    expect(steps.changedAt).toBe(900);
    steps.tick(steps.nextTick(1000));
    expect([el.dataset.step, steps.changedAt]).toEqual(["1", 1050]);
  });

  // The cells last changed at 1000 ms; their next tick is due at 1100 ms.
  it.each([
    ["right after the cells changed", 1005, 1100, 20],
    ["well after them", 1040, 1100, 0],
    ["just before the tick", 1090, 1100, 35],
    ["without a tick to come", 1090, Infinity, 0],
    ["before any value", 5, Infinity, 0, -Infinity],
  ])("a spinner's step %s (%i ms, tick at %s) waits %i ms", (_, now, tickAt, wait, changedAt = 1000) => {
    expect(quietDelay(now, changedAt, tickAt)).toBe(wait);
  });
});
