#include "commands/monitor/saved_nodes.h"

#include <fmt/format.h>
#include <sqlite3.h>

#include <optional>

#include "app/live_lookup.h"
#include "app/statements.h"
#include "app/trim.h"
#include "app/uuid.h"
#include "commands/monitor/subscription_monitoring.h"

namespace vellora::commands {

using app::Json;

namespace {

std::string already_exists(std::string_view name) {
  return fmt::format("a monitor named '{}' already exists for this connection", name);
}

Result<void> write_saved_node(app::DbMutex& db, const app::SavedNode& n) {
  auto guard = VL_TRY(db.lock());
  return guard->execute(app::sql::kSaveNode, n.id, n.connection_id, n.monitor_id, n.node_id,
                        n.browse_name, n.display_name, n.data_type, n.monitored);
}

// The group a new saved node goes into: the one asked for when it is the connection's, else the
// first of the connection's groups met.
std::optional<std::string> group_for(const app::AppState& state, const SaveNodeArgs& a) {
  if (!a.monitor_id.empty() &&
      state.monitors
          .read(a.monitor_id, [&](const app::Monitor& m) { return m.connection_id == a.conn_id; })
          .value_or(false))
    return a.monitor_id;
  std::optional<std::string> first;
  state.monitors.for_each([&](const std::string& id, const app::Monitor& m) {
    if (!first && m.connection_id == a.conn_id) first = id;
  });
  return first;
}

// A group enters the map only after its row is stored: a save that finds a group in the map may
// refer to it, and the row must then be there for the foreign key. (The database mutex is released
// before the map is touched: it is never held with another lock.)
Result<void> store_monitor(app::AppState& state, const app::Monitor& m) {
  VL_TRYV(insert_monitor_row(state.db, m.id, m.connection_id, m.name));
  state.monitors.insert(m.id, m);
  return {};
}

// The id of the connection's stored group of that name, if there is one.
Result<std::optional<std::string>> stored_group_id(app::DbMutex& db, const std::string& conn_id,
                                                   const std::string& name) {
  auto guard = VL_TRY(db.lock());
  auto st = VL_TRY(guard->prepare(app::sql::kFindMonitor));
  VL_TRYV(st.bind(1, conn_id));
  VL_TRYV(st.bind(2, name));
  if (!VL_TRY(st.step())) return std::optional<std::string>();
  return std::optional(VL_TRY(st.text(0)));
}

// The group of a save on a connection without groups: a new "default", or the one that a save
// running beside this one stored first (its map entry may not be there yet; its row is).
Result<std::string> default_group(app::AppState& state, const std::string& conn_id) {
  app::Monitor m;
  m.id = app::new_uuid_v4();
  m.connection_id = conn_id;
  m.name = "default";
  auto stored = store_monitor(state, m);
  if (stored) return m.id;
  auto other = stored_group_id(state.db, conn_id, m.name);
  if (other && *other) return **other;
  return std::move(stored).take_error();
}

}  // namespace

Result<void> insert_monitor_row(app::DbMutex& db, const std::string& id, const std::string& conn_id,
                                const std::string& name) {
  auto guard = VL_TRY(db.lock());
  auto done = guard->execute(app::sql::kInsertMonitor, id, conn_id, name);
  if (!done && (guard->extended_error_code() & 0xff) == SQLITE_CONSTRAINT)
    return Error{already_exists(name)};
  return done;
}

std::vector<std::string> monitored_node_ids(const app::AppState& state,
                                            const std::string& conn_id) {
  return state.saved_nodes.collect(
      [&](const std::string&, const app::SavedNode& n) -> std::optional<std::string> {
        if (n.monitored && n.connection_id == conn_id) return n.node_id;
        return std::nullopt;
      });
}

asio::awaitable<Result<Json>> create_monitor(std::shared_ptr<app::AppState> state,
                                             std::string conn_id, std::string name) {
  const std::string trimmed(app::trim_white_space(name));
  if (trimmed.empty()) co_return Error{"monitor name cannot be empty"};
  if (auto refused = app::refused_name("monitor", trimmed)) co_return Error{*refused};
  if (!state->connections.contains(conn_id)) co_return app::connection_not_found(conn_id);
  bool taken = false;
  state->monitors.for_each([&](const std::string&, const app::Monitor& m) {
    taken = taken || (m.connection_id == conn_id && m.name == trimmed);
  });
  if (taken) co_return Error{already_exists(trimmed)};

  app::Monitor monitor;
  monitor.id = app::new_uuid_v4();
  monitor.connection_id = conn_id;
  monitor.name = trimmed;
  if (auto row = store_monitor(*state, monitor); !row) co_return std::move(row).take_error();
  co_return app::to_json(monitor);
}

asio::awaitable<Result<Json>> delete_monitor(std::shared_ptr<app::AppState> state, std::string id) {
  const auto members = state->saved_nodes.collect(
      [&](const std::string&, const app::SavedNode& n) -> std::optional<app::SavedNode> {
        if (n.monitor_id == id) return n;
        return std::nullopt;
      });
  // Live items go first, whatever the mode: a poll task no longer sees the nodes once they are out
  // of the map, but a subscription would keep sending.
  for (const auto& n : members)
    if (n.monitored) co_await stop_node_monitoring(*state, n.connection_id, n.node_id);
  for (const auto& n : members) state->saved_nodes.remove(n.id);
  {
    auto db = state->db.lock();
    if (!db) co_return std::move(db).take_error();
    if (auto r = db.value()->execute(app::sql::kDeleteMonitorNodes, id); !r)
      co_return std::move(r).take_error();
    if (auto r = db.value()->execute(app::sql::kDeleteMonitor, id); !r)
      co_return std::move(r).take_error();
  }
  state->monitors.remove(id);
  co_return Json(nullptr);
}

asio::awaitable<Result<Json>> save_node(std::shared_ptr<app::AppState> state, SaveNodeArgs a) {
  if (auto existing = state->saved_nodes.find_by_node(a.conn_id, a.node_id))
    co_return app::to_json(*existing);
  // Its rows would be refused by the foreign key.
  if (!state->connections.contains(a.conn_id)) co_return app::connection_not_found(a.conn_id);

  auto group = group_for(*state, a);
  if (!group) {
    auto made = default_group(*state, a.conn_id);
    if (!made) co_return std::move(made).take_error();
    group = std::move(made).value();
  }

  app::SavedNode node;
  node.id = app::new_uuid_v4();
  node.connection_id = a.conn_id;
  node.monitor_id = *group;
  node.node_id = a.node_id;
  node.browse_name = a.browse_name;
  node.display_name = a.display_name;
  node.data_type = a.data_type;
  node.monitored = false;
  state->saved_nodes.insert(node.id, node);
  if (auto row = write_saved_node(state->db, node); !row) {
    state->saved_nodes.remove(node.id);
    // The group made for it is kept: its row is stored, and the next save finds it.
    co_return std::move(row).take_error();
  }
  co_return app::to_json(node);
}

asio::awaitable<Result<Json>> remove_saved_node(std::shared_ptr<app::AppState> state,
                                                std::string id) {
  auto node = state->saved_nodes.get(id);
  if (!node) co_return Json(nullptr);
  if (node->monitored) co_await stop_node_monitoring(*state, node->connection_id, node->node_id);
  auto removed = state->saved_nodes.remove(id);
  auto deleted = [&]() -> Result<void> {
    auto db = VL_TRY(state->db.lock());
    return db->execute(app::sql::kDeleteSavedNode, id);
  }();
  if (!deleted) {
    if (removed) state->saved_nodes.insert(id, std::move(*removed));
    co_return std::move(deleted).take_error();
  }
  co_return Json(nullptr);
}

}  // namespace vellora::commands
