// The page's local-storage keys (all begin with "vl.") and a guarded access to the storage: a
// storage that is full or switched off must never break a view.

export const KEYS = {
  accent: "vl.accent",
  autoBrowse: "vl.autoBrowse",
  monitor: (connectionId: string) => `vl.monitor.${connectionId}`,
  splitLeftPct: "vl.split.leftPct",
  snapshot: (monitorId: string) => `vl.snapshot.${monitorId}`,
  dialogSize: (name: string) => `vl.dialogSize.${name}`,
} as const;

export interface KeyValueStore {
  get(key: string): string | null;
  set(key: string, value: string): void;
  remove(key: string): void;
}

export function webStorage(): KeyValueStore {
  const ls = (): Storage | null => {
    try {
      return globalThis.localStorage ?? null;
    } catch {
      return null;
    }
  };
  return {
    get(key) {
      try {
        return ls()?.getItem(key) ?? null;
      } catch {
        return null;
      }
    },
    set(key, value) {
      try {
        ls()?.setItem(key, value);
      } catch {
        // full or refused: the preference lives only until the page ends
      }
    },
    remove(key) {
      try {
        ls()?.removeItem(key);
      } catch {
        // refused: nothing to undo
      }
    },
  };
}

export function memoryStorage(initial: Record<string, string> = {}): KeyValueStore & { data: Map<string, string> } {
  const data = new Map(Object.entries(initial));
  return {
    data,
    get: (key) => data.get(key) ?? null,
    set: (key, value) => void data.set(key, value),
    remove: (key) => void data.delete(key),
  };
}
