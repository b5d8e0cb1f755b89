#pragma once
// Live watching of saved nodes through the connection's one subscription: the subscription, its
// monitored items, and the two commands that switch a saved node's watching on and off.
#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "app/dispatcher.h"
#include "app/state.h"
#include "commands/monitor/data_change.h"
#include "runtime/result.h"

namespace vellora::commands {

// The connection's subscription id, made on first need with the data-change callback sending to
// `sink`; or the session look-up's text, or "failed to create subscription: {}".
asio::awaitable<Result<std::uint32_t>> ensure_subscription(app::AppState& state,
                                                           const std::string& conn_id,
                                                           EventSink sink);

// Monitored items for saved nodes' node id texts, in as few CreateMonitoredItems calls as the
// server's MaxMonitoredItemsPerCall allows; one outcome per text, in order. A text that already has
// an item succeeds at once. A text that does not parse fails with "invalid node id '{}': {}", an
// item the server refuses with "{status text}: ...", and neither stores anything. With `refused`,
// it is filled with one entry per text: the server's status for a node it refused to monitor.
asio::awaitable<std::vector<Result<void>>> add_monitored_items(
    app::AppState& state, const std::string& conn_id, std::vector<std::string> node_ids,
    std::vector<std::optional<opcua::StatusCode>>* refused = nullptr);
asio::awaitable<Result<void>> add_monitored_item(app::AppState& state, const std::string& conn_id,
                                                 const std::string& node_id);

// Deletes the node's monitored item on the server (outcome ignored) and forgets it; never fails.
asio::awaitable<void> stop_node_monitoring(app::AppState& state, const std::string& conn_id,
                                           const std::string& node_id);

// Writes the node's `monitored` flag to its row.
Result<void> set_saved_node_monitored(app::AppState& state, const std::string& id, bool flag);

// ensure_subscription and add_monitored_items under the connection's subscription lock, so that two
// overlapping calls make one subscription and one item per node. Calls that wait for the lock are
// served together by its next holder (one subscription look-up, as few CreateMonitoredItems calls
// as the server allows); each answers the outcomes of its own nodes. With `report_refusals`, each
// node of `node_ids` that the server refuses to monitor gets a "data-change" event with the
// server's status and no value.
asio::awaitable<Result<std::vector<Result<void>>>> monitor_nodes(app::AppState& state,
                                                                 const std::string& conn_id,
                                                                 std::vector<std::string> node_ids,
                                                                 EventSink sink,
                                                                 bool report_refusals = false);

asio::awaitable<Result<app::Json>> start_monitoring(std::shared_ptr<app::AppState> state,
                                                    app::Dispatcher& dispatcher, std::string id);
asio::awaitable<Result<app::Json>> stop_monitoring(std::shared_ptr<app::AppState> state,
                                                   std::string id);

}  // namespace vellora::commands
