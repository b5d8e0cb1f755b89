#pragma once
// The poll task: in polling mode one long-lived task per connected connection reads the Value of
// all its monitored saved nodes, sends one "data-change" event per result, sleeps for the poll
// interval and starts again. It fetches the interval, the node list and the session anew each
// cycle and ends when the connection has no session (or the state is gone).
#include <asio/awaitable.hpp>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/state.h"
#include "commands/monitor/data_change.h"

namespace vellora::opcua {
class Session;
}

namespace vellora::commands {

// The interval a stored poll_interval_ms gives: never below 100 ms.
std::uint32_t poll_interval_ms(std::uint32_t stored);

// What the connection tells its poll task while it runs (stop, wake); it owns the task.
using app::PollSignal;

// The nodes of one poll task whose own Read failed (the server refused it, or its answer could not
// be decoded). Each sits out cycles, twice as many after each failure in a row (1, 2, 4, ... up to
// kMaxCyclesOut), and is then read apart from the others, so it never costs them their values.
class FailingNodes {
 public:
  static constexpr unsigned kMaxCyclesOut = 32;

  struct Cycle {
    std::vector<std::string> usual;  // read together, in list order
    std::vector<std::string> retry;  // failing nodes whose turn has come, in list order
  };
  // One cycle's nodes; failing nodes no longer listed are forgotten.
  Cycle next_cycle(const std::vector<std::string>& node_ids);
  void failed(const std::string& node_id);
  void recovered(const std::string& node_id) { nodes_.erase(node_id); }
  bool empty() const { return nodes_.empty(); }

 private:
  struct Failing {
    unsigned failures = 0;
    unsigned cycles_out = 0;  // left to sit out
  };
  std::unordered_map<std::string, Failing> nodes_;
};

// One cycle's reading: the node id texts that parse, in as few Read calls as the server's
// MaxNodesPerRead allows, and one event per result (a short answer covers only the first
// requests). A node whose own Read fails gets an event with that failure's status and goes into
// `failing`; the others keep their values. Sends nothing when the Read fails for the whole
// connection or its answers together take more than the client's max_answer_bytes (the cycle's
// budget), and stops sending once `signal` is stopped.
asio::awaitable<void> poll_once(std::shared_ptr<opcua::Session> session,
                                const std::vector<std::string>& node_ids,
                                const std::string& conn_id, const EventSink& sink,
                                const PollSignal& signal, FailingNodes& failing);

asio::awaitable<void> poll_task(std::weak_ptr<app::AppState> state, EventSink sink,
                                std::string conn_id, std::shared_ptr<PollSignal> signal);

}  // namespace vellora::commands
