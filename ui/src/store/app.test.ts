import { describe, expect, it, vi } from "vitest";
import type { Api } from "../api";
import { memoryStorage } from "../storage";
import type { ConnectionInfo, Monitor, SavedNode, UpdateInfo } from "../types";
import { createApp, liveKey, type AppState } from "./app";

// Every wrapper rejects unless the test scripts it, so an unexpected call shows up as a failure log.
function fakeApi(scripted: Partial<Record<keyof Api, (...args: never[]) => unknown>> = {}) {
  return new Proxy({} as Record<string, ReturnType<typeof vi.fn>>, {
    get(cache, name: string) {
      cache[name] ??= vi.fn((...args: never[]) => {
        const f = scripted[name as keyof Api];
        return f ? Promise.resolve().then(() => f(...args)) : Promise.reject(`${name} not scripted`);
      });
      return cache[name];
    },
  });
}

function setup(opts: { api?: Parameters<typeof fakeApi>[0]; storage?: Record<string, string>; state?: Partial<AppState> } = {}) {
  const api = fakeApi(opts.api);
  const storage = memoryStorage(opts.storage);
  const log = vi.fn();
  const unlisten = vi.fn();
  let progress: ((p: { phase: "downloading" | "installing"; percent: number }) => void) | null = null;
  const accents: string[] = [];
  let clock = 1000;
  const app = createApp({
    api: api as unknown as Api,
    storage,
    log,
    now: () => clock++,
    applyAccent: (id) => accents.push(id),
    onUpdateProgress: async (cb) => {
      progress = cb as typeof progress;
      return unlisten;
    },
  });
  if (opts.state) app.store.setState(opts.state);
  return { app, api, storage, log, unlisten, accents, emitProgress: (p: Parameters<NonNullable<typeof progress>>[0]) => progress!(p) };
}

const conn = (id: string, extra: Partial<ConnectionInfo> = {}): ConnectionInfo => ({
  id, name: id, group: "", url: `opc.tcp://127.0.0.1/${id}`, endpoint_url: "", security_policy: "", security_mode: "",
  username: "", has_password: false, status: "disconnected", connected: false, pinned: false, ...extra,
});
const group = (id: string, connection_id: string): Monitor => ({ id, connection_id, name: id });
const saved = (id: string, monitored = false): SavedNode => ({
  id, connection_id: "c1", monitor_id: "m1", node_id: `ns=2;s=${id}`, browse_name: id, display_name: id, data_type: "Double", monitored,
});

describe("initial state", () => {
  it.each([
    [{}, "green", false],
    [{ "vl.accent": "purple", "vl.autoBrowse": "1" }, "purple", true],
    [{ "vl.accent": "magenta", "vl.autoBrowse": "true" }, "green", false],
  ])("storage %j gives accent %s, auto browse %s", (storage, accent, auto) => {
    const s = setup({ storage }).app.store.getState();
    expect(s.accent).toBe(accent);
    expect(s.autoBrowseOnConnect).toBe(auto);
    expect(s.view).toBe("servers");
    expect(s.updateProgress).toEqual({ phase: "idle", percent: 0, error: null });
  });
});

describe("refreshMonitors chooses the active group", () => {
  const answer = [group("a1", "A"), group("a2", "A"), group("b1", "B")];
  it.each([
    ["a vanished active group falls to the first of the active connection", { activeMonitorId: "gone", activeConnectionId: "A" }, {}, "a1"],
    ["a vanished active group without groups of the connection", { activeMonitorId: "gone", activeConnectionId: "C" }, {}, null],
    ["the stored choice of the connection", { activeConnectionId: "A" }, { "vl.monitor.A": "a2" }, "a2"],
    ["a stored choice of another connection is not taken", { activeConnectionId: "A" }, { "vl.monitor.A": "b1" }, "a1"],
    ["nothing stored: the first group", { activeConnectionId: "A" }, {}, "a1"],
    ["an existing group of another connection stays", { activeMonitorId: "b1", activeConnectionId: "A" }, {}, "b1"],
    ["no active connection: stays unset", {}, { "vl.monitor.A": "a2" }, null],
  ])("%s", async (_name, state, storage, expected) => {
    const { app, storage: st } = setup({ api: { listMonitors: () => answer }, storage, state });
    await app.actions.refreshMonitors();
    expect(app.store.getState().activeMonitorId).toBe(expected);
    expect(app.store.getState().monitors).toEqual(answer);
    expect(st.data.size).toBe(Object.keys(storage).length); // the choice is not written back
  });
});

