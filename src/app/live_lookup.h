#pragma once
// From a connection id to its live connection: the locks of its commands and, for the address
// space and monitoring commands, its session. The entry is found under its shard lock; the holds
// keep the live connection (not the entry) alive, so whoever takes a lock finds out afterwards
// whether the entry is still there.
#include <asio/awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "app/live_connection.h"
#include "runtime/result.h"

namespace vellora::app {

struct AppState;

// "connection '{}' not found" for an id that names no connection.
Error connection_not_found(const std::string& conn_id);

// The live connection of `conn_id`, or nothing for an id that names no connection.
std::shared_ptr<LiveConnection> live_connection(const AppState& state, const std::string& conn_id);

// The command lock of the connection, for a whole command on it; empty for an unknown id.
asio::awaitable<ConnectionHold> hold_commands(const AppState& state, const std::string& conn_id);

// The command locks of several connections, taken in id order so that two such callers cannot
// each wait for a lock that the other holds.
asio::awaitable<std::vector<ConnectionHold>> hold_commands(const AppState& state,
                                                           std::vector<std::string> conn_ids);

// Waits until the entry is not reserved by update_connection and keeps it so while the hold lives:
// read or change the entry, then drop the hold. Empty for an unknown id.
asio::awaitable<ConnectionHold> hold_entry(const AppState& state, const std::string& conn_id);

// A new handle to the session of `conn_id`, or "connection '{}' not found" (the id),
// "connection '{}' is not connected" or "connection '{}' has no active session" (the name).
// Waits while update_connection holds the entry reserved; holds no lock afterwards.
asio::awaitable<Result<std::shared_ptr<opcua::Session>>> lookup_session(const AppState& state,
                                                                        std::string conn_id);

// The same check without waiting for a reservation.
Result<std::shared_ptr<opcua::Session>> lookup_session_now(const AppState& state,
                                                           const std::string& conn_id);

}  // namespace vellora::app
