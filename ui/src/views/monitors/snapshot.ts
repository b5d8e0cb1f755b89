// A monitor group's snapshot: its values captured at one moment, kept in local storage as compact
// JSON under "vl.snapshot." and the group's id.
import { valueShort } from "../../format";
import { KEYS, type KeyValueStore } from "../../storage";
import type { Json, NodeValueItem, SavedNode, WriteEntry } from "../../types";
import { isWritable, notValidText, parseWrite } from "./values";

export interface SnapshotEntry {
  node_id: string;
  display_name: string;
  data_type: string;
  text: string;
  ok: boolean;
  /** Read Good but without a value: its text ("—", or the core's "[null]" of a String) is only how
   *  the nothing reads, never a value to write back. Written only when true; an edit drops it. */
  captured_null?: true;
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
    entries: s.entries.map((e) => ({
      node_id: e.node_id,
      display_name: e.display_name,
      data_type: e.data_type,
      text: e.text,
      ok: e.ok,
      ...(e.captured_null ? { captured_null: true } : {}),
    })),
  });
}

/** An entry after the user has edited its text: read Good, with that text, and a value now. */
export function editedEntry(e: SnapshotEntry, text: string): SnapshotEntry {
  const { captured_null: _, ...rest } = e;
  return { ...rest, text, ok: true };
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
        ...(ok && isNullValue(row.data_type, item.value) ? { captured_null: true as const } : {}),
      };
    }),
  };
}

/** The core reads a null String as the text "[null]" (as it reads a null anywhere else), so the page
 *  cannot tell it from that very text: it is taken for a null, the side on which nothing is written
 *  back unasked. */
const isNullValue = (type: string, value: Json) => value === null || (type === "String" && value === "[null]");

/** What the upload dialog holds per entry. `unset`: an entry captured without a value, whose text
 *  the user has not typed yet; it is never written as it stands. */
export interface UploadLine {
  text: string;
  tick: boolean;
  unset?: boolean;
  parseError?: string;
  result?: string;
}

export const NO_VALUE_CAPTURED = "no value captured";

/** The dialog's lines when it opens: an entry read Good and writable is ticked with its text, one
 *  captured without a value is neither ticked nor given a text. */
export function uploadLines(entries: SnapshotEntry[]): Map<string, UploadLine> {
  const lines = new Map<string, UploadLine>();
  for (const e of entries) {
    if (e.captured_null) lines.set(e.node_id, { text: "", tick: false, unset: true });
    else lines.set(e.node_id, { text: e.text, tick: e.ok && isWritable(e.data_type) });
  }
  return lines;
}

/** "select all" ticks every writable entry that has something to write: read failures too (their
 *  empty text fails to parse, as a user would expect), but not the values captured as null. */
export function selectAllLines(entries: SnapshotEntry[], lines: Map<string, UploadLine>, tick: boolean): Map<string, UploadLine> {
  const next = new Map(lines);
  for (const e of entries) {
    const line = next.get(e.node_id) ?? { text: e.text, tick: false };
    next.set(e.node_id, { ...line, tick: tick && isWritable(e.data_type) && !line.unset });
  }
  return next;
}

/** The writes of the ticked entries in snapshot order, and the lines with their parse errors (the
 *  earlier ones replaced). A ticked entry captured without a value that the user has not typed is
 *  not written. */
export function uploadWrites(entries: SnapshotEntry[], lines: Map<string, UploadLine>) {
  const next = new Map<string, UploadLine>();
  for (const [id, line] of lines) next.set(id, { ...line, parseError: undefined });
  const writes: WriteEntry[] = [];
  let parseErrors = 0;
  for (const e of entries) {
    const line = next.get(e.node_id);
    if (!line?.tick) continue;
    const parsed = line.unset ? ({ ok: false } as const) : parseWrite(e.data_type, line.text ?? "");
    if (parsed.ok) writes.push({ node_id: e.node_id, data_type: e.data_type, value: parsed.value });
    else {
      next.set(e.node_id, { ...line, parseError: line.unset ? NO_VALUE_CAPTURED : notValidText(e.data_type) });
      parseErrors++;
    }
  }
  return { writes, lines: next, parseErrors };
}