describe("setActiveConnection", () => {
  it.each([
    ["servers", "c1", "browser"],
    ["servers", null, "browser"],
    ["browser", "c1", "browser"],
    ["monitors", "c1", "monitors"],
  ] as const)("from %s with %s shows %s", (view, id, expected) => {
    const { app } = setup({ state: { view } });
    app.actions.setActiveConnection(id);
    expect(app.store.getState().view).toBe(expected);
  });

  it("chooses the stored group of the connection and restores the node selected there before", () => {
    const { app } = setup({
      storage: { "vl.monitor.c2": "m3" },
      state: { monitors: [group("m1", "c1"), group("m2", "c2"), group("m3", "c2")] },
    });
    app.actions.setActiveConnection("c1");
    expect(app.store.getState().activeMonitorId).toBe("m1");
    app.actions.selectNode("ns=2;s=x");
    app.actions.setActiveConnection("c2");
    expect(app.store.getState()).toMatchObject({ activeConnectionId: "c2", activeMonitorId: "m3", selectedNodeId: null });
    app.actions.setActiveConnection("c1");
    expect(app.store.getState()).toMatchObject({ activeMonitorId: "m1", selectedNodeId: "ns=2;s=x" });
    app.actions.setActiveConnection(null);
    expect(app.store.getState()).toMatchObject({ activeConnectionId: null, activeMonitorId: null, selectedNodeId: null });
    expect(app.browseMemory.get("c1")?.selectedNodeId).toBe("ns=2;s=x");
  });
});

describe("refreshConnections", () => {
  it("clears the active connection, node and group in one change when the connection is gone", async () => {
    const { app } = setup({
      api: { listConnections: () => [conn("c2")] },
      state: { activeConnectionId: "c1", selectedNodeId: "i=85", activeMonitorId: "m1" },
    });
    const seen: AppState[] = [];
    app.store.subscribe(() => seen.push(app.store.getState()));
    await app.actions.refreshConnections();
    expect(seen).toHaveLength(1);
    expect(seen[0]).toMatchObject({ activeConnectionId: null, selectedNodeId: null, activeMonitorId: null });
    expect(seen[0].connections.map((c) => c.id)).toEqual(["c2"]);
  });

  it("keeps an active connection that is still listed", async () => {
    const { app } = setup({ api: { listConnections: () => [conn("c1")] }, state: { activeConnectionId: "c1", selectedNodeId: "i=85" } });
    await app.actions.refreshConnections();
    expect(app.store.getState()).toMatchObject({ activeConnectionId: "c1", selectedNodeId: "i=85" });
  });

  it("keeps the held list when the answer is unchanged, and takes a changed state", async () => {
    let answer = [conn("c1", { connected: true, status: "connected" })];
    const { app } = setup({ api: { listConnections: () => answer } });
    await app.actions.refreshConnections();
    const held = app.store.getState().connections;
    let changes = 0;
    app.store.subscribe(() => changes++);
    answer = [conn("c1", { connected: true, status: "connected" })];
    await app.actions.refreshConnections();
    expect(changes).toBe(0);
    expect(app.store.getState().connections).toBe(held);
    answer = [conn("c1", { connected: false, status: "error: connection lost: BadConnectionClosed" })];
    await app.actions.refreshConnections();
    expect(changes).toBe(1);
    expect(app.store.getState().connections[0]).toMatchObject({ connected: false, status: "error: connection lost: BadConnectionClosed" });
  });
});

