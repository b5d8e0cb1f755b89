// The application store: the page's shared state and the actions that change it. Every list is
// replaced whole by the next answer of its command; asynchronous actions catch their own failures.
import type { Api } from "../api";
import type { Unlisten } from "../bridge";
import type { Json } from "../json";
import { DEFAULT_ACCENT, isAccentId } from "../accent";
import { errorText } from "../format";
import { KEYS, type KeyValueStore } from "../storage";
import type { ConnectionInfo, ConnectionSettings, DataChangeEvent, Monitor, SavedNode, UpdateInfo, UpdateProgressEvent } from "../types";
import { createBrowseMemory } from "./browseMemory";
import { createCommands } from "./commands";
import { LiveValues, type LiveView } from "./liveValues";
import { createStore } from "./store";

export type ViewId = "servers" | "browser" | "monitors";
export type SettingsTab = "general" | "about" | "updates";

export interface UpdateProgress {
  phase: "idle" | "downloading" | "installing" | "error";
  percent: number;
  error: string | null;
}

export interface AppState {
  view: ViewId;
  connections: ConnectionInfo[];
  activeConnectionId: string | null;
  selectedNodeId: string | null;
  savedNodes: SavedNode[];
  monitors: Monitor[];
  activeMonitorId: string | null;
  /** Keyed by `liveKey(connection id, node id)`. The three views of the live values change in place
   *  with each delivery (the store still announces the change): read them by key, never by identity. */
  monitoredValues: LiveView<Json>;
  changeTimes: LiveView<number>;
  /** The status of each live value that did not arrive "Good", by the same key. */
  liveStatuses: LiveView<string>;
  autoBrowseOnConnect: boolean;
  accent: string;
  connectionSettings: ConnectionSettings | null;
  updateCheck: UpdateInfo | null;
  updateChecking: boolean;
  updateProgress: UpdateProgress;
  settingsOpen: boolean;
  settingsTab: SettingsTab;
}

export { liveKey, normaliseNodeId } from "./liveValues";

export interface NodeToSave {
  node_id: string;
  browse_name: string;
  display_name: string;
  data_type: string;
}

export interface AppDeps {
  api: Api;
  storage: KeyValueStore;
  onUpdateProgress: (callback: (event: UpdateProgressEvent) => void) => Promise<Unlisten>;
  applyAccent: (id: string) => void;
  log?: (text: string, error: unknown) => void;
  now?: () => number;
}

/** The stored accent when it is one of the palette's ids, else the default. */
export function storedAccent(storage: KeyValueStore): string {
  const id = storage.get(KEYS.accent);
  return isAccentId(id) ? id : DEFAULT_ACCENT;
}

const sameJson = (a: unknown, b: unknown) => JSON.stringify(a) === JSON.stringify(b);

export function initialAppState(storage: KeyValueStore, live: LiveValues): AppState {
  return {
    view: "servers",
    connections: [],
    activeConnectionId: null,
    selectedNodeId: null,
    savedNodes: [],
    monitors: [],
    activeMonitorId: null,
    monitoredValues: live.values,
    changeTimes: live.times,
    liveStatuses: live.statuses,
    autoBrowseOnConnect: storage.get(KEYS.autoBrowse) === "1",
    accent: storedAccent(storage),
    connectionSettings: null,
    updateCheck: null,
    updateChecking: false,
    updateProgress: { phase: "idle", percent: 0, error: null },
    settingsOpen: false,
    settingsTab: "general",
  };
}

