import { describe, expect, it } from "vitest";
import { memoryStorage } from "../../storage";
import type { SavedNode } from "../../types";
import { buildSnapshot, readSnapshot, removeSnapshot, writeSnapshot } from "./snapshot";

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