describe("checkUpdates", () => {
  it("stores the offline record with 0.0.0 before any successful check", async () => {
    const { app, log } = setup({ api: { checkForUpdates: () => Promise.reject("error sending request") } });
    await app.actions.checkUpdates();
    expect(app.store.getState().updateCheck).toEqual({
      current_version: "0.0.0", latest_version: null, has_update: false, status: "offline",
      notes: null, published_at: null, release_url: null, assets: [], error: "error sending request",
    });
    expect(app.store.getState().updateChecking).toBe(false);
    expect(log).toHaveBeenCalledWith("checkForUpdates failed", "error sending request");
  });

  it("keeps the current version of the previous answer and runs one check at a time", async () => {
    const first: UpdateInfo = {
      current_version: "0.2.0", latest_version: "0.3.0", has_update: true, status: "update-available",
      notes: null, published_at: null, release_url: null, assets: [], error: null,
    };
    let calls = 0;
    const { app, api } = setup({ api: { checkForUpdates: () => (++calls === 1 ? first : Promise.reject("down")) } });
    await app.actions.checkUpdates();
    const second = app.actions.checkUpdates();
    expect(app.store.getState().updateChecking).toBe(true);
    await app.actions.checkUpdates(); // refused while the second runs
    await second;
    expect(api.checkForUpdates).toHaveBeenCalledTimes(2);
    expect(app.store.getState().updateCheck).toMatchObject({ current_version: "0.2.0", status: "offline", error: "down" });
  });
});

