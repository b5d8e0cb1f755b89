#pragma once
// The commands that create, open, change, close and delete stored connections, and the two steps
// they share. They are the only code that opens or closes sessions.
//
// A session whose loop ends by itself (the server stayed away longer than its retries, or refused
// it again after an outage) closes its entry as disconnect does, under the connection's command
// lock, with the status "error: connection lost: " and the reason; reconnect then opens it anew.
// While the session still tries, the status says so: "…; reconnecting (attempt 2 of 4)"; once it
// has stopped, why: "…; gave up after 4 attempts: " and the last failure, or "…; gave up: " and
// the refusal that no other attempt could change, or the failure of the `reconnect` that stopped
// the session's own attempts in favour of its own.
#include <asio/awaitable.hpp>
#include <memory>
#include <string>

#include "app/dispatcher.h"
#include "app/state.h"
#include "runtime/result.h"

namespace vellora::opcua {
class Session;
}

namespace vellora::commands {

// The status of a connection whose session has lost its server (see above).
std::string lost_status(const opcua::Session& session);

// Inserts the row, or updates every column but id and created_at of an existing one. The password
// goes where the state's password store keeps it (the keyring, else the column).
Result<void> save_connection(app::AppState& state, const app::ConnectionRecord& row);

// Stops the poll task, deletes the subscription and its items on the server, closes the session
// (failures there are ignored) and resets the entry to closed. Fails only for an unknown id.
asio::awaitable<Result<void>> close_session(std::shared_ptr<app::AppState> state,
                                            std::string conn_id);

// `args`: name, url, endpoint_url, security_policy, username and password; the rest is made here
// (a new id, no group, no pin, the mode of the endpoint chosen).
asio::awaitable<Result<app::Json>> connect(std::shared_ptr<app::AppState> state,
                                           app::Dispatcher& dispatcher, app::ConnectionRecord args);
asio::awaitable<Result<app::Json>> reconnect(std::shared_ptr<app::AppState> state,
                                             app::Dispatcher& dispatcher, std::string conn_id);
// `args`: the id and every stored field but group and pin, which stay as they are; an empty
// password keeps the stored one.
asio::awaitable<Result<app::Json>> update_connection(std::shared_ptr<app::AppState> state,
                                                     app::Dispatcher& dispatcher,
                                                     app::ConnectionRecord args);
asio::awaitable<Result<app::Json>> disconnect(std::shared_ptr<app::AppState> state,
                                              std::string conn_id);
asio::awaitable<Result<app::Json>> remove_connection(std::shared_ptr<app::AppState> state,
                                                     std::string conn_id);

}  // namespace vellora::commands
