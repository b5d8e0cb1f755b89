#pragma once
// The poll task: in polling mode one long-lived task per connected connection reads the Value of
// all its monitored saved nodes, sends one "data-change" event per result, sleeps for the poll
// interval and starts again. It fetches the interval, the node list and the session anew each
// cycle and ends when the connection has no session (or the state is gone).
#include <asio/awaitable.hpp>
#include <atomic>
#include <memory>
#include <string>
#include <vector>

#include "app/state.h"
#include "commands/monitor/data_change.h"

namespace vellora::opcua {
class Session;
}

namespace vellora::commands {

// The interval a stored poll_interval_ms gives: never below 100 ms.
std::uint32_t poll_interval_ms(std::uint32_t stored);

// One cycle's reading: the node id texts that parse, in as few Read calls as the server's
// MaxNodesPerRead allows, and one event per result (a short answer covers only the first
// requests). Sends nothing when the Read fails, and stops sending once `stopped` is set.
asio::awaitable<void> poll_once(std::shared_ptr<opcua::Session> session,
                                const std::vector<std::string>& node_ids,
                                const std::string& conn_id, const EventSink& sink,
                                const std::atomic<bool>& stopped);

asio::awaitable<void> poll_task(std::weak_ptr<app::AppState> state, EventSink sink,
                                std::string conn_id, std::shared_ptr<std::atomic<bool>> stopped);

}  // namespace vellora::commands
