import { describe, expect, it } from "vitest";
import { FlashSteps, STEPS, STEP_MS } from "./flashSteps";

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
});
