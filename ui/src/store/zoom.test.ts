import { describe, expect, it, vi } from "vitest";
import { createZoom, zoomKeyHandler } from "./zoom";

describe("zoom", () => {
  it("ten steps in from 1 give exactly 2, and every step reaches the shell", () => {
    const shell = vi.fn(() => Promise.resolve());
    const zoom = createZoom(shell);
    for (let i = 0; i < 10; i++) zoom.stepIn();
    expect(zoom.store.getState().zoom).toBe(2);
    expect(shell).toHaveBeenCalledTimes(10);
    expect(shell).toHaveBeenLastCalledWith(2);
  });

  it("stays inside 0.5 to 2", () => {
    const zoom = createZoom(() => Promise.resolve());
    for (let i = 0; i < 15; i++) zoom.stepIn();
    expect(zoom.store.getState().zoom).toBe(2);
    for (let i = 0; i < 30; i++) zoom.stepOut();
    expect(zoom.store.getState().zoom).toBe(0.5);
    zoom.reset();
    expect(zoom.store.getState().zoom).toBe(1);
  });

  it("keeps going when the shell refuses, at once or later", () => {
    const zoom = createZoom(vi.fn().mockRejectedValueOnce("Command x not allowed by ACL").mockImplementationOnce(() => {
      throw new Error("bridge gone");
    }));
    zoom.stepIn();
    zoom.stepIn();
    expect(zoom.store.getState().zoom).toBe(1.2);
  });

  it.each([
    [{ key: "=", ctrlKey: true }, "stepIn"],
    [{ key: "+", ctrlKey: true }, "stepIn"],
    [{ key: "-", metaKey: true }, "stepOut"],
    [{ key: "0", ctrlKey: true }, "reset"],
    [{ key: "=" }, null],
    [{ key: "a", ctrlKey: true }, null],
  ])("key %j acts as %s", (init, action) => {
    const zoom = { stepIn: vi.fn(), stepOut: vi.fn(), reset: vi.fn() };
    const event = { ctrlKey: false, metaKey: false, preventDefault: vi.fn(), ...init } as unknown as KeyboardEvent;
    zoomKeyHandler(zoom)(event);
    for (const name of ["stepIn", "stepOut", "reset"] as const) {
      expect(zoom[name]).toHaveBeenCalledTimes(name === action ? 1 : 0);
    }
    expect(event.preventDefault).toHaveBeenCalledTimes(action ? 1 : 0);
  });
});
