#pragma once
// Groups of connections and pinning. Groups live in the database (the table `groups` and each
// connection's group text); the map holds each connection's group text and pin, and `groups` of the
// state the table's names, so that listing them needs no database. The database is written first;
// a change it refuses reaches neither.
#include <asio/awaitable.hpp>
#include <string>
#include <string_view>

#include "app/state.h"
#include "runtime/result.h"

namespace vellora::commands {

inline constexpr const char* kEmptyGroupNameText = "group name cannot be empty";

// The group names as JSON text (`json::text_of`).
Result<app::Json> list_groups(app::AppState& state);
Result<app::Json> create_group(app::AppState& state, std::string_view name);
// Renames the row and moves the connections of `old_name` (used as received) to the trimmed name.
// Like delete_group it waits for the connection commands in flight (an update_connection that is
// about to write its row included), so the rows and the entries end up with the same group texts.
asio::awaitable<Result<app::Json>> rename_group(app::AppState& state, std::string old_name,
                                                std::string new_name);
// Deletes the row; its connections stay, without a group.
asio::awaitable<Result<app::Json>> delete_group(app::AppState& state, std::string name);
asio::awaitable<Result<app::Json>> set_connection_group(app::AppState& state, std::string conn_id,
                                                        std::string group);
asio::awaitable<Result<app::Json>> set_connection_pinned(app::AppState& state, std::string conn_id,
                                                         bool pinned);

}  // namespace vellora::commands
