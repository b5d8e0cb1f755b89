// A small scripted address space with monitor groups for the Browser and Monitors views, installed
// beside the scripted bridge (which asks `window.__scriptedAnswers` first). Runs in the page, so it
// must stay self-contained (it is serialised with Function.prototype.toString).
export function installFakeServer({ bigChildren = 2000, liveRows = 0 } = {}) {
  const item = (node_id, name, node_class, extra = {}) => ({
    node_id, browse_name: name, display_name: name, node_class, type_definition: "", reference_type: "HasComponent", is_forward: true, ...extra,
  });
  const variable = (id, name, data_type, value) => ({ item: item(id, name, "Variable"), data_type, value });
  const vars = [
    variable("ns=2;s=Boiler.Temperature", "Temperature", "Double", 71.5),
    variable("ns=2;s=Boiler.Setpoint", "Setpoint", "Int64", 9223372036854775807n),
    variable("ns=2;s=Boiler.Name", "Name", "String", "<b>boiler</b> one"),
    variable("ns=2;s=Boiler.Raw", "Raw", "ByteString", "AAAA"),
    variable("ns=2;s=Boiler.Enabled", "Enabled", "Boolean", true),
    variable("ns=2;s=Boiler.History", "History", "Double", [1, 2, 3]),
    variable("ns=2;s=Boiler.Long", "Long", "String", "x".repeat(3000)),
  ];
  const byId = new Map(vars.map((v) => [v.item.node_id, v]));
  const tree = {
    "ns=0;i=85": [
      item("ns=2;s=Boiler", "Boiler", "Object"),
      item("ns=2;s=Big", "Big", "Object"),
      item("ns=2;s=Points", "Points", "Variable"),
      item("ns=2;s=a/b", "Slash/Node", "Object"),
      item("ns=2;s=Broken", "Broken", "Object"),
    ],
    "ns=0;i=86": [item("i=88", "ObjectTypes", "Object"), item("i=90", "DataTypes", "Object")],
    "ns=2;s=Boiler": vars.map((v) => v.item),
    "ns=2;s=Big": Array.from({ length: bigChildren }, (_, i) => item(`ns=2;s=Big.${i}`, `Tag ${String(i).padStart(4, "0")}`, "Variable")),
    "ns=2;s=a/b": [item("ns=2;s=a/b/c", "Inner", "Object")],
    "i=88": [item("i=58", "BaseObjectType", "ObjectType")],
  };
  const points = {
    element_type: "Point",
    is_array: true,
    elements: [0, 1, 2].map((index) => ({
      index,
      fields: [
        { name: "X", data_type: "Double", value: index * 1.5 },
        { name: "Y", data_type: "Double", value: -index },
        { name: "Label", data_type: "String", value: `p${index}` },
      ],
    })),
  };
  const state = { monitors: [], saved: [], next: 1, writes: [], failDelete: false, readStatus: {} };
  // A group of monitored rows on connection c2, for the benchmark of many live rows.
  if (liveRows > 0) {
    state.monitors.push({ id: "m0", connection_id: "c2", name: "bench" });
    for (let i = 0; i < liveRows; i++) {
      state.saved.push({
        id: `b${i}`, connection_id: "c2", monitor_id: "m0", node_id: `ns=2;s=Big.${i}`, browse_name: `Tag ${i}`,
        display_name: `Tag ${i}`, data_type: "Double", monitored: true,
      });
    }
  }
  const bigValue = (id) => (id.startsWith("ns=2;s=Big.") ? { data_type: "Double", value: Number(id.slice(11)) } : null);
  const answers = {
    browse_node: ({ nodeId }) => {
      if (nodeId === "ns=2;s=Broken") throw "BadNodeIdUnknown: no such node";
      return tree[nodeId] ?? [];
    },
    decode_node_value: ({ nodeId }) => {
      if (nodeId === "ns=2;s=Points") return points;
      throw "BadTypeMismatch: not a structure";
    },
    read_node: ({ nodeId }) => {
      const v = byId.get(nodeId) ?? (bigValue(nodeId) && { item: item(nodeId, nodeId.slice(7), "Variable"), ...bigValue(nodeId) });
      if (!v) throw `BadNodeIdUnknown: ${nodeId}`;
      return {
        node_id: nodeId, browse_name: v.item.browse_name, display_name: v.item.display_name, node_class: "Variable", data_type: v.data_type,
        value: v.value, value_status: nodeId === "ns=2;s=Boiler.Enabled" ? "Uncertain" : "Good",
        attributes: [
          { name: "NodeClass", value: "Variable" },
          { name: "AccessLevel", value: 3 },
          { name: "Description", value: "a <i>node</i>" },
        ],
      };
    },
    read_node_values: ({ nodeIds }) =>
      nodeIds.map((id) => ({ node_id: id, value: byId.get(id)?.value ?? null, status: state.readStatus[id] ?? "Good" })),
    write_values: ({ entries }) => {
      state.writes.push(entries);
      return entries.map((e) => ({ node_id: e.node_id, status: e.value === 999 ? "BadOutOfRange" : "Good" }));
    },
    list_monitors: () => state.monitors,
    list_saved_nodes: () => state.saved,
    create_monitor: ({ connId, name }) => {
      if (state.monitors.some((m) => m.connection_id === connId && m.name === name.trim())) throw `monitor group '${name.trim()}' already exists`;
      const m = { id: `m${state.next++}`, connection_id: connId, name: name.trim() };
      state.monitors.push(m);
      return m;
    },
    delete_monitor: ({ id }) => {
      if (state.failDelete) throw "database is locked";
      state.monitors = state.monitors.filter((m) => m.id !== id);
      state.saved = state.saved.filter((n) => n.monitor_id !== id);
      return null;
    },
    save_node: ({ connId, monitorId, nodeId, browseName, displayName, dataType }) => {
      let group = monitorId || state.monitors.find((m) => m.connection_id === connId)?.id;
      if (!group) {
        group = `m${state.next++}`;
        state.monitors.push({ id: group, connection_id: connId, name: "default" });
      }
      const n = {
        id: `n${state.next++}`, connection_id: connId, monitor_id: group, node_id: nodeId, browse_name: browseName,
        display_name: displayName, data_type: dataType, monitored: false,
      };
      state.saved.push(n);
      return n;
    },
    remove_saved_node: ({ id }) => ((state.saved = state.saved.filter((n) => n.id !== id)), null),
    start_monitoring: ({ id }) => Object.assign(state.saved.find((n) => n.id === id), { monitored: true }),
    stop_monitoring: ({ id }) => Object.assign(state.saved.find((n) => n.id === id), { monitored: false }),
  };
  window.__scriptedAnswers = answers;
  window.__fake = state;
}
