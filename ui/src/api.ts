// The backend API table: one wrapper per command of the core. Views call the core only through it;
// it adds nothing to the answers and rejects with the command's error text.
import { invoke as bridgeInvoke, listen, listenAll, type Unlisten } from "./bridge";
import type { Json } from "./json";
import { saysNotConnected } from "./store/connectionWatch";
import type {
  AppInfo,
  BrowseItem,
  ConnectParams,
  ConnectionInfo,
  ConnectionSettings,
  CreateMonitorParams,
  DecodedValue,
  EndpointInfo,
  Monitor,
  NodeDetails,
  NodeValueItem,
  SaveNodeParams,
  SavedNode,
  ServerInfo,
  UpdateConnectionParams,
  UpdateInfo,
  UpdateProgressEvent,
  WriteEntry,
  WriteResultItem,
} from "./types";

const notConnectedListeners = new Set<() => void>();

/** Calls `callback` whenever a command answers that its connection is not connected; returns the
 *  function that stops it. */
export function onNotConnectedAnswer(callback: () => void): () => void {
  notConnectedListeners.add(callback);
  return () => notConnectedListeners.delete(callback);
}

async function invoke<T = Json>(cmd: string, args?: object): Promise<T> {
  try {
    return await bridgeInvoke<T>(cmd, args);
  } catch (e) {
    if (typeof e === "string" && saysNotConnected(e)) for (const callback of notConnectedListeners) callback();
    throw e;
  }
}

export const api = {
  getAppInfo: () => invoke<AppInfo>("get_app_info"),
  checkForUpdates: () => invoke<UpdateInfo>("check_for_updates"),
  openInBrowser: (url: string) => invoke<null>("open_in_browser", { url }),
  installUpdate: () => invoke<null>("install_update"),
  findServers: (url: string) => invoke<ServerInfo[]>("find_servers", { url }),
  getEndpoints: (url: string) => invoke<EndpointInfo[]>("get_endpoints", { url }),
  scanNetwork: (port: number) => invoke<string[]>("scan_network", { port }),
  connect: (params: ConnectParams) => invoke<ConnectionInfo>("connect", params),
  reconnect: (connId: string) => invoke<ConnectionInfo>("reconnect", { connId }),
  disconnect: (connId: string) => invoke<null>("disconnect", { connId }),
  listConnections: () => invoke<ConnectionInfo[]>("list_connections"),
  updateConnection: (params: UpdateConnectionParams) => invoke<ConnectionInfo>("update_connection", params),
  removeConnection: (connId: string) => invoke<null>("remove_connection", { connId }),
  listGroups: () => invoke<string[]>("list_groups"),
  createGroup: (name: string) => invoke<null>("create_group", { name }),
  deleteGroup: (name: string) => invoke<null>("delete_group", { name }),
  renameGroup: (oldName: string, newName: string) => invoke<null>("rename_group", { oldName, newName }),
  setConnectionGroup: (connId: string, group: string) => invoke<ConnectionInfo>("set_connection_group", { connId, group }),
  setConnectionPinned: (connId: string, pinned: boolean) =>
    invoke<ConnectionInfo>("set_connection_pinned", { connId, pinned }),
  getConnectionSettings: () => invoke<ConnectionSettings>("get_connection_settings"),
  setConnectionSettings: (settings: ConnectionSettings) =>
    invoke<ConnectionSettings>("set_connection_settings", { settings }),
  browseNode: (connId: string, nodeId: string) => invoke<BrowseItem[]>("browse_node", { connId, nodeId }),
  readNode: (connId: string, nodeId: string) => invoke<NodeDetails>("read_node", { connId, nodeId }),
  decodeNodeValue: (connId: string, nodeId: string) => invoke<DecodedValue>("decode_node_value", { connId, nodeId }),
  saveNode: (params: SaveNodeParams) => invoke<SavedNode>("save_node", params),
  listSavedNodes: () => invoke<SavedNode[]>("list_saved_nodes"),
  removeSavedNode: (id: string) => invoke<null>("remove_saved_node", { id }),
  startMonitoring: (id: string) => invoke<SavedNode>("start_monitoring", { id }),
  stopMonitoring: (id: string) => invoke<SavedNode>("stop_monitoring", { id }),
  listMonitors: () => invoke<Monitor[]>("list_monitors"),
  createMonitor: (params: CreateMonitorParams) => invoke<Monitor>("create_monitor", params),
  deleteMonitor: (id: string) => invoke<null>("delete_monitor", { id }),
  writeValues: (connId: string, entries: WriteEntry[]) => invoke<WriteResultItem[]>("write_values", { connId, entries }),
  readNodeValues: (connId: string, nodeIds: string[]) =>
    invoke<NodeValueItem[]>("read_node_values", { connId, nodeIds }),
};

export type Api = typeof api;

/** Hands the "data-change" payloads (`DataChangeEvent`) of each delivery to the callback as the
 *  JSON text of their array (`listenAll`); resolves, once confirmed, to the ending function. */
export const onDataChanges = (callback: (payloadsJson: string) => void): Promise<Unlisten> => listenAll("data-change", callback);

/** Hands each "update-progress" payload to the callback; resolves, once confirmed, to the ending function. */
export const onUpdateProgress = (callback: (event: UpdateProgressEvent) => void): Promise<Unlisten> =>
  listen<UpdateProgressEvent>("update-progress", callback);
