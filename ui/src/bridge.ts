// The page's only door to the core: named commands and events through the shell's bridge object.
// Everything else of the page goes through `invoke` and `listen` here, so a change of the shell's
// bridge (or the scripted one of the browser tests) touches this file only.
import { readJson, writeJson, type Json } from "./json";
import shellNames from "./shell.json";

export type Unlisten = () => void;

// What the shell injects at document start. The raw forms (JSON text in both directions) are preferred
// when present: they let 64-bit integers cross without rounding.
interface ShellBridge {
  invoke?(cmd: string, args: unknown): Promise<unknown>;
  listen?(event: string, callback: (payload: unknown) => void): Promise<Unlisten>;
  invokeRaw?(cmd: string, argsJson: string): Promise<string>;
  listenRaw?(event: string, callback: (payloadJson: string) => void): Promise<Unlisten>;
  /** The payloads of one delivery at a time, as the JSON text of their array. */
  listenRawAll?(event: string, callback: (payloadsJson: string, count: number) => void): Promise<Unlisten>;
}

export const BRIDGE_GLOBAL = shellNames.bridgeGlobal;

function shell(): ShellBridge {
  const b = (globalThis as unknown as Record<string, ShellBridge | undefined>)[BRIDGE_GLOBAL];
  if (!b) throw new Error("the shell bridge is not available");
  return b;
}

function errorText(e: unknown): string {
  if (typeof e === "string") return e;
  if (e instanceof Error) return e.message;
  return String(e);
}

/** Invokes a command; resolves with its JSON answer, rejects with its error text. */
export async function invoke<T = Json>(cmd: string, args: object = {}): Promise<T> {
  try {
    const b = shell();
    if (b.invokeRaw) return readJson(await b.invokeRaw(cmd, writeJson(args))) as T;
    return (await b.invoke!(cmd, args)) as T;
  } catch (e) {
    throw errorText(e);
  }
}

/** Subscribes to an event; resolves, once the shell has registered it, to the function that ends it. */
export async function listen<T = Json>(event: string, callback: (payload: T) => void): Promise<Unlisten> {
  const b = shell();
  if (b.listenRaw) return b.listenRaw(event, (text) => callback(readJson(text) as T));
  return b.listen!(event, (payload) => callback(payload as T));
}

/**
 * Subscribes to an event that comes many at a time (live values): the callback gets the payloads of
 * one delivery together, in order, as the JSON text of their array, each payload compact and all but
 * the last followed by ",\n" (the form the shell sends them in), so the receiver reads only what it
 * needs. Resolves as `listen` does.
 */
export async function listenAll(event: string, callback: (payloadsJson: string) => void): Promise<Unlisten> {
  const b = shell();
  if (b.listenRawAll) return b.listenRawAll(event, (text) => callback(text));
  if (b.listenRaw) return b.listenRaw(event, (text) => callback(`[${text}]`));
  return b.listen!(event, (payload) => callback(`[${writeJson(payload)}]`));
}

/**
 * Holds a subscription for an owner that may go before the shell confirms it: the returned function
 * ends the subscription at once when it is confirmed, or as soon as it is.
 */
export function holdSubscription(subscribing: Promise<Unlisten>, onError?: (e: unknown) => void): () => void {
  let ended = false;
  let unlisten: Unlisten | null = null;
  subscribing.then(
    (u) => (ended ? u() : (unlisten = u)),
    (e) => onError?.(e),
  );
  return () => {
    ended = true;
    unlisten?.();
    unlisten = null;
  };
}
