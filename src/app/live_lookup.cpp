/*
 * Turns connection ids into live connections through state.connections.read, which runs a callback
 * on the entry and yields nothing for an unknown id. The lock helpers copy the live pointer out
 * first and await the lock afterwards, outside the read, so no shard lock is held across a wait.
 * An unknown id becomes an empty hold, not an error.
 */
#include "app/live_lookup.h"

#include <fmt/format.h>

#include <algorithm>

#include "app/state.h"

namespace vellora::app {

Error connection_not_found(const std::string& conn_id) {
  return Error{fmt::format("connection '{}' not found", conn_id)};
}

// value_or(nullptr) maps an unknown id to an empty pointer, which the callers treat as unknown.
std::shared_ptr<LiveConnection> live_connection(const AppState& state, const std::string& conn_id) {
  return state.connections.read(conn_id, [](const ConnectionEntry& e) { return e.live; })
      .value_or(nullptr);
}

asio::awaitable<ConnectionHold> hold_commands(const AppState& state, const std::string& conn_id) {
  auto live = live_connection(state, conn_id);
  if (!live) co_return ConnectionHold{};
  co_return co_await live->hold_commands();
}

// Sorting and dropping duplicates give every caller the same order and keep one connection's lock
// from being awaited twice; e.g. {"b", "a", "b"} becomes {"a", "b"}. Unknown ids leave empty holds
// in the result.
asio::awaitable<std::vector<ConnectionHold>> hold_commands(const AppState& state,
                                                           std::vector<std::string> conn_ids) {
  std::sort(conn_ids.begin(), conn_ids.end());
  conn_ids.erase(std::unique(conn_ids.begin(), conn_ids.end()), conn_ids.end());
  std::vector<ConnectionHold> holds;
  holds.reserve(conn_ids.size());
  for (const auto& id : conn_ids) holds.push_back(co_await hold_commands(state, id));
  co_return holds;
}

asio::awaitable<ConnectionHold> hold_entry(const AppState& state, const std::string& conn_id) {
  auto live = live_connection(state, conn_id);
  if (!live) co_return ConnectionHold{};
  co_return co_await live->hold_entry();
}

// The flag is checked first: a connection whose transport is down keeps its session but still
// answers "not connected".
Result<std::shared_ptr<opcua::Session>> lookup_session_now(const AppState& state,
                                                           const std::string& conn_id) {
  auto found = state.connections.read(
      conn_id, [](const ConnectionEntry& e) -> Result<std::shared_ptr<opcua::Session>> {
        auto [connected, session] = e.live->connected_session();
        if (!connected)
          return Error{fmt::format("connection '{}' is not connected", e.stored.name)};
        if (!session)
          return Error{fmt::format("connection '{}' has no active session", e.stored.name)};
        return session;
      });
  if (!found) return connection_not_found(conn_id);
  return std::move(*found);
}

// The entry hold lives until the coroutine returns, so the check runs while update_connection
// cannot reserve the entry.
asio::awaitable<Result<std::shared_ptr<opcua::Session>>> lookup_session(const AppState& state,
                                                                        std::string conn_id) {
  auto hold = co_await hold_entry(state, conn_id);
  co_return lookup_session_now(state, conn_id);
}

}  // namespace vellora::app
