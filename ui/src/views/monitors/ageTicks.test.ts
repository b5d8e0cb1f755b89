import { afterEach, describe, expect, it, vi } from "vitest";
import { AGE_TICK_MS, AgeTicks, forgetAge, showAge } from "./ageTicks";

const cell = () => ({ textContent: "" as string | null, isConnected: true });

describe("age texts move on with time", () => {
  it("a value that stops changing reads its real age, second by second, then minutes and hours", () => {
    const ticks = new AgeTicks();
    const frozen = cell();
    ticks.show(frozen, 10_000, 10_400);
    const seen = [frozen.textContent];
    for (const now of [10_999, 11_000, 15_000, 10_000 + 59_999, 10_000 + 150_000, 10_000 + 3 * 3600_000]) {
      expect(ticks.tick(now)).toBe(true);
      seen.push(frozen.textContent);
    }
    expect(seen).toEqual(["now", "now", "1s", "5s", "59s", "2m", "3h"]);
  });

  it("a new arrival starts again at now; no time, a removed cell or a forgotten one stops the moving", () => {
    const ticks = new AgeTicks();
    const [a, b, c] = [cell(), cell(), cell()];
    ticks.show(a, 0, 0);
    ticks.show(b, 0, 0);
    ticks.show(c, 0, 0);
    ticks.tick(5_000);
    ticks.show(a, 5_000, 5_000);
    expect([a.textContent, b.textContent]).toEqual(["now", "5s"]);
    ticks.show(a, undefined, 5_000);
    expect(a.textContent).toBe("—");
    c.isConnected = false;
    ticks.forget(b);
    expect(ticks.tick(9_000)).toBe(false);
    expect([a.textContent, b.textContent, c.textContent]).toEqual(["—", "5s", "5s"]);
  });

  it("writes a text only when it changes, and none while the cells cannot be seen", () => {
    let visible = false;
    const ticks = new AgeTicks(() => visible);
    const writes: string[] = [];
    const watched = {
      get textContent() {
        return writes.at(-1) ?? "";
      },
      set textContent(t: string) {
        writes.push(t);
      },
      isConnected: true,
    };
    ticks.show(watched, 0, 0);
    ticks.tick(2_000);
    expect(writes).toEqual(["now"]);
    visible = true;
    for (const now of [2_000, 2_500, 2_900, 3_000]) ticks.tick(now);
    expect(writes).toEqual(["now", "2s", "3s"]);
  });
});

describe("the page's one timer", () => {
  afterEach(() => {
    vi.useRealTimers();
    vi.unstubAllGlobals();
  });

  it("moves a shown cell on once a second and stops once no cell is left", () => {
    vi.useFakeTimers();
    vi.setSystemTime(100_000);
    vi.stubGlobal("window", globalThis);
    // A drawn cell in the shown view.
    const el = Object.assign(cell(), { closest: () => ({ classList: { contains: (c: string) => c === "on" } }) }) as unknown as HTMLElement;
    showAge(el, Date.now());
    expect(el.textContent).toBe("now");
    vi.advanceTimersByTime(AGE_TICK_MS);
    expect(el.textContent).toBe("1s");
    vi.advanceTimersByTime(7 * AGE_TICK_MS);
    expect(el.textContent).toBe("8s");
    forgetAge(el);
    vi.advanceTimersByTime(AGE_TICK_MS);
    expect(el.textContent).toBe("8s");
    expect(vi.getTimerCount()).toBe(0);
  });
});
