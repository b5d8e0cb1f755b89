#pragma once
// The commands that create, open, change, close and delete stored connections, and the two steps
// they share. They are the only code that opens or closes sessions.
//
// A session whose loop ends by itself (the server stayed away longer than its retries, or refused
// it again after an outage) closes its entry as disconnect does, under the connection's command
// lock, with the status "error: connection lost: " and the reason; reconnect then opens it anew.
#include <asio/awaitable.hpp>
#include <memory>
#include <string>

#include "app/dispatcher.h"
#include "app/state.h"
#include "runtime/result.h"

namespace vellora::commands {

// The ten values of a connection row, in column order.
struct ConnectionRow {
  std::string id, name, group, url, endpoint_url, security_policy, security_mode, username,
      password;
  bool pinned = false;
};

// Inserts the row, or updates every column but id and created_at of an existing one. The password
// goes where the state's password store keeps it (the keyring, else the column).
Result<void> save_connection(app::AppState& state, const ConnectionRow& row);

// Stops the poll task, deletes the subscription and its items on the server, closes the session
// (failures there are ignored) and resets the entry to closed. Fails only for an unknown id.
asio::awaitable<Result<void>> close_session(std::shared_ptr<app::AppState> state,
                                            std::string conn_id);

struct ConnectArgs {
  std::string name, url, endpoint_url, security_policy, username, password;
};
struct UpdateArgs {
  std::string conn_id, name, url, endpoint_url, security_policy, security_mode, username, password;
};

asio::awaitable<Result<app::Json>> connect(std::shared_ptr<app::AppState> state,
                                           app::Dispatcher& dispatcher, ConnectArgs args);
asio::awaitable<Result<app::Json>> reconnect(std::shared_ptr<app::AppState> state,
                                             app::Dispatcher& dispatcher, std::string conn_id);
asio::awaitable<Result<app::Json>> update_connection(std::shared_ptr<app::AppState> state,
                                                     app::Dispatcher& dispatcher, UpdateArgs args);
asio::awaitable<Result<app::Json>> disconnect(std::shared_ptr<app::AppState> state,
                                              std::string conn_id);
asio::awaitable<Result<app::Json>> remove_connection(std::shared_ptr<app::AppState> state,
                                                     std::string conn_id);

}  // namespace vellora::commands
