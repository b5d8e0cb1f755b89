#pragma once
// Monitor groups and saved nodes: the commands that make and remove them. Each change goes to the
// map first and then to the database; when the database refuses it, the map is put back and the
// command answers the database's text, so no change is reported that the next start would lose.
#include <asio/awaitable.hpp>
#include <memory>
#include <string>
#include <vector>

#include "app/dispatcher.h"
#include "app/state.h"
#include "runtime/result.h"

namespace vellora::commands {

struct SaveNodeArgs {
  std::string conn_id;
  std::string monitor_id;  // may be empty: no group chosen
  std::string node_id;
  std::string browse_name;
  std::string display_name;
  std::string data_type;
};

asio::awaitable<Result<app::Json>> create_monitor(std::shared_ptr<app::AppState> state,
                                                  std::string conn_id, std::string name);
asio::awaitable<Result<app::Json>> delete_monitor(std::shared_ptr<app::AppState> state,
                                                  std::string id);
asio::awaitable<Result<app::Json>> save_node(std::shared_ptr<app::AppState> state,
                                             SaveNodeArgs args);
asio::awaitable<Result<app::Json>> remove_saved_node(std::shared_ptr<app::AppState> state,
                                                     std::string id);

// The row of a new group; a refused constraint answers "a monitor named '{}' already exists for
// this connection".
Result<void> insert_monitor_row(app::DbMutex& db, const std::string& id, const std::string& conn_id,
                                const std::string& name);

// The node id texts of the connection's saved nodes that are monitored, in the map's walk order.
std::vector<std::string> monitored_node_ids(const app::AppState& state, const std::string& conn_id);

void register_monitor_commands(app::Dispatcher& d);

}  // namespace vellora::commands
