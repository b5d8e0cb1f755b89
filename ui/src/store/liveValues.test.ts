import { describe, expect, it } from "vitest";
import { writeJson, type Json } from "../json";
import { liveKey, LiveValues } from "./liveValues";

/** A payload as the core writes it. */
const payload = (conn: string, node: string, value: Json, status = "Good", ts: string | null = "2026-12-14T10:00:00.000Z") =>
  writeJson({ connection_id: conn, node_id: node, value, status, source_timestamp: ts });
/** A delivery as the shell hands it over. */
const delivery = (...payloads: string[]) => `[${payloads.join(",\n")}]`;

describe("LiveValues", () => {
  it.each<[string, Json, string]>([
    ["the smallest Int64", -9223372036854775808n, "Good"],
    ["the largest Int64", 9223372036854775807n, "Good"],
    ["the largest UInt64", 18446744073709551615n, "Good"],
    ["an integer just beyond 2^53", 9007199254740993n, "Good"],
    ["a whole number within 2^53", -9007199254740991, "Good"],
    ["a double with a long fraction", 0.30000000000000004, "Good"],
    ["a double written with an exponent", 1.5e-300, "UncertainLastUsableValue"],
    ["a text with quotes, backslashes and a line feed", 'say "hi"\\\n\tend', "Good"],
    ["a text beyond ASCII", "Größe 温度 😀 \u2028", "Good"],
    ["a text that looks like a payload", '{"connection_id":"x","value":1},\n[', "Good"],
    ["no value", null, "BadNodeIdUnknown"],
    ["a boolean", false, "Good"],
    ["an array of Int64", [1n << 62n, -(1n << 63n), 0], "Good"],
    ["a structure", { a: [1, { b: "c" }], big: 18446744073709551615n }, "Good"],
    ["an empty array", [], "BadCommunicationError"],
  ])("reads %s and its status from a delivery as the payload held them", (_what, value, status) => {
    const live = new LiveValues();
    live.receiveText(delivery(payload("c1", "ns=2;s=A", 1), payload("c1", "ns=2;s=V", value, status), payload("c1", "ns=2;s=Z", 2)), 7);
    const key = liveKey("c1", "ns=2;s=V");
    expect(live.values.has(key)).toBe(true);
    expect(live.values.get(key)).toEqual(value);
    expect(live.times.get(key)).toBe(7);
    expect(live.statuses.get(key)).toBe(status === "Good" ? undefined : status);
    expect(live.values.get(liveKey("c1", "ns=2;s=Z"))).toBe(2);
  });

  it.each([
    ["a namespace-0 node the core writes short, saved with ns=0;", "c1", "i=2258", "ns=0;i=2258"],
    ["the same, spelt with ns=0; in the payload", "c1", "ns=0;i=2258", "i=2258"],
    ["a node id with quotes and a backslash", "c1", 'ns=2;s=a"b\\c', 'ns=2;s=a"b\\c'],
    ["a node id with a line feed and a tab", "c1", "ns=2;s=a\nb\tc", "ns=2;s=a\nb\tc"],
    ["a node id beyond ASCII", "c1", "ns=2;s=Größe.温度", "ns=2;s=Größe.温度"],
    ["a node id that holds the value mark", "c1", 'ns=2;s=x","value":1', 'ns=2;s=x","value":1'],
    ["a connection id with a quote", 'c"1', "ns=2;s=A", "ns=2;s=A"],
  ])("finds the value of %s by the saved node's key", (_what, conn, sentId, savedId) => {
    const live = new LiveValues();
    live.receiveText(delivery(payload(conn, sentId, 41)), 1);
    live.receiveText(delivery(payload(conn, sentId, 42, "UncertainInitialValue")), 2);
    expect(live.values.get(liveKey(conn, savedId))).toBe(42);
    expect(live.statuses.get(liveKey(conn, savedId))).toBe("UncertainInitialValue");
    expect(live.times.get(liveKey(conn, savedId))).toBe(2);
    expect(live.values.size).toBe(1);
  });

  it("keeps the same node id of two connections apart and other nodes untouched", () => {
    const live = new LiveValues();
    live.receiveText(delivery(payload("c1", "ns=2;s=T", 1), payload("c2", "ns=2;s=T", 2), payload("c1", "ns=2;s=U", 3)), 1);
    live.receiveText(delivery(payload("c1", "ns=2;s=T", 4)), 2);
    expect([...live.values.entries()]).toEqual([
      [liveKey("c1", "ns=2;s=T"), 4],
      [liveKey("c2", "ns=2;s=T"), 2],
      [liveKey("c1", "ns=2;s=U"), 3],
    ]);
    expect(live.times.get(liveKey("c2", "ns=2;s=T"))).toBe(1);
    expect(live.values.has(liveKey("c3", "ns=2;s=T"))).toBe(false);
  });

  it("gives each node its newest value over many deliveries, whether read between them or not", () => {
    // Node A changes in every delivery, B in the first and third only, C only in the first; the
    // oldest deliveries are read whole after a while, which must not bring older values back.
    const rounds = 6;
    const seen = new LiveValues();
    const unseen = new LiveValues();
    for (let i = 0; i < rounds; i++) {
      const payloads = [payload("c1", "A", i, i % 2 ? "Good" : "UncertainSensorCalibration")];
      if (i === 0 || i === 2) payloads.push(payload("c1", "B", `b${i}`));
      if (i === 0) payloads.push(payload("c1", "C", [i], "BadSensorFailure"));
      for (const live of [seen, unseen]) live.receiveText(delivery(...payloads), 100 + i);
      expect(seen.values.get(liveKey("c1", "A"))).toBe(i);
      expect(seen.values.get(liveKey("c1", "B"))).toBe(i < 2 ? "b0" : "b2");
    }
    for (const live of [seen, unseen]) {
      expect([...live.values.entries()]).toEqual([
        [liveKey("c1", "A"), rounds - 1],
        [liveKey("c1", "B"), "b2"],
        [liveKey("c1", "C"), [0]],
      ]);
      expect([...live.statuses.entries()]).toEqual([[liveKey("c1", "C"), "BadSensorFailure"]]);
      expect([...live.times.entries()].map(([, t]) => t)).toEqual([100 + rounds - 1, 102, 100]);
    }
  });

  it("reads a payload spelt otherwise than the core does, and one value given already read", () => {
    const live = new LiveValues();
    const reordered = writeJson({ node_id: "ns=2;s=R", connection_id: "c1", status: "BadTimeout", value: 9223372036854775807n });
    const spaced = '{ "connection_id": "c1", "node_id": "ns=2;s=S", "value": 5, "status": "Good", "source_timestamp": null }';
    live.receiveText(delivery(reordered, spaced, payload("c1", "ns=2;s=T", 6)), 3);
    live.put({ connection_id: "c1", node_id: "ns=0;i=85", value: "x", status: "Good", source_timestamp: null }, 4);
    expect([...live.values.entries()]).toEqual([
      [liveKey("c1", "ns=2;s=R"), 9223372036854775807n],
      [liveKey("c1", "ns=2;s=S"), 5],
      [liveKey("c1", "ns=2;s=T"), 6],
      [liveKey("c1", "i=85"), "x"],
    ]);
    expect(live.statuses.get(liveKey("c1", "ns=2;s=R"))).toBe("BadTimeout");
    expect(live.times.get(liveKey("c1", "i=85"))).toBe(4);
  });

  it.each([
    ["an empty payload", ""],
    ["a payload without its value", '{"connection_id":"c1","node_id":"ns=2;s=Bad","value":}'],
    ["a payload cut after its connection id", '{"connection_id":"c1"'],
    ["a payload that is no JSON", "garbage"],
    ["a payload that is an array", "[1,2]"],
  ])("files every well-formed payload of a delivery that holds %s", (_what, bad) => {
    const live = new LiveValues();
    live.receiveText(delivery(payload("c1", "ns=2;s=Bad", 1)), 1);
    expect(() => {
      live.receiveText(delivery(payload("c1", "A", 2), bad, payload("c2", "B", 3, "BadTimeout")), 2);
      // Read whole later, as an old delivery is.
      for (let i = 0; i < 3; i++) live.receiveText(delivery(payload("c9", "Z", i)), 3 + i);
    }).not.toThrow();
    expect(live.values.get(liveKey("c1", "A"))).toBe(2);
    expect(live.values.get(liveKey("c2", "B"))).toBe(3);
    expect(live.statuses.get(liveKey("c2", "B"))).toBe("BadTimeout");
    // Asking for the node of the payload that could not be read does not throw either.
    expect(() => [...live.values.entries(), ...live.statuses.entries()]).not.toThrow();
  });

  it("takes an empty delivery as no change", () => {
    const live = new LiveValues();
    expect(live.receiveText("[]", 1)).toBe(false);
    expect(live.receiveText(delivery(payload("c1", "A", 1)), 2)).toBe(true);
    expect(live.values.size).toBe(1);
  });
});