describe("monitoring actions", () => {
  it("setAllMonitoring stops at the first failure: later ids are not sent and no reload follows", async () => {
    const sent: string[] = [];
    const { app, api, log } = setup({
      api: {
        startMonitoring: ((id: string) => {
          sent.push(id);
          return id === "n2" ? Promise.reject("BadNodeIdUnknown: no such node") : saved(id, true);
        }) as never,
        listSavedNodes: () => [],
      },
    });
    await app.actions.setAllMonitoring(["n1", "n2", "n3"], true);
    expect(sent).toEqual(["n1", "n2"]);
    expect(api.listSavedNodes).not.toHaveBeenCalled();
    expect(log).toHaveBeenCalledWith("setAllMonitoring failed", "BadNodeIdUnknown: no such node");
  });

  it("toggleMonitoring picks the call from the saved node's flag and ignores unknown ids", async () => {
    const { app, api } = setup({
      api: { stopMonitoring: (() => saved("n1")) as never, listSavedNodes: () => [saved("n1")] },
      state: { savedNodes: [saved("n1", true)] },
    });
    await app.actions.toggleMonitoring("n1");
    await app.actions.toggleMonitoring("zz");
    expect(api.stopMonitoring).toHaveBeenCalledTimes(1);
    expect(api.startMonitoring).not.toHaveBeenCalled();
    expect(app.store.getState().savedNodes).toEqual([saved("n1")]);
  });

  it("applyDataChange keeps the same node id of two connections apart", () => {
    const { app } = setup();
    let changes = 0;
    app.store.subscribe(() => changes++);
    app.actions.applyDataChange({ connection_id: "c1", node_id: "ns=2;s=T", value: 1, status: "Good", source_timestamp: null });
    app.actions.applyDataChange({ connection_id: "c2", node_id: "ns=2;s=T", value: 2, status: "Good", source_timestamp: null });
    app.actions.applyDataChange({ connection_id: "c1", node_id: "ns=2;s=T", value: null, status: "Good", source_timestamp: null });
    const s = app.store.getState();
    expect(changes).toBe(3);
    expect(s.monitoredValues.get(liveKey("c1", "ns=2;s=T"))).toBeNull();
    expect(s.monitoredValues.has(liveKey("c1", "ns=2;s=T"))).toBe(true);
    expect(s.monitoredValues.get(liveKey("c2", "ns=2;s=T"))).toBe(2);
    expect(s.changeTimes.get(liveKey("c2", "ns=2;s=T"))).toBe(1001);
    expect(s.changeTimes.get(liveKey("c1", "ns=2;s=T"))).toBe(1002);
  });

  it("keeps the status of each value that is not Good, until a Good one arrives", () => {
    const { app } = setup();
    const key = liveKey("c1", "ns=2;s=U");
    const ev = (status: string, node_id = "ns=2;s=U") => ({ connection_id: "c1", node_id, value: 1.25, status, source_timestamp: null });
    const empty = app.store.getState().liveStatuses;
    app.actions.applyDataChanges([ev("Good"), ev("Good", "ns=2;s=G")]);
    expect(app.store.getState().liveStatuses).toBe(empty); // Good values copy nothing
    app.actions.applyDataChange(ev("UncertainLastUsableValue"));
    expect(app.store.getState().liveStatuses.get(key)).toBe("UncertainLastUsableValue");
    const held = app.store.getState().liveStatuses;
    app.actions.applyDataChange(ev("UncertainLastUsableValue"));
    expect(app.store.getState().liveStatuses).toBe(held);
    app.actions.applyDataChange(ev("BadCommunicationError"));
    expect(app.store.getState().liveStatuses.get(key)).toBe("BadCommunicationError");
    app.actions.applyDataChange(ev("Good"));
    expect(app.store.getState().liveStatuses.size).toBe(0);
  });

  it.each([
    ["ns=0;i=2258", "i=2258"],
    ["i=2258", "ns=0;i=2258"],
    ["ns=2;s=T", "ns=2;s=T"],
  ])("a live value for %s is found by the saved node id %s", (eventId, savedId) => {
    const { app } = setup();
    app.actions.applyDataChange({ connection_id: "c1", node_id: eventId, value: 5, status: "Good", source_timestamp: null });
    expect(app.store.getState().monitoredValues.get(liveKey("c1", savedId))).toBe(5);
    expect(app.store.getState().monitoredValues.has(liveKey("c1", "ns=2;i=2258"))).toBe(false);
  });

  it("a batch of live values is one store change, the last value of a node winning, with no map copied", () => {
    const { app } = setup();
    let changes = 0;
    app.store.subscribe(() => changes++);
    const { monitoredValues, changeTimes } = app.store.getState();
    const ev = (node_id: string, value: number) => ({ connection_id: "c1", node_id, value, status: "Good", source_timestamp: null });
    app.actions.applyDataChanges([ev("a", 1), ev("b", 2), ev("a", 3)]);
    app.actions.applyDataChanges([]);
    expect(changes).toBe(1);
    expect(app.store.getState().monitoredValues).toBe(monitoredValues);
    expect(app.store.getState().changeTimes).toBe(changeTimes);
    expect([...app.store.getState().monitoredValues.entries()]).toEqual([[liveKey("c1", "a"), 3], [liveKey("c1", "b"), 2]]);
  });

  it("deliveries as the shell sends them are one store change, the last value of a node winning", () => {
    const { app } = setup();
    let changes = 0;
    app.store.subscribe(() => changes++);
    const ev = (node_id: string, value: number, status = "Good") =>
      JSON.stringify({ connection_id: "c1", node_id, value, status, source_timestamp: null });
    app.actions.applyDataTexts([`[${ev("a", 1)},\n${ev("b", 2, "BadTimeout")}]`, `[${ev("a", 3)}]`]);
    app.actions.applyDataTexts(["[]"]);
    expect(changes).toBe(1);
    const s = app.store.getState();
    expect([...s.monitoredValues.entries()]).toEqual([[liveKey("c1", "a"), 3], [liveKey("c1", "b"), 2]]);
    expect(s.liveStatuses.get(liveKey("c1", "b"))).toBe("BadTimeout");
    expect(s.changeTimes.get(liveKey("c1", "a"))).toBe(1000);
  });

  it("saveNode sends the active connection and group, reloads, and takes the group the core chose", async () => {
    const { app, api } = setup({
      api: {
        saveNode: (() => ({ ...saved("n9"), monitor_id: "m7" })) as never,
        listSavedNodes: () => [saved("n9")],
        listMonitors: () => [group("m7", "c1")],
      },
      state: { activeConnectionId: "c1", activeMonitorId: null },
    });
    await app.actions.saveNode({ node_id: "ns=2;s=X", browse_name: "2:X", display_name: "X", data_type: "Double" });
    expect(api.saveNode).toHaveBeenCalledWith({
      connId: "c1", monitorId: "", nodeId: "ns=2;s=X", browseName: "2:X", displayName: "X", dataType: "Double",
    });
    // refreshMonitors already took the first group of the connection; the saved group is the same here
    expect(app.store.getState().activeMonitorId).toBe("m7");
  });

  it("saveNode does nothing without an active connection", async () => {
    const { app, api } = setup();
    await app.actions.saveNode({ node_id: "i=1", browse_name: "", display_name: "", data_type: "" });
    expect(api.saveNode).not.toHaveBeenCalled();
  });
});

