// A scripted stand-in for the shell's bridge object, installed before the page's own script runs.
// It answers from a scenario, records every call and lets the test emit events. Runs in the page,
// so it must stay self-contained (it is serialised with Function.prototype.toString).
export function installScriptedBridge({ scenario, shell, bridgeGlobal }) {
  const calls = [];
  const listeners = new Map();
  const held = new Map();
  const violations = [];
  document.addEventListener("securitypolicyviolation", (e) => violations.push(`${e.violatedDirective} ${e.blockedURI}`));
  const state = structuredClone(scenario);
  const emit = (event, payload) => {
    for (const cb of [...(listeners.get(event) ?? [])]) cb(payload);
  };
  const find = (id) => state.connections.find((c) => c.id === id);
  state.groups ??= [];
  let made = 0;
  const answers = {
    get_app_info: () => state.appInfo,
    list_connections: () => state.connections,
    list_saved_nodes: () => [],
    list_monitors: () => [],
    list_groups: () => state.groups,
    create_group: ({ name }) => (state.groups = [...state.groups, name.trim()].sort(), null),
    delete_group: ({ name }) => {
      state.groups = state.groups.filter((g) => g !== name);
      for (const c of state.connections) if (c.group === name) c.group = "";
      return null;
    },
    rename_group: ({ oldName, newName }) => {
      state.groups = state.groups.map((g) => (g === oldName ? newName.trim() : g)).sort();
      for (const c of state.connections) if (c.group === oldName) c.group = newName.trim();
      return null;
    },
    set_connection_group: ({ connId, group }) => Object.assign(find(connId), { group: group.trim() }),
    set_connection_pinned: ({ connId, pinned }) => Object.assign(find(connId), { pinned }),
    remove_connection: ({ connId }) => ((state.connections = state.connections.filter((c) => c.id !== connId)), null),
    scan_network: ({ port }) => state.scan?.[port] ?? [],
    find_servers: ({ url }) => state.servers?.[url] ?? [],
    get_endpoints: ({ url }) => state.endpoints?.[url] ?? [],
    connect: (a) => {
      const c = {
        id: `new${++made}`, name: a.name, group: "", url: a.url, endpoint_url: a.endpointUrl, security_policy: a.securityPolicy,
        security_mode: "SignAndEncrypt", username: a.username, has_password: a.password !== "", status: "connected", connected: true, pinned: false,
      };
      state.connections.push(c);
      return c;
    },
    update_connection: (a) =>
      Object.assign(find(a.connId), { name: a.name, url: a.url, endpoint_url: a.endpointUrl, security_policy: a.securityPolicy, security_mode: a.securityMode, username: a.username }),
    set_connection_settings: ({ settings }) => (state.settings = settings),
    open_in_browser: () => null,
    // Pending until the test ends it: window.__scripted.state.install.reject(text).
    install_update: () => new Promise((resolve, reject) => (state.install = { resolve, reject })),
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
      return new Promise((resolve, reject) => {
        const answerNow = () => {
          // A test may script further commands (e2e/fakeServer.mjs) through `window.__scriptedAnswers`.
          const answer = window.__scriptedAnswers?.[cmd] ?? answers[cmd];
          if (!answer) return reject(`Command ${cmd} not found`);
          // A scripted failure: state.failures[cmd] holds the error text.
          const failure = state.failures?.[cmd];
          if (failure !== undefined) return reject(failure);
          try {
            Promise.resolve(answer(args ?? {})).then((v) => resolve(structuredClone(v)), (e) => reject(String(e)));
          } catch (e) {
            reject(String(e));
          }
        };
        // A held command answers only when the test releases it, so a state between call and answer
        // can be looked at however slowly the machine runs.
        if (state.hold?.[cmd]) (held.get(cmd) ?? held.set(cmd, []).get(cmd)).push(answerNow);
        else setTimeout(answerNow, delay);
      });
    },
    listen(event, callback) {
      calls.push({ cmd: "listen", args: { event } });
      if (!listeners.has(event)) listeners.set(event, new Set());
      listeners.get(event).add(callback);
      return Promise.resolve(() => listeners.get(event).delete(callback));
    },
  };
  const release = (cmd) => {
    state.hold[cmd] = false;
    for (const answerNow of held.get(cmd) ?? []) answerNow();
    held.delete(cmd);
  };
  window.__scripted = { calls, emit, state, violations, release, listenerCount: (event) => listeners.get(event)?.size ?? 0 };
}
