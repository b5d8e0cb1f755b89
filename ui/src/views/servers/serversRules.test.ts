import { describe, expect, it } from "vitest";
import type { ConnectionInfo, EndpointInfo, ServerInfo } from "../../types";
import {
  answersThere,
  buildRows,
  dialledAddress,
  dialledNote,
  discoveryTargets,
  hostUrl,
  parsePort,
  saveRequest,
  savedEndpoint,
  type TableRow,
} from "./serversRules";

const conn = (id: string, group = "", extra: Partial<ConnectionInfo> = {}): ConnectionInfo => ({
  id, name: id, group, url: `opc.tcp://h/${id}`, endpoint_url: "", security_policy: "", security_mode: "",
  username: "", has_password: false, status: "disconnected", connected: false, pinned: false, ...extra,
});

/** Rows in a short form: "A(2)" a header with its count, "-" a collapsed marker, "~" an empty row, ids for rows. */
const shape = (rows: TableRow[]) =>
  rows.map((r) => (r.kind === "header" ? `${r.group ?? "ungrouped"}(${r.count})${r.collapsed ? "-" : ""}` : r.kind === "empty" ? "~" : r.connection.id));

describe("servers table sections", () => {
  it.each([
    ["nothing", [], [], [], false, []],
    ["groups without connections", [], ["A", "B"], [], false, ["A(0)", "~", "B(0)", "~"]],
    ["store order within a section", [conn("c2", "A"), conn("c1", "A"), conn("c3")], ["A"], [], false, ["A(2)", "c2", "c1", "ungrouped(1)", "c3"]],
    ["an unknown group name hides the connection", [conn("c1", "Gone"), conn("c2", "A")], ["A"], [], false, ["A(1)", "c2"]],
    ["ungrouped shows while dragging", [conn("c1", "A")], ["A"], [], true, ["A(1)", "c1", "ungrouped(0)", "~"]],
    ["collapsed sections keep their header and count", [conn("c1", "A"), conn("c2")], ["A"], ["A", "__ungrouped__"], false, ["A(1)-", "ungrouped(1)-"]],
  ])("%s", (_what, connections, groups, collapsed, dragging, expected) => {
    expect(shape(buildRows(connections, groups, new Set(collapsed), dragging))).toEqual(expected);
  });
});

describe("scan port", () => {
  it.each([
    ["4840", 4840],
    ["  4841", 4841],
    ["+4842", 4842],
    ["4843abc", 4843],
    ["1", 1],
    ["65535", 65535],
    ["0", null],
    ["65536", null],
    ["-1", null],
    ["abc", null],
    ["", null],
    ["1e3", 1],
  ])("%j gives %j", (text, port) => {
    expect(parsePort(text)).toBe(port);
  });

  it("a host's URL takes 4840 when the port text is empty", () => {
    expect(hostUrl("127.0.0.7", "")).toBe("opc.tcp://127.0.0.7:4840/");
    expect(hostUrl("127.0.0.7", "4841")).toBe("opc.tcp://127.0.0.7:4841/");
  });
});

const POLICY = "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256";
const endpoint = (mode: string, appName = "Peer"): EndpointInfo => ({
  endpoint_url: "opc.tcp://127.0.0.1:4840/ep",
  security_policy: mode === "None" ? "http://opcfoundation.org/UA/SecurityPolicy#None" : POLICY,
  security_mode: mode,
  server: { application_uri: "urn:peer", product_uri: "", application_name: appName, application_type: "Server", discovery_urls: [] },
});
const stored = conn("c9", "", {
  name: "Stored", endpoint_url: "opc.tcp://127.0.0.11:4840/", security_policy: POLICY, security_mode: "", username: "u", has_password: true,
});

describe("saved endpoint mode", () => {
  it.each([
    ["", "None", "None"],
    ["", "http://opcfoundation.org/UA/SecurityPolicy#None", "None"],
    ["", POLICY, "Sign"],
    ["SignAndEncrypt", POLICY, "SignAndEncrypt"],
  ])("stored mode %j with policy %s reads %s", (mode, policy, expected) => {
    expect(savedEndpoint({ ...stored, security_mode: mode, security_policy: policy })?.security_mode).toBe(expected);
  });

  it("a connection without an endpoint URL has none", () => {
    expect(savedEndpoint(conn("c1"))).toBeNull();
  });
});

