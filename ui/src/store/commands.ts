// The store's actions whose failure the caller shows: each calls one command of the core (and,
// where the command changes a list, reloads that list before it resolves) and rejects with the
// command's error text. Views reach the core only through these and the store's other actions.
import type { Api } from "../api";
import type { ConnectParams, UpdateConnectionParams, WriteEntry } from "../types";

export interface Reloads {
  refreshConnections(): Promise<void>;
  refreshSavedNodes(): Promise<void>;
  refreshMonitors(): Promise<void>;
}

export function createCommands(api: Api, reload: Reloads, log: (text: string, error: unknown) => void) {
  /** Logs a failure with the action's text and rejects with it, for the caller to show or drop. */
  const logged = async <T>(text: string, body: () => Promise<T>): Promise<T> => {
    try {
      return await body();
    } catch (e) {
      log(text, e);
      throw e;
    }
  };

  return {
    // Connections. One path for every caller: after a (re)connect the saved nodes are read again
    // too, as a reconnect restores their monitoring.
    reconnect: (connId: string) =>
      logged("reconnect failed", async () => {
        const answer = await api.reconnect(connId);
        await Promise.all([reload.refreshConnections(), reload.refreshSavedNodes()]);
        return answer;
      }),
    disconnect: (connId: string) =>
      logged("disconnect failed", async () => {
        await api.disconnect(connId);
        await reload.refreshConnections();
      }),
    removeConnection: async (connId: string) => {
      await api.removeConnection(connId);
      await Promise.all([reload.refreshConnections(), reload.refreshSavedNodes(), reload.refreshMonitors()]);
    },
    setConnectionPinned: async (connId: string, pinned: boolean) => {
      await api.setConnectionPinned(connId, pinned);
      await reload.refreshConnections();
    },
    setConnectionGroup: async (connId: string, group: string) => {
      await api.setConnectionGroup(connId, group);
      await reload.refreshConnections();
    },
    /** Saves the connection dialog's request; the caller reloads when the dialog has closed. */
    connect: (params: ConnectParams) => api.connect(params),
    updateConnection: (params: UpdateConnectionParams) => api.updateConnection(params),

    // Groups live in the Servers view, which reloads them; a rename or deletion also changes the
    // group that connections name.
    listGroups: () => api.listGroups(),
    createGroup: (name: string) => api.createGroup(name),
    renameGroup: async (oldName: string, newName: string) => {
      await api.renameGroup(oldName, newName);
      await reload.refreshConnections();
    },
    deleteGroup: async (name: string) => {
      await api.deleteGroup(name);
      await reload.refreshConnections();
    },

    // Discovery, the address space and values: answers for the view that asked.
    scanNetwork: (port: number) => api.scanNetwork(port),
    findServers: (url: string) => api.findServers(url),
    getEndpoints: (url: string) => api.getEndpoints(url),
    browseNode: (connId: string, nodeId: string) => api.browseNode(connId, nodeId),
    readNode: (connId: string, nodeId: string) => api.readNode(connId, nodeId),
    decodeNodeValue: (connId: string, nodeId: string) => api.decodeNodeValue(connId, nodeId),
    readNodeValues: (connId: string, nodeIds: string[]) => api.readNodeValues(connId, nodeIds),
    writeValues: (connId: string, entries: WriteEntry[]) => api.writeValues(connId, entries),

    // The application itself.
    getAppInfo: () => api.getAppInfo(),
    openInBrowser: (url: string) => api.openInBrowser(url),
  };
}

export type Commands = ReturnType<typeof createCommands>;
