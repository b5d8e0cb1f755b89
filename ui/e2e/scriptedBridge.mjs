// A scripted stand-in for the shell's bridge object, installed before the page's own script runs.
// It answers from a scenario, records every call and lets the test emit events. Runs in the page,
// so it must stay self-contained (it is serialised with Function.prototype.toString).
export function installScriptedBridge({ scenario, shell, bridgeGlobal }) {
  const calls = [];
  const listeners = new Map();
  const violations = [];
  document.addEventListener("securitypolicyviolation", (e) => violations.push(`${e.violatedDirective} ${e.blockedURI}`));
  const state = structuredClone(scenario);
  const emit = (event, payload) => {
    for (const cb of [...(listeners.get(event) ?? [])]) cb(payload);
  };
  const find = (id) => state.connections.find((c) => c.id === id);
  const answers = {
    get_app_info: () => state.appInfo,
    list_connections: () => state.connections,
    list_saved_nodes: () => [],
    list_monitors: () => [],
    list_groups: () => [],
    get_connection_settings: () => state.settings,
    check_for_updates: () => state.updateCheck,
    reconnect: ({ connId }) => Object.assign(find(connId), { connected: true, status: "connected" }),
    disconnect: ({ connId }) => (Object.assign(find(connId), { connected: false, status: "disconnected" }), null),
    [shell.isMaximized]: () => state.maximized,
    [shell.toggleMaximize]: () => {
      state.maximized = !state.maximized;
      setTimeout(() => emit(shell.resizedEvent, null), 20);
      return null;
    },
    [shell.minimize]: () => null,
    [shell.close]: () => null,
    [shell.setZoom]: () => null,
  };
  window[bridgeGlobal] = {
    invoke(cmd, args) {
      calls.push({ cmd, args: structuredClone(args) });
      const delay = state.delays[cmd] ?? 5;
      return new Promise((resolve, reject) =>
        setTimeout(() => {
          // A test may script further commands (e2e/fakeServer.mjs) through `window.__scriptedAnswers`.
          const answer = window.__scriptedAnswers?.[cmd] ?? answers[cmd];
          if (!answer) return reject(`Command ${cmd} not found`);
          try {
            resolve(structuredClone(answer(args ?? {})));
          } catch (e) {
            reject(String(e));
          }
        }, delay),
      );
    },
    listen(event, callback) {
      calls.push({ cmd: "listen", args: { event } });
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(callback);
      return Promise.resolve(() => listeners.get(event).delete(callback));
    },
  };
  window.__scripted = { calls, emit, state, violations, listenerCount: (event) => listeners.get(event)?.size ?? 0 };
}