describe("save request", () => {
  const base = { name: "", username: "user1", password: "secret ", asked: "opc.tcp://127.0.0.1:4840/ep" };
  const EP = "opc.tcp://127.0.0.1:4840/ep";
  it.each([
    ["typed name, trimmed; identity as typed", { ...base, name: "  Line 3 ", editing: null, chosen: endpoint("SignAndEncrypt") },
      { command: "connect", params: { name: "Line 3", url: EP, endpointUrl: EP, securityPolicy: POLICY, username: "user1", password: "secret " } }],
    ["empty name takes the server's name; mode None sends no identity", { ...base, editing: null, chosen: endpoint("None") },
      { command: "connect", params: { name: "Peer", url: EP, endpointUrl: EP, securityPolicy: "http://opcfoundation.org/UA/SecurityPolicy#None", username: "", password: "" } }],
    ["a server without a name gives the endpoint URL", { ...base, editing: null, chosen: endpoint("Sign", "") },
      { command: "connect", params: { name: EP, url: EP, endpointUrl: EP, securityPolicy: POLICY, username: "user1", password: "secret " } }],
    ["editing without a chosen endpoint keeps the stored address and mode; empty name gives the saved URL; empty password keeps the stored one", { ...base, password: "", editing: stored, chosen: null },
      { command: "update_connection", params: { connId: "c9", name: "opc.tcp://127.0.0.11:4840/", url: "opc.tcp://h/c9", endpointUrl: "opc.tcp://127.0.0.11:4840/", securityPolicy: POLICY, securityMode: "", username: "user1", password: "" } }],
    ["editing with a chosen endpoint sends its mode and the address it was asked at", { ...base, name: "N", editing: stored, chosen: endpoint("Sign") },
      { command: "update_connection", params: { connId: "c9", name: "N", url: EP, endpointUrl: EP, securityPolicy: POLICY, securityMode: "Sign", username: "user1", password: "secret " } }],
  ])("%s", (_what, input, expected) => {
    expect(saveRequest(input)).toEqual(expected);
  });

  // An endpoint list naming another address (a server behind a forwarding address, or a tampered
  // answer) never replaces the address asked: it is kept as `url`, the one the core dials.
  it.each([
    ["another port", "opc.tcp://127.0.0.1:4840/", "opc.tcp://127.0.0.1:4999/UA/Server"],
    ["another host", "opc.tcp://127.0.0.1:4840/", "opc.tcp://impostor.example:4840/UA/Server"],
    ["an address picked from the discovered servers", "opc.tcp://127.0.0.12:4840", "opc.tcp://plc-7:4840"],
  ])("an endpoint naming %s keeps the address asked", (_what, asked, advertised) => {
    const chosen = { ...endpoint("SignAndEncrypt"), endpoint_url: advertised };
    const made = saveRequest({ ...base, asked, editing: null, chosen });
    expect([made?.params.url, made?.params.endpointUrl]).toEqual([asked, advertised]);
    const edited = saveRequest({ ...base, asked, editing: stored, chosen });
    expect([edited?.params.url, edited?.params.endpointUrl]).toEqual([asked, advertised]);
  });

  it("nothing to save without an endpoint", () => {
    expect(saveRequest({ ...base, editing: conn("c1"), chosen: null })).toBeNull();
    expect(saveRequest({ ...base, editing: null, chosen: null })).toBeNull();
  });
});

describe("dialled address", () => {
  it.each([
    ["the same address", "opc.tcp://127.0.0.1:4840/", "opc.tcp://127.0.0.1:4840/UA/Server", null],
    ["the same address, spelt with the default port and upper case", "opc.tcp://PLC/", "OPC.TCP://plc:4840/x", null],
    ["another port", "opc.tcp://127.0.0.1:4840/", "opc.tcp://127.0.0.1:4999/UA/Server", "opc.tcp://127.0.0.1:4840/UA/Server"],
    ["another host", "opc.tcp://Plc.Local:4841", "opc.tcp://impostor:4841", "opc.tcp://plc.local:4841"],
    ["an IPv6 address asked", "opc.tcp://[::1]:4841/", "opc.tcp://localhost:4841/ep", "opc.tcp://[::1]:4841/ep"],
    ["an endpoint URL that is none", "opc.tcp://plc:4841/", "[null]", null],
    ["an address asked that is none", "urn:plc", "opc.tcp://plc:4841/", null],
  ])("%s", (_what, url, endpointUrl, expected) => {
    expect(dialledAddress(url, endpointUrl)).toBe(expected);
  });
});

