// Live values as the page keeps them. They come by the ten thousand a second while the page draws a
// few dozen rows, so a delivery is only cut into its payloads and each payload filed under its node:
// a payload's JSON is read when something reads that node (a drawn row, the node detail), once per
// payload. A payload's text stays a part of its delivery's text; a delivery whose payloads are still
// the newest of their nodes two deliveries later has those payloads read then, so the texts held stay
// about two deliveries long however seldom a node changes.
import { readJson, type Json } from "../json";
import type { DataChangeEvent } from "../types";

/** A node id as the core writes it: namespace 0 without its "ns=0;" part, so "ns=0;i=2258" and
 *  "i=2258" name the same node. */
export const normaliseNodeId = (nodeId: string) => (nodeId.startsWith("ns=0;") ? nodeId.slice(5) : nodeId);

/** The key of a live value: the connection id and the normalised node id as a payload spells them
 *  (`"<connection id>","node_id":"<node id>"`), so a payload's own text gives its key. */
export const liveKey = (connectionId: string, nodeId: string) =>
  `${JSON.stringify(connectionId)},"node_id":${JSON.stringify(normaliseNodeId(nodeId))}`;

// A payload opens with its connection id and node id, the value follows (the core writes the members
// in this order); the text between these two marks is the payload's key as `liveKey` spells it.
const HEAD = '{"connection_id":';
const VALUE = ',"value":';

/** A payload's JSON, or null when the text is no JSON object. */
const readPayload = (text: string): DataChangeEvent | null => {
  try {
    const read = readJson(text);
    return read !== null && typeof read === "object" && !Array.isArray(read) ? (read as unknown as DataChangeEvent) : null;
  } catch {
    return null;
  }
};

/** The deliveries read whole two deliveries after theirs. */
const DELIVERIES_HELD = 2;

interface Delivery {
  text: string;
  /** The entries filed from it, newest or not. */
  entries: Entry[];
}

class Entry {
  /** Set while the payload is unread: its text is `delivery.text` from `start` to `end`. */
  delivery: Delivery | null = null;
  start = 0;
  end = 0;
  value: Json = null;
  status = "Good";
  constructor(public at: number) {}
}

/** A read-only view of one side of the live values, by key. */
export interface LiveView<V> {
  has(key: string): boolean;
  get(key: string): V | undefined;
  readonly size: number;
  entries(): IterableIterator<[string, V]>;
}

export class LiveValues {
  private readonly byKey = new Map<string, Entry>();
  /** Other spellings of keys that payloads used (a node id with "ns=0;", other escapes). */
  private readonly aliases = new Map<string, Entry>();
  private held: Delivery[] = [];

  /** The newest value of each node (null when its payload carries none). */
  readonly values: LiveView<Json> = this.view((e) => this.read(e).value);
  /** When each node's newest value arrived (the page's clock, ms). */
  readonly times: LiveView<number> = this.view((e) => e.at);
  /** The status of each node whose newest value did not arrive "Good". */
  readonly statuses: LiveView<string> = this.view((e) => this.read(e).status, (e) => this.read(e).status !== "Good");

  /** Files a delivery: the JSON text of an array of "data-change" payloads, as the core writes them
   *  (compact, one after the other, each but the last followed by ",\n"), arrived at `at`. */
  receiveText(text: string, at: number): boolean {
    const last = text.length - 1;
    if (last <= 1) return false;
    const delivery: Delivery = { text, entries: [] };
    for (let start = 1; start < last; ) {
      let end = text.indexOf(",\n", start);
      if (end < 0 || end > last) end = last;
      const mark = text.indexOf(VALUE, start);
      const entry = mark < 0 || mark > end ? null : this.entry(text, start, mark, at);
      if (entry === null) {
        // Not spelt as the core spells it: read it now. One that is no JSON at all is passed
        // over; the others of the delivery are filed all the same.
        const read = readPayload(text.slice(start, end));
        if (read !== null) this.put(read, at);
      } else {
        entry.delivery = delivery;
        entry.start = start;
        entry.end = end;
        delivery.entries.push(entry);
      }
      start = end + 2;
    }
    this.hold(delivery);
    return true;
  }

  /** Files one payload already read. */
  put(e: DataChangeEvent, at: number) {
    if (typeof e?.connection_id !== "string" || typeof e.node_id !== "string") return;
    const key = liveKey(e.connection_id, e.node_id);
    let entry = this.byKey.get(key);
    if (entry === undefined) this.byKey.set(key, (entry = new Entry(at)));
    entry.at = at;
    entry.delivery = null;
    entry.value = e.value;
    entry.status = e.status;
  }

  /** The entry of the payload of `text` at `start` whose value mark is at `mark`, its arrival set
   *  to `at`; null when the payload does not open with its key. A key not seen yet is spelt anew (so
   *  the entry holds no part of a delivery's text), and a payload that spells it otherwise than
   *  `liveKey` finds it by that spelling too. */
  private entry(text: string, start: number, mark: number, at: number): Entry | null {
    const spelt = text.slice(start + HEAD.length, mark);
    // Known spellings are checked once, when first seen.
    let entry = this.byKey.get(spelt) ?? this.aliases.get(spelt);
    if (entry === undefined) {
      if (!text.startsWith(HEAD, start)) return null;
      let key: string;
      try {
        const ids = readJson(`{"c":${spelt}}`) as { c: unknown; node_id: unknown };
        if (typeof ids.c !== "string" || typeof ids.node_id !== "string") return null;
        key = liveKey(ids.c, ids.node_id);
      } catch {
        return null;
      }
      entry = this.byKey.get(key);
      if (entry === undefined) {
        entry = new Entry(at);
        this.byKey.set(key, entry);
      }
      // A copy of the spelling: a part of the delivery's text would hold all of that text.
      if (key !== spelt) this.aliases.set(JSON.parse(JSON.stringify(spelt)) as string, entry);
    }
    entry.at = at;
    return entry;
  }

  /** Reads the payloads of deliveries older than the last few that are still their nodes' newest. */
  private hold(delivery: Delivery) {
    this.held.push(delivery);
    if (this.held.length <= DELIVERIES_HELD) return;
    const old = this.held.shift()!;
    for (const entry of old.entries) if (entry.delivery === old) this.read(entry);
  }

  private read(entry: Entry): Entry {
    const d = entry.delivery;
    if (d === null) return entry;
    entry.delivery = null;
    const payload = readPayload(d.text.slice(entry.start, entry.end));
    // A payload that opens with its key but cannot be read changes nothing of what the entry holds.
    if (payload === null) return entry;
    entry.value = payload.value;
    entry.status = payload.status;
    return entry;
  }

  private view<V>(pick: (e: Entry) => V, counts: (e: Entry) => boolean = () => true): LiveView<V> {
    const byKey = this.byKey;
    const own = () => [...byKey].filter(([, e]) => counts(e));
    return {
      has: (key) => {
        const e = byKey.get(key);
        return e !== undefined && counts(e);
      },
      get: (key) => {
        const e = byKey.get(key);
        return e !== undefined && counts(e) ? pick(e) : undefined;
      },
      get size() {
        return own().length;
      },
      *entries() {
        for (const [k, e] of own()) yield [k, pick(e)] as [string, V];
      },
    };
  }
}
