/*
 * Turns a connection id into a handle to its session. lookup_session first waits on the entry's
 * hold and then runs the same check as lookup_session_now, so both answer the same errors.
 */
#include "commands/connection/lookup.h"

#include <fmt/format.h>

#include "commands/connection/conn_locks.h"

namespace vellora::commands {

Error connection_not_found(const std::string& conn_id) {
  return Error{fmt::format("connection '{}' not found", conn_id)};
}

Result<std::shared_ptr<opcua::Session>> lookup_session_now(const app::AppState& state,
                                                           const std::string& conn_id) {
  auto found = state.connections.read(
      conn_id, [](const app::ConnectionEntry& e) -> Result<std::shared_ptr<opcua::Session>> {
        // Connected is tested before the session pointer, so a disconnected entry that still holds
        // a session is refused as not connected.
        if (!e.connected)
          return Error{fmt::format("connection '{}' is not connected", e.stored.name)};
        if (!e.session)
          return Error{fmt::format("connection '{}' has no active session", e.stored.name)};
        return e.session;
      });
  // read answers nothing only when the id is not in the map.
  if (!found) return connection_not_found(conn_id);
  return std::move(*found);
}

asio::awaitable<Result<std::shared_ptr<opcua::Session>>> lookup_session(app::AppState& state,
                                                                        std::string conn_id) {
  auto hold = co_await hold_entry(conn_id);
  co_return lookup_session_now(state, conn_id);
}

}  // namespace vellora::commands