describe("where a discovered server is asked for its endpoints", () => {
  const server = (uri: string, type = "Server", urls: string[] = [`opc.tcp://${uri}:4840/`]): ServerInfo => ({
    application_uri: `urn:${uri}`, product_uri: "urn:p", application_name: uri, application_type: type, discovery_urls: urls,
  });
  const listedAt = (uri: string): EndpointInfo[] =>
    ["None", "Sign"].map((mode) => ({ endpoint_url: "opc.tcp://x:4840/", security_policy: POLICY, security_mode: mode, server: server(uri) }));
  const plc = server("plc-17", "Server", ["opc.tcp://plc-17.line4.invalid:4840/", "opc.tcp://127.0.0.17:4840/"]);
  const lds = server("lds", "DiscoveryServer");
  // The address searched is where the user meant to go: only another server that a discovery
  // server there lists besides itself is asked at its own discovery URLs.
  it.each([
    ["a server alone in the answer, whatever URLs it names", plc, [plc], listedAt("plc-17"), true],
    ["a server alone, even when its endpoints name another application", plc, [plc], listedAt("elsewhere"), true],
    ["a server alone whose endpoints could not be asked there", plc, [plc], [], true],
    ["a discovery server picked from its own list", lds, [lds, plc], listedAt("lds"), true],
    ["a server a discovery server lists besides itself", plc, [lds, plc], listedAt("lds"), false],
    ["a listed server, the endpoints there not asked (failed)", plc, [lds, plc], [], false],
    ["a server answering there that lists a second one (a gateway)", plc, [plc, lds], listedAt("plc-17"), true],
  ])("%s: asked there %s", (_what, picked, servers, endpoints, there) => {
    expect(answersThere(picked, servers, endpoints)).toBe(there);
  });

  it("a listed server is asked at its discovery URLs in their order, else at its application URI", () => {
    expect(discoveryTargets(plc)).toEqual(["opc.tcp://plc-17.line4.invalid:4840/", "opc.tcp://127.0.0.17:4840/"]);
    expect(discoveryTargets(server("bare", "Server", []))).toEqual(["urn:bare"]);
  });
});

describe("dialled-address note", () => {
  const TYPED = "opc.tcp://127.0.0.1:4840/";
  it.each([
    ["asked where typed, the endpoint naming it", TYPED, "opc.tcp://127.0.0.1:4840/UA", TYPED, null, null],
    ["no endpoint chosen in the dialog, the same address kept", TYPED, "opc.tcp://127.0.0.1:4840", null, "opc.tcp://127.0.0.1", null],
    ["the endpoint naming a host that cannot be resolved", TYPED, "opc.tcp://plc-17.line4.invalid:4840/UA", TYPED, null,
      { address: "opc.tcp://127.0.0.1:4840/UA", advertised: "opc.tcp://plc-17.line4.invalid:4840/UA", listedAt: null, movedFrom: null }],
    ["asked at a listed server's own address", "opc.tcp://127.0.0.17:4841", "opc.tcp://127.0.0.17:4841/", TYPED, null,
      { address: "opc.tcp://127.0.0.17:4841/", advertised: null, listedAt: TYPED, movedFrom: null }],
    ["an edit moving the connection to another port", "opc.tcp://127.0.0.1:4841/", "opc.tcp://127.0.0.1:4841/", "opc.tcp://127.0.0.1:4841/", TYPED,
      { address: "opc.tcp://127.0.0.1:4841/", advertised: null, listedAt: null, movedFrom: TYPED }],
    ["an edit at the same address spelt otherwise", "OPC.TCP://LOCALHOST:4840", "opc.tcp://localhost/", "opc.tcp://localhost", "opc.tcp://localhost:4840/x", null],
    ["all three at once", "opc.tcp://127.0.0.17:4841", "opc.tcp://plc-17:4841/s", TYPED, TYPED,
      { address: "opc.tcp://127.0.0.17:4841/s", advertised: "opc.tcp://plc-17:4841/s", listedAt: TYPED, movedFrom: TYPED }],
  ])("%s", (_what, url, endpointUrl, searched, editedUrl, expected) => {
    expect(dialledNote(url, endpointUrl, searched, editedUrl)).toEqual(expected);
  });
});
