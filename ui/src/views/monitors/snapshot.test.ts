import { describe, expect, it } from "vitest";
import { memoryStorage } from "../../storage";
import type { SavedNode } from "../../types";
import { buildSnapshot, editedEntry, readSnapshot, removeSnapshot, selectAllLines, snapshotJson, uploadLines, uploadWrites, writeSnapshot } from "./snapshot";
import { WRITABLE_TYPES } from "./values";

const row = (node_id: string, display_name: string, data_type = "Double"): SavedNode => ({
  id: node_id, connection_id: "c1", monitor_id: "m1", node_id, browse_name: `b-${node_id}`, display_name, data_type, monitored: true,
});

describe("snapshot", () => {
  it("captures rows in order, matched by node id, with the Good ones ok", () => {
    const rows = [row("ns=2;s=A", "A"), row("ns=2;s=B", "", "Int32"), row("ns=2;s=C", "C", "String"), row("ns=2;s=D", "D")];
    const items = [
      { node_id: "ns=2;s=C", value: null, status: "Good" },
      { node_id: "ns=2;s=A", value: 1.5, status: "Good" },
      { node_id: "ns=2;s=B", value: 7, status: "BadNotReadable" },
    ];
    const s = buildSnapshot("c1", "m1", rows, items, new Date(Date.UTC(2026, 0, 2, 3, 4, 5, 678)));
    expect(s.captured_at).toBe("2026-01-02T03:04:05.678Z");
    expect(s.entries.map((e) => [e.display_name, e.data_type, e.text, e.ok])).toEqual([
      ["A", "Double", "1.5", true],
      ["b-ns=2;s=B", "Int32", "", false],
      ["C", "String", "—", true],
      ["D", "Double", "", false],
    ]);
  });

  it("is stored as compact JSON with its members in order", () => {
    const storage = memoryStorage();
    const entry = { ok: true, text: "1", data_type: "Int32", display_name: "A", node_id: "i=1" };
    writeSnapshot(storage, { entries: [entry], captured_at: "2026-01-02T03:04:05.678Z", monitor_id: "m1", connection_id: "c1" } as never);
    expect(storage.get("vl.snapshot.m1")).toBe(
      '{"connection_id":"c1","monitor_id":"m1","captured_at":"2026-01-02T03:04:05.678Z","entries":[{"node_id":"i=1","display_name":"A","data_type":"Int32","text":"1","ok":true}]}',
    );
    expect(readSnapshot(storage, "m1")?.entries).toEqual([entry]);
    removeSnapshot(storage, "m1");
    expect(storage.get("vl.snapshot.m1")).toBeNull();
  });

  it.each([
    ["not json", "{oops"],
    ["entries not a list", '{"entries":{}}'],
    ["null", "null"],
    ["a number", "5"],
  ])("a stored %s reads as none and stays stored", (_what, text) => {
    const storage = memoryStorage({ "vl.snapshot.m1": text });
    expect(readSnapshot(storage, "m1")).toBeNull();
    expect(storage.get("vl.snapshot.m1")).toBe(text);
  });
});

describe("uploading a snapshot writes back only what was captured or typed", () => {
  // One row per writable type read Good without a value, and one with a value, as the core answers.
  const captured: [string, unknown][] = [
    ["Boolean", true], ["SByte", -1], ["Byte", 1], ["Int16", -2], ["UInt16", 2], ["Int32", -3], ["UInt32", 3],
    ["Int64", -4], ["UInt64", 4], ["Float", 1.5], ["Double", 2.5], ["String", "text"],
    ["DateTime", "2026-01-02T03:04:05.678+00:00"], ["Guid", "72962b91-fa75-4ae6-8d28-b404dc7daf63"], ["ByteString", "AQI="],
  ];
  const rows = captured.flatMap(([type]) => [row(`ns=1;s=${type}.null`, `${type} null`, type), row(`ns=1;s=${type}`, type, type)]);
  const items = captured.flatMap(([type, value]) => [
    // The core reads a null String as the text "[null]", and a null of any other type as null.
    { node_id: `ns=1;s=${type}.null`, value: type === "String" ? "[null]" : null, status: "Good" },
    { node_id: `ns=1;s=${type}`, value, status: "Good" },
  ]);
  const snap = buildSnapshot("c1", "m1", rows, items as never, new Date(0));

  it("keeps which entries were captured without a value, in the stored text too", () => {
    expect(snap.entries.filter((e) => e.captured_null).map((e) => e.data_type)).toEqual([...WRITABLE_TYPES]);
    const storage = memoryStorage();
    writeSnapshot(storage, snap);
    expect(readSnapshot(storage, "m1")).toEqual(snap);
    // An entry with a value is stored with the five members alone.
    expect(snapshotJson({ ...snap, entries: [snap.entries[1]] })).not.toContain("captured_null");
  });

  it("opens with the captured nulls unticked and without a text; a write sends the values and no null's text", () => {
    const lines = uploadLines(snap.entries);
    for (const e of snap.entries) {
      const line = lines.get(e.node_id)!;
      if (e.captured_null) expect(line).toEqual({ text: "", tick: false, unset: true });
      else expect(line).toEqual({ text: e.text, tick: true });
    }
    const { writes, parseErrors } = uploadWrites(snap.entries, selectAllLines(snap.entries, lines, true));
    expect(parseErrors).toBe(0);
    expect(writes.map((w) => w.node_id)).toEqual(captured.map(([type]) => `ns=1;s=${type}`));
    expect(writes.find((w) => w.data_type === "String")?.value).toBe("text");
  });

  it("a captured null ticked by hand is written only once the user has typed its value", () => {
    const id = "ns=1;s=String.null";
    const ticked = new Map(uploadLines(snap.entries)).set(id, { text: "", tick: true, unset: true });
    const held = uploadWrites(snap.entries, ticked);
    expect(held.writes.map((w) => w.node_id)).not.toContain(id);
    expect([held.parseErrors, held.lines.get(id)?.parseError]).toEqual([1, "no value captured"]);
    const typed = new Map(ticked).set(id, { text: "", tick: true, unset: false });
    expect(uploadWrites(snap.entries, typed).writes.find((w) => w.node_id === id)).toEqual({ node_id: id, data_type: "String", value: "" });
  });

  it("an edit of the snapshot's entry gives it a value", () => {
    const entry = snap.entries.find((e) => e.node_id === "ns=1;s=Int32.null")!;
    const edited = editedEntry(entry, "12");
    expect(edited).toEqual({ node_id: entry.node_id, display_name: "Int32 null", data_type: "Int32", text: "12", ok: true });
    expect(uploadLines([edited]).get(entry.node_id)).toEqual({ text: "12", tick: true });
  });
});
