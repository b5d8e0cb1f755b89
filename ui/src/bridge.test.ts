import { afterEach, describe, expect, it, vi } from "vitest";
import { holdSubscription, invoke, listen, listenAll } from "./bridge";
import shellNames from "./shell.json";

const g = globalThis as unknown as Record<string, unknown>;
afterEach(() => delete g[shellNames.bridgeGlobal]);

describe("holdSubscription", () => {
  it("ends a subscription confirmed after its owner left, at the confirmation", async () => {
    let confirm: (u: () => void) => void = () => {};
    const unlisten = vi.fn();
    const stop = holdSubscription(new Promise((resolve) => (confirm = resolve)));
    stop();
    expect(unlisten).not.toHaveBeenCalled();
    confirm(unlisten);
    await Promise.resolve();
    await Promise.resolve();
    expect(unlisten).toHaveBeenCalledTimes(1);
  });

  it("ends a confirmed subscription once", async () => {
    const unlisten = vi.fn();
    const stop = holdSubscription(Promise.resolve(unlisten));
    await Promise.resolve();
    await Promise.resolve();
    stop();
    stop();
    expect(unlisten).toHaveBeenCalledTimes(1);
  });
});

describe("bridge adapter", () => {
  it("prefers the raw forms and keeps 64-bit integers exact both ways", async () => {
    const invokeRaw = vi.fn(async (_cmd: string, args: string) => `{"echo":${args},"big":18446744073709551615}`);
    let deliver: (text: string) => void = () => {};
    g[shellNames.bridgeGlobal] = {
      invokeRaw,
      listenRaw: async (_e: string, cb: (t: string) => void) => ((deliver = cb), () => {}),
    };
    const answer = await invoke("write_values", { v: 9223372036854775807n });
    expect(invokeRaw).toHaveBeenCalledWith("write_values", '{"v":9223372036854775807}');
    expect(answer).toEqual({ echo: { v: 9223372036854775807n }, big: 18446744073709551615n });
    const got: unknown[] = [];
    await listen("data-change", (p) => got.push(p));
    deliver('{"value":-9223372036854775808}');
    expect(got).toEqual([{ value: -9223372036854775808n }]);
  });

  it.each([
    ["a shell of runs", "listenRawAll", ['[{"value":1},\n{"value":18446744073709551615}]'], ['[{"value":1},\n{"value":18446744073709551615}]']],
    ["a shell of raw single payloads", "listenRaw", ['{"value":2}', '{"value":-9223372036854775808}'], ['[{"value":2}]', '[{"value":-9223372036854775808}]']],
    ["a shell of parsed payloads", "listen", [{ value: 18446744073709551615n }, { s: 'a"\n' }], ['[{"value":18446744073709551615}]', '[{"s":"a\\"\\n"}]']],
  ])("hands each delivery of %s over as the JSON text of an array of its payloads, 64-bit integers exact", async (_kind, method, sent, texts) => {
    let deliver: (payload: unknown) => void = () => {};
    g[shellNames.bridgeGlobal] = { [method]: async (_e: string, cb: (p: unknown) => void) => ((deliver = cb), () => {}) };
    const got: string[] = [];
    await listenAll("data-change", (text) => got.push(text));
    for (const p of sent) deliver(p);
    expect(got).toEqual(texts);
  });

  it.each([
    ["a text", "Command nope not found", "Command nope not found"],
    ["an Error", new Error("bridge gone"), "bridge gone"],
  ])("rejects with the error text when the shell rejects with %s", async (_kind, rejection, text) => {
    g[shellNames.bridgeGlobal] = { invoke: () => Promise.reject(rejection) };
    await expect(invoke("nope")).rejects.toBe(text);
  });

  it("rejects with a text when there is no bridge", async () => {
    await expect(invoke("get_app_info")).rejects.toBe("the shell bridge is not available");
  });
});