export function createApp(deps: AppDeps) {
  const { api, storage } = deps;
  const log = deps.log ?? ((text: string, error: unknown) => console.error(text, error));
  const now = deps.now ?? Date.now;
  // The live values change in place: copying thousands of entries ten times a second cost more than
  // the values drawn.
  const live = new LiveValues();
  const store = createStore<AppState>(initialAppState(storage, live));
  const browseMemory = createBrowseMemory();
  const get = store.getState;
  const set = store.setState;

  /** Runs an action's calls; a failure is logged with the action's text and the state stays. */
  const guarded = async (text: string, body: () => Promise<void>) => {
    try {
      await body();
    } catch (e) {
      log(text, e);
    }
  };

  const refreshMonitors = () =>
    guarded("listMonitors failed", async () => {
      const monitors = await api.listMonitors();
      const { activeMonitorId, activeConnectionId } = get();
      const own = monitors.filter((m) => m.connection_id === activeConnectionId);
      let chosen = activeMonitorId;
      if (activeMonitorId !== null && !monitors.some((m) => m.id === activeMonitorId)) {
        chosen = own[0]?.id ?? null;
      } else if (activeMonitorId === null && activeConnectionId !== null) {
        const stored = storage.get(KEYS.monitor(activeConnectionId)) ?? "";
        chosen = (own.find((m) => m.id === stored) ?? own[0])?.id ?? null;
      }
      set({ monitors, activeMonitorId: chosen });
    });

  const refreshSavedNodes = () =>
    guarded("listSavedNodes failed", async () => {
      set({ savedNodes: await api.listSavedNodes() });
    });

  const setActiveMonitor = (id: string | null) => {
    set({ activeMonitorId: id });
    const group = get().monitors.find((m) => m.id === id);
    if (group && id !== null) storage.set(KEYS.monitor(group.connection_id), id);
  };

  /** Live values of one delivery, one store change for the whole batch. */
  const applyDataChanges = (events: DataChangeEvent[]) => {
    if (events.length === 0) return;
    const at = now();
    for (const e of events) live.put(e, at);
    set({});
  };

  /** Live values as they come from the shell: each text the JSON array of one delivery's payloads,
   *  in order. One store change for all. */
  const applyDataTexts = (texts: string[]) => {
    const at = now();
    let any = false;
    for (const text of texts) any = live.receiveText(text, at) || any;
    if (any) set({});
  };

  const actions = {
    setView: (view: ViewId) => set({ view }),
    openSettings: (tab: SettingsTab = "general") => set({ settingsOpen: true, settingsTab: tab }),
    closeSettings: () => set({ settingsOpen: false }),

    setAutoBrowseOnConnect(flag: boolean) {
      storage.set(KEYS.autoBrowse, flag ? "1" : "0");
      set({ autoBrowseOnConnect: flag });
    },

    refreshMonitors,
    setActiveMonitor,

    async createMonitor(connectionId: string, name: string): Promise<Monitor> {
      try {
        const created = await api.createMonitor({ connId: connectionId, name });
        await refreshMonitors();
        setActiveMonitor(created.id);
        return created;
      } catch (e) {
        log("createMonitor failed", e);
        throw e;
      }
    },

    /** Resolves to whether the core deleted the group (a failure is only logged). */
    async deleteMonitor(id: string): Promise<boolean> {
      let deleted = false;
      await guarded("deleteMonitor failed", async () => {
        await api.deleteMonitor(id);
        deleted = true;
        await Promise.all([refreshMonitors(), refreshSavedNodes()]);
      });
      return deleted;
    },

    setAccent(id: string) {
      storage.set(KEYS.accent, id);
      set({ accent: id });
      deps.applyAccent(id);
    },

    refreshConnectionSettings: () =>
      guarded("getConnectionSettings failed", async () => {
        set({ connectionSettings: await api.getConnectionSettings() });
      }),

    setConnectionSettings: (settings: ConnectionSettings) =>
      guarded("setConnectionSettings failed", async () => {
        set({ connectionSettings: await api.setConnectionSettings(settings) });
      }),

    async checkUpdates() {
      if (get().updateChecking) return;
      set({ updateChecking: true });
      try {
        set({ updateCheck: await api.checkForUpdates(), updateChecking: false });
      } catch (e) {
        log("checkForUpdates failed", e);
        const offline: UpdateInfo = {
          current_version: get().updateCheck?.current_version ?? "0.0.0",
          latest_version: null,
          has_update: false,
          status: "offline",
          notes: null,
          published_at: null,
          release_url: null,
          assets: [],
          error: errorText(e),
        };
        set({ updateCheck: offline, updateChecking: false });
      }
    },

    async startUpdate() {
      const { phase } = get().updateProgress;
      if (phase === "downloading" || phase === "installing") return;
      set({ updateProgress: { phase: "downloading", percent: 0, error: null } });
      let unlisten: Unlisten | null = null;
      try {
        unlisten = await deps.onUpdateProgress((p) => set({ updateProgress: { phase: p.phase, percent: p.percent, error: null } }));
        // A successful installation ends the process, so the subscription is never ended on this road.
        await api.installUpdate();
      } catch (e) {
        unlisten?.();
        log("installUpdate failed", e);
        set({ updateProgress: { phase: "error", percent: 0, error: errorText(e) } });
      }
    },

    refreshConnections: () =>
      guarded("listConnections failed", async () => {
        const answer = await api.listConnections();
        const { activeConnectionId, connections: held } = get();
        // The list is read every few seconds while a connection is open: an unchanged answer keeps
        // the held list, so nothing that reads it redraws.
        const connections = sameJson(answer, held) ? held : answer;
        if (activeConnectionId !== null && !connections.some((c) => c.id === activeConnectionId)) {
          set({ connections, activeConnectionId: null, selectedNodeId: null, activeMonitorId: null });
        } else if (connections !== held) {
          set({ connections });
        }
      }),

    setActiveConnection(id: string | null) {
      const s = get();
      if (id !== s.activeConnectionId && s.activeConnectionId !== null) {
        browseMemory.update(s.activeConnectionId, { selectedNodeId: s.selectedNodeId });
      }
      let activeMonitorId: string | null = null;
      let selectedNodeId: string | null = null;
      if (id !== null) {
        const stored = storage.get(KEYS.monitor(id));
        const own = s.monitors.filter((m) => m.connection_id === id);
        activeMonitorId = (own.find((m) => m.id === stored) ?? own[0])?.id ?? null;
        selectedNodeId = browseMemory.get(id)?.selectedNodeId ?? null;
      }
      const view = s.view === "servers" ? "browser" : s.view;
      set({ activeConnectionId: id, selectedNodeId, view, activeMonitorId });
    },

    selectNode(nodeId: string | null) {
      const { activeConnectionId } = get();
      if (activeConnectionId !== null) browseMemory.update(activeConnectionId, { selectedNodeId: nodeId });
      set({ selectedNodeId: nodeId });
    },

    refreshSavedNodes,

    saveNode: (node: NodeToSave, monitorId?: string | null) =>
      guarded("saveNode failed", async () => {
        const { activeConnectionId, activeMonitorId } = get();
        if (activeConnectionId === null) return;
        const saved = await api.saveNode({
          connId: activeConnectionId,
          monitorId: monitorId || activeMonitorId || "",
          nodeId: node.node_id,
          browseName: node.browse_name,
          displayName: node.display_name,
          dataType: node.data_type,
        });
        await Promise.all([refreshSavedNodes(), refreshMonitors()]);
        const active = get().activeMonitorId;
        if (saved.monitor_id !== "" && saved.monitor_id !== active && active === null) setActiveMonitor(saved.monitor_id);
      }),

    removeSavedNode: (id: string) =>
      guarded("removeSavedNode failed", async () => {
        await api.removeSavedNode(id);
        await refreshSavedNodes();
      }),

    toggleMonitoring: (id: string) =>
      guarded("toggleMonitoring failed", async () => {
        const node = get().savedNodes.find((n) => n.id === id);
        if (!node) return;
        await (node.monitored ? api.stopMonitoring(id) : api.startMonitoring(id));
        await refreshSavedNodes();
      }),

    setAllMonitoring: (ids: string[], on: boolean) =>
      guarded("setAllMonitoring failed", async () => {
        // One call at a time; the first failure ends the loop and no reload follows.
        for (const id of ids) await (on ? api.startMonitoring(id) : api.stopMonitoring(id));
        await refreshSavedNodes();
      }),

    applyDataChange: (event: DataChangeEvent) => applyDataChanges([event]),
    applyDataChanges,
    applyDataTexts,
  };
  // The calls whose failures their callers show; those that change a list reload it first.
  const allActions = { ...actions, ...createCommands(api, actions, log) };

  /** The member of `connections` whose id is `activeConnectionId`, or null. */
  const activeConnection = (s: AppState): ConnectionInfo | null =>
    s.activeConnectionId === null ? null : (s.connections.find((c) => c.id === s.activeConnectionId) ?? null);

  return { store, actions: allActions, browseMemory, activeConnection };
}

export type App = ReturnType<typeof createApp>;
export type AppActions = App["actions"];