describe("failed actions log their text and keep the state", () => {
  it.each([
    ["refreshMonitors", "listMonitors failed", (a: ReturnType<typeof setup>["app"]) => a.actions.refreshMonitors()],
    ["refreshSavedNodes", "listSavedNodes failed", (a: ReturnType<typeof setup>["app"]) => a.actions.refreshSavedNodes()],
    ["refreshConnections", "listConnections failed", (a: ReturnType<typeof setup>["app"]) => a.actions.refreshConnections()],
    ["refreshConnectionSettings", "getConnectionSettings failed", (a: ReturnType<typeof setup>["app"]) => a.actions.refreshConnectionSettings()],
    ["setConnectionSettings", "setConnectionSettings failed", (a: ReturnType<typeof setup>["app"]) =>
      a.actions.setConnectionSettings({ connect_timeout_secs: 20, request_timeout_secs: 60, session_timeout_secs: 60, connect_retries: 3, monitor_mode: "polling", poll_interval_ms: 1000 })],
    ["deleteMonitor", "deleteMonitor failed", (a: ReturnType<typeof setup>["app"]) => a.actions.deleteMonitor("m1")],
    ["removeSavedNode", "removeSavedNode failed", (a: ReturnType<typeof setup>["app"]) => a.actions.removeSavedNode("n1")],
    ["toggleMonitoring", "toggleMonitoring failed", (a: ReturnType<typeof setup>["app"]) => a.actions.toggleMonitoring("n1")],
    ["saveNode", "saveNode failed", (a: ReturnType<typeof setup>["app"]) => a.actions.saveNode({ node_id: "i=1", browse_name: "", display_name: "", data_type: "" })],
  ])("%s logs %j", async (_name, text, run) => {
    const { app, log } = setup({ state: { activeConnectionId: "c1", savedNodes: [saved("n1")] } });
    const before = app.store.getState();
    await run(app);
    expect(log).toHaveBeenCalledTimes(1);
    expect(log).toHaveBeenCalledWith(text, expect.stringContaining("not scripted"));
    expect(app.store.getState()).toBe(before);
  });

  it("deleteMonitor answers whether the core deleted the group, so a view keeps what a failed delete would lose", async () => {
    const ok = setup({ api: { deleteMonitor: () => null, listMonitors: () => [], listSavedNodes: () => [] } });
    expect(await ok.app.actions.deleteMonitor("m1")).toBe(true);
    const failed = setup({ api: { deleteMonitor: () => Promise.reject("database is locked") } });
    expect(await failed.app.actions.deleteMonitor("m1")).toBe(false);
    expect(failed.log).toHaveBeenCalledWith("deleteMonitor failed", "database is locked");
  });

  it("createMonitor logs and rejects to its caller", async () => {
    const { app, log } = setup({ api: { createMonitor: () => Promise.reject("UNIQUE constraint failed") } });
    await expect(app.actions.createMonitor("c1", "line 1")).rejects.toBe("UNIQUE constraint failed");
    expect(log).toHaveBeenCalledWith("createMonitor failed", "UNIQUE constraint failed");
  });
});

describe("startUpdate", () => {
  it("follows the progress events, and on failure ends the subscription and shows the error", async () => {
    let fail: (e: string) => void = () => {};
    const { app, api, unlisten, log, emitProgress } = setup({ api: { installUpdate: () => new Promise((_, reject) => (fail = reject)) } });
    const run = app.actions.startUpdate();
    expect(app.store.getState().updateProgress).toEqual({ phase: "downloading", percent: 0, error: null });
    await vi.waitFor(() => expect(api.installUpdate).toHaveBeenCalled());
    emitProgress({ phase: "downloading", percent: 40 });
    expect(app.store.getState().updateProgress).toEqual({ phase: "downloading", percent: 40, error: null });
    await app.actions.startUpdate(); // refused while downloading
    fail("download failed: 404");
    await run;
    expect(unlisten).toHaveBeenCalledTimes(1);
    expect(log).toHaveBeenCalledWith("installUpdate failed", "download failed: 404");
    expect(app.store.getState().updateProgress).toEqual({ phase: "error", percent: 0, error: "download failed: 404" });
  });
});

