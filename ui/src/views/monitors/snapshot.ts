// A monitor group's snapshot: its values captured at one moment, kept in local storage as compact
// JSON under "vl.snapshot." and the group's id.
import { valueShort } from "../../format";
import { KEYS, type KeyValueStore } from "../../storage";
import type { NodeValueItem, SavedNode } from "../../types";

export interface SnapshotEntry {
  node_id: string;
  display_name: string;
  data_type: string;
  text: string;
  ok: boolean;
}

export interface Snapshot {
  connection_id: string;
  monitor_id: string;
  captured_at: string;
  entries: SnapshotEntry[];
}

/** The stored snapshot of a group; none for no key, a text that is not JSON, or `entries` that is
 *  not a list (the key is left in place). */
export function readSnapshot(storage: KeyValueStore, monitorId: string): Snapshot | null {
  const text = storage.get(KEYS.snapshot(monitorId));
  if (text === null) return null;
  let value: unknown;
  try {
    value = JSON.parse(text);
  } catch {
    return null;
  }
  if (value === null || typeof value !== "object" || !Array.isArray((value as Snapshot).entries)) return null;
  return value as Snapshot;
}

/** Compact JSON with the members in their fixed order, whatever order the object holds them in. */
export function snapshotJson(s: Snapshot): string {
  return JSON.stringify({
    connection_id: s.connection_id,
    monitor_id: s.monitor_id,
    captured_at: s.captured_at,
    entries: s.entries.map((e) => ({ node_id: e.node_id, display_name: e.display_name, data_type: e.data_type, text: e.text, ok: e.ok })),
  });
}

export const writeSnapshot = (storage: KeyValueStore, s: Snapshot) => storage.set(KEYS.snapshot(s.monitor_id), snapshotJson(s));
export const removeSnapshot = (storage: KeyValueStore, monitorId: string) => storage.remove(KEYS.snapshot(monitorId));

/** A snapshot from a read answer: one entry per row, in row order, matched by node id. */
export function buildSnapshot(connectionId: string, monitorId: string, rows: SavedNode[], items: NodeValueItem[], at: Date): Snapshot {
  const byId = new Map<string, NodeValueItem>();
  for (const item of items) if (!byId.has(item.node_id)) byId.set(item.node_id, item);
  return {
    connection_id: connectionId,
    monitor_id: monitorId,
    captured_at: at.toISOString(),
    entries: rows.map((row) => {
      const item = byId.get(row.node_id);
      const ok = item !== undefined && item.status === "Good";
      return {
        node_id: row.node_id,
        display_name: row.display_name || row.browse_name,
        data_type: row.data_type,
        text: ok ? valueShort(item.value) : "",
        ok,
      };
    }),
  };
}
