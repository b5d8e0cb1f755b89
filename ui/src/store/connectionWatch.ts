// The core marks a connection lost on its own when the server goes away, and open again when its
// session gets the server back, and nothing tells the page. So while any connection reads as
// connected or as lost the page asks for the list again on a short interval (`list_connections` is
// answered from the core's memory: no server traffic), and at once when a command answers that its
// connection is not connected. A lost connection then shows as lost within a few seconds, and a
// recovered one as open, without a click.

/** How often the list is read while a connection reads as connected. */
export const WATCH_INTERVAL_MS = 1500;

// The core's own text for a closed connection, the stack's and the server's status names for a
// channel or session that is gone, and the status the core writes when it lost a connection.
const NOT_CONNECTED = /\bnot connected\b|connection lost|\bBad(?:NotConnected|ConnectionClosed|SecureChannelClosed|SessionClosed|SessionIdInvalid|ServerNotConnected)\b/;

/** Whether a command's error text says its connection is gone. */
export const saysNotConnected = (text: string) => NOT_CONNECTED.test(text);

// What the core adds to a lost connection's status: the attempt under way while its session tries
// to get the server back, or that it gave up (and, after a colon, why).
const LOST_STATE = /^error: connection lost\b.*?; (?:reconnecting \(attempt (\d+) of (\d+)\)|(gave up)(?: after \d+ attempts?)?)(?::|$)/s;

/** In a few words, whether a lost connection still tries ("reconnecting 2 of 3") or "gave up": what
 *  to read first, ahead of a reason that can be long; null for any other status. */
export function lostState(status: string): string | null {
  const m = LOST_STATE.exec(status);
  if (!m) return null;
  return m[3] ?? `reconnecting ${m[1]} of ${m[2]}`;
}

/** Whether a connection's state may change without a command of the page: it is open, or the core
 *  lost it and its session may still get the server back. */
export const mayChangeByItself = (c: { connected: boolean; status: string }) =>
  c.connected || c.status.startsWith("error: connection lost");

export interface WatchClock {
  every(run: () => void, ms: number): number;
  cancel(id: number): void;
}

const browserClock: WatchClock = {
  every: (run, ms) => window.setInterval(run, ms),
  cancel: (id) => window.clearInterval(id),
};

export interface ConnectionWatch {
  /** Reads the list now (a command answered "not connected"). */
  nudge(): void;
  stop(): void;
}

/** `anyConnected` says whether the last list holds a connected connection; `refresh` reads the list.
 *  At most one read runs at a time; a nudge during a read runs one more read after it. */
export function watchConnections(anyConnected: () => boolean, refresh: () => Promise<void>, clock: WatchClock = browserClock): ConnectionWatch {
  let running = false;
  let again = false;
  let stopped = false;

  const read = () => {
    if (stopped) return;
    if (running) {
      again = true;
      return;
    }
    running = true;
    void refresh().finally(() => {
      running = false;
      if (again) {
        again = false;
        read();
      }
    });
  };

  const timer = clock.every(() => {
    if (anyConnected()) read();
  }, WATCH_INTERVAL_MS);

  return {
    nudge: read,
    stop() {
      stopped = true;
      clock.cancel(timer);
    },
  };
}