describe("plain actions", () => {
  it("store preferences under their keys", () => {
    const { app, storage, accents } = setup({ state: { monitors: [group("m1", "c1")] } });
    app.actions.setAccent("cyan");
    app.actions.setAutoBrowseOnConnect(true);
    app.actions.setActiveMonitor("m1");
    app.actions.setActiveMonitor("unknown");
    expect(Object.fromEntries(storage.data)).toEqual({ "vl.accent": "cyan", "vl.autoBrowse": "1", "vl.monitor.c1": "m1" });
    expect(accents).toEqual(["cyan"]);
    expect(app.store.getState()).toMatchObject({ accent: "cyan", autoBrowseOnConnect: true, activeMonitorId: "unknown" });
    app.actions.openSettings();
    expect(app.store.getState()).toMatchObject({ settingsOpen: true, settingsTab: "general" });
    app.actions.openSettings("about");
    app.actions.closeSettings();
    expect(app.store.getState()).toMatchObject({ settingsOpen: false, settingsTab: "about" });
  });
});

describe("calls whose failure the caller shows", () => {
  const after = (lists: readonly string[]) => Object.fromEntries(lists.map((l) => [l, () => []]));
  // Each action: its command, the lists read again after it (before it resolves), the other calls.
  it.each([
    ["reconnect", ["c1"], "reconnect", ["listConnections", "listSavedNodes"]],
    ["disconnect", ["c1"], "disconnect", ["listConnections"]],
    ["removeConnection", ["c1"], "removeConnection", ["listConnections", "listSavedNodes", "listMonitors"]],
    ["setConnectionPinned", ["c1", true], "setConnectionPinned", ["listConnections"]],
    ["setConnectionGroup", ["c1", "g"], "setConnectionGroup", ["listConnections"]],
    ["renameGroup", ["g", "h"], "renameGroup", ["listConnections"]],
    ["deleteGroup", ["g"], "deleteGroup", ["listConnections"]],
    ["createGroup", ["g"], "createGroup", []],
    ["writeValues", ["c1", []], "writeValues", []],
  ] as const)("%s calls %s and then reads %j", async (action, args, command, lists) => {
    const { app, api, log } = setup({ api: { [command]: () => ({ id: "c1" }), ...after(lists) } });
    await (app.actions[action] as (...a: unknown[]) => Promise<unknown>)(...args);
    expect(api[command]).toHaveBeenCalledWith(...args);
    for (const l of lists) expect(api[l]).toHaveBeenCalledTimes(1);
    for (const l of ["listConnections", "listSavedNodes", "listMonitors"].filter((l) => !lists.includes(l as never)))
      expect(api[l]).not.toHaveBeenCalled();
    expect(log).not.toHaveBeenCalled();
  });

  it("a failed reconnect is logged, rejects with the core's text and reloads nothing", async () => {
    const { app, api, log } = setup({ api: { reconnect: () => Promise.reject("BadTimeout: no answer") } });
    await expect(app.actions.reconnect("c1")).rejects.toBe("BadTimeout: no answer");
    expect(log).toHaveBeenCalledWith("reconnect failed", "BadTimeout: no answer");
    expect(api.listConnections).not.toHaveBeenCalled();
  });

  it("a failed group deletion rejects without a reload and without a log (the view shows it)", async () => {
    const { app, api, log } = setup({ api: { deleteGroup: () => Promise.reject("in use") } });
    await expect(app.actions.deleteGroup("g")).rejects.toBe("in use");
    expect(api.listConnections).not.toHaveBeenCalled();
    expect(log).not.toHaveBeenCalled();
  });
});
