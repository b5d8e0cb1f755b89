#pragma once
// The one way from a connection id to its live OPC UA session.
#include <asio/awaitable.hpp>
#include <memory>
#include <string>

#include "app/state.h"
#include "runtime/result.h"

namespace vellora::commands {

// A new handle to the session of `conn_id`, or "connection '{}' not found" (the id),
// "connection '{}' is not connected" or "connection '{}' has no active session" (the name).
// Waits while update_connection holds the entry reserved; holds no lock afterwards.
asio::awaitable<Result<std::shared_ptr<opcua::Session>>> lookup_session(app::AppState& state,
                                                                        std::string conn_id);

// "connection '{}' not found" for an id that names no connection.
Error connection_not_found(const std::string& conn_id);

// The same check without waiting for a reservation.
Result<std::shared_ptr<opcua::Session>> lookup_session_now(const app::AppState& state,
                                                           const std::string& conn_id);

}  // namespace vellora::commands
