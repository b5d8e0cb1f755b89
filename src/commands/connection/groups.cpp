#include "commands/connection/groups.h"

#include <optional>

#include "app/live_lookup.h"
#include "app/statements.h"
#include "app/trim.h"
#include "json/writer.h"

namespace vellora::commands {

using app::Json;

namespace {

// Runs the statement that changes the group row and the one that moves its connections as one
// transaction: the table `groups` and the connections' group texts never disagree. `names` then
// changes the copy of the group names, still under the database lock.
template <class ChangeNames>
Result<void> change_group_rows(app::AppState& state, std::string_view group_sql,
                               std::string_view connections_sql, const std::string& old_name,
                               std::optional<std::string_view> new_name, ChangeNames names) {
  auto db = VL_TRY(state.db.lock());
  auto tx = VL_TRY(app::sqlite::Transaction::begin(*db));
  if (new_name) {
    VL_TRYV(db->execute(group_sql, old_name, *new_name));
    VL_TRYV(db->execute(connections_sql, old_name, *new_name));
  } else {
    VL_TRYV(db->execute(group_sql, old_name));
    VL_TRYV(db->execute(connections_sql, old_name));
  }
  VL_TRYV(tx.commit());
  names(db);
  return {};
}

// A group change may touch any connection: it runs when no command of any connection is under
// way, and none starts until it is done.
asio::awaitable<std::vector<app::ConnectionHold>> hold_every_connection(app::AppState& state) {
  co_return co_await hold_commands(
      state, state.connections.collect_keys(
                 [](const std::string&, const app::ConnectionEntry&) { return true; }));
}

void move_connections(app::AppState& state, const std::string& from, const std::string& to) {
  state.connections.for_each_mut([&](const std::string&, app::ConnectionEntry& e) {
    if (e.stored.group == from) e.stored.group = to;
  });
}

// Writes the entry under its shard lock and answers its ConnectionInfo.
template <class Change>
Result<Json> change_entry(app::AppState& state, const std::string& conn_id, Change change) {
  auto info = state.connections.update(conn_id, [&](app::ConnectionEntry& e) {
    change(e);
    return app::ConnectionInfo::from(e);
  });
  if (!info) return app::connection_not_found(conn_id);
  return app::to_json(*info);
}

// One connection's group or pin: the row first, then the entry, serialised with the other
// connection commands of that connection.
struct EntryChange {
  std::optional<std::string> group;
  std::optional<bool> pinned;
};

asio::awaitable<Result<Json>> write_then_change(app::AppState& state, std::string conn_id,
                                                std::string_view sql, EntryChange change) {
  auto serial = co_await hold_commands(state, conn_id);
  {
    auto db = state.db.lock();
    if (!db) co_return std::move(db).take_error();
    auto written = change.group ? db.value()->execute(sql, conn_id, *change.group)
                                : db.value()->execute(sql, conn_id, *change.pinned ? 1 : 0);
    if (!written) co_return std::move(written).take_error();
  }
  co_return change_entry(state, conn_id, [&](app::ConnectionEntry& e) {
    if (change.group) e.stored.group = *change.group;
    if (change.pinned) e.stored.pinned = *change.pinned;
  });
}

// A group name is shown wherever its connections are listed.
std::optional<Error> refused_group_name(std::string_view name) {
  if (auto refused = app::refused_name("group", name)) return Error{std::move(*refused)};
  return std::nullopt;
}

}  // namespace

// From the copy once the table has been read; the first listing reads it. A broken database lock
// still fails the listing, as a read of the table would.
Result<Json> list_groups(app::AppState& state) {
  if (state.db.is_poisoned()) return Error{app::kPoisonedLockText};
  if (auto names = state.groups.get()) return json::text_value(names->json);
  auto db = VL_TRY(state.db.lock());
  std::vector<std::string> names;
  {
    auto st = VL_TRY(db->prepare(app::sql::kListGroups));
    while (VL_TRY(st.step())) names.push_back(VL_TRY(st.text(0)));
  }
  state.groups.fill(db, std::move(names));
  return json::text_value(state.groups.get()->json);
}

Result<Json> create_group(app::AppState& state, std::string_view name) {
  auto trimmed = app::trim_white_space(name);
  if (trimmed.empty()) return Error{kEmptyGroupNameText};
  if (auto refused = refused_group_name(trimmed)) return *refused;
  auto db = VL_TRY(state.db.lock());
  VL_TRYV(db->execute(app::sql::kCreateGroup, trimmed));
  state.groups.add(db, std::string(trimmed));
  return Json(nullptr);
}

asio::awaitable<Result<Json>> rename_group(app::AppState& state, std::string old_name,
                                           std::string new_name) {
  std::string trimmed(app::trim_white_space(new_name));
  if (trimmed.empty()) co_return Error{kEmptyGroupNameText};
  if (auto refused = refused_group_name(trimmed)) co_return *refused;
  auto serial = co_await hold_every_connection(state);
  if (auto changed = change_group_rows(
          state, app::sql::kRenameGroup, app::sql::kMoveGroupConnections, old_name, trimmed,
          [&](const app::DbMutex::Guard& db) { state.groups.rename(db, old_name, trimmed); });
      !changed)
    co_return std::move(changed).take_error();
  move_connections(state, old_name, trimmed);
  co_return Json(nullptr);
}

asio::awaitable<Result<Json>> delete_group(app::AppState& state, std::string name) {
  auto serial = co_await hold_every_connection(state);
  if (auto changed = change_group_rows(
          state, app::sql::kDeleteGroup, app::sql::kUngroupConnections, name, std::nullopt,
          [&](const app::DbMutex::Guard& db) { state.groups.remove(db, name); });
      !changed)
    co_return std::move(changed).take_error();
  move_connections(state, name, "");
  co_return Json(nullptr);
}

asio::awaitable<Result<Json>> set_connection_group(app::AppState& state, std::string conn_id,
                                                   std::string group) {
  EntryChange change{std::string(app::trim_white_space(group)), std::nullopt};
  if (auto refused = refused_group_name(*change.group)) co_return *refused;
  co_return co_await write_then_change(state, std::move(conn_id), app::sql::kSetConnectionGroup,
                                       std::move(change));
}

asio::awaitable<Result<Json>> set_connection_pinned(app::AppState& state, std::string conn_id,
                                                    bool pinned) {
  EntryChange change{std::nullopt, pinned};
  co_return co_await write_then_change(state, std::move(conn_id), app::sql::kSetConnectionPinned,
                                       std::move(change));
}

}  // namespace vellora::commands
