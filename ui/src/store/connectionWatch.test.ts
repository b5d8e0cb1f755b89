import { describe, expect, it, vi } from "vitest";
import { lostState, mayChangeByItself, saysNotConnected, watchConnections, WATCH_INTERVAL_MS, type WatchClock } from "./connectionWatch";

describe("not-connected answers", () => {
  it.each([
    ["connection 'peer' is not connected", true],
    ["Unable to send request, transport is not connected", true],
    ["BadNotConnected", true],
    ["BadConnectionClosed (0x80AE0000)", true],
    ["read failed: BadSessionClosed", true],
    ["BadSecureChannelClosed", true],
    ["error: connection lost: BadConnectionRejected: Cannot connect to 127.0.0.1:4840", true],
    ["BadNodeIdUnknown", false],
    ["BadTypeMismatch", false],
    ["unknown connection 'x'", false],
    ["Command write_values not found", false],
    ["BadNotConnectedX", false],
  ])("%s: %s", (text, expected) => {
    expect(saysNotConnected(text)).toBe(expected);
  });
});

describe("connections whose state may change without a click", () => {
  it.each([
    [true, "connected", true],
    [false, "error: connection lost: BadConnectionClosed: The connection was closed", true],
    [false, "disconnected", false],
    [false, "error: could not connect to server (timed out or connection refused)", false],
  ])("connected %s, %s: %s", (connected, status, expected) => {
    expect(mayChangeByItself({ connected, status })).toBe(expected);
  });
});

function fakeClock() {
  let tick: (() => void) | null = null;
  const clock: WatchClock = {
    every: (run, ms) => {
      expect(ms).toBe(WATCH_INTERVAL_MS);
      tick = run;
      return 1;
    },
    cancel: () => (tick = null),
  };
  return { clock, tick: () => tick?.(), running: () => tick !== null };
}

/** A refresh the test finishes by hand, so overlapping reads can be seen. */
function pendingRefresh() {
  const ends: (() => void)[] = [];
  const refresh = vi.fn(() => new Promise<void>((resolve) => ends.push(resolve)));
  return { refresh, finish: async () => {
    ends.shift()?.();
    await new Promise((r) => setTimeout(r, 0));
  } };
}

describe("connection watch", () => {
  it("reads the list on every tick while a connection reads as connected, and not otherwise", async () => {
    let connected = true;
    const { clock, tick } = fakeClock();
    const { refresh, finish } = pendingRefresh();
    watchConnections(() => connected, refresh, clock);
    expect(refresh).not.toHaveBeenCalled();
    tick();
    expect(refresh).toHaveBeenCalledTimes(1);
    await finish();
    connected = false;
    tick();
    tick();
    expect(refresh).toHaveBeenCalledTimes(1);
    connected = true;
    tick();
    expect(refresh).toHaveBeenCalledTimes(2);
  });

  it("runs one read at a time; a nudge during a read runs one more after it", async () => {
    const { clock, tick } = fakeClock();
    const { refresh, finish } = pendingRefresh();
    const watch = watchConnections(() => true, refresh, clock);
    watch.nudge();
    tick();
    watch.nudge();
    expect(refresh).toHaveBeenCalledTimes(1);
    await finish();
    expect(refresh).toHaveBeenCalledTimes(2);
    await finish();
    expect(refresh).toHaveBeenCalledTimes(2);
  });

  it("a nudge reads at once even when nothing reads as connected", () => {
    const { clock } = fakeClock();
    const { refresh } = pendingRefresh();
    watchConnections(() => false, refresh, clock).nudge();
    expect(refresh).toHaveBeenCalledTimes(1);
  });

  it("stops its timer and ignores nudges once stopped", () => {
    const c = fakeClock();
    const { refresh } = pendingRefresh();
    const watch = watchConnections(() => true, refresh, c.clock);
    watch.stop();
    expect(c.running()).toBe(false);
    watch.nudge();
    expect(refresh).not.toHaveBeenCalled();
  });
});

describe("what a lost connection says about trying again", () => {
  it.each([
    ["error: connection lost: BadConnectionClosed: The connection was lost; reconnecting (attempt 2 of 3)", "reconnecting 2 of 3"],
    ["error: connection lost: BadTimeout: No answer; gave up after 3 attempts: BadTimeout: Opening the secure channel timed out", "gave up"],
    ["error: connection lost: BadConnectionClosed: x; gave up after 1 attempt: BadConnectionRejected: Cannot connect", "gave up"],
    ["error: connection lost: BadSecureChannelClosed: y; gave up: BadIdentityTokenRejected: The user identity token is not valid", "gave up"],
    // its attempts stopped by a reconnect that failed
    ["error: connection lost: BadConnectionClosed: x; gave up: could not connect to server (timed out or connection refused)", "gave up"],
    ["error: connection lost: BadConnectionClosed: The connection was lost", null],
    ["error: connection lost", null],
    // a server's own message that happens to hold the words is not taken for them
    ["error: connection lost: BadTimeout: message; reconnecting soon", null],
    ["error: BadTimeout: x; reconnecting (attempt 2 of 3)", null],
    ["connected", null],
    ["disconnected", null],
  ])("%s: %s", (status, state) => {
    expect(lostState(status)).toBe(state);
  });
});
