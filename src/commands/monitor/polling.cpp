#include "commands/monitor/polling.h"

#include <algorithm>
#include <asio/experimental/awaitable_operators.hpp>

#include "commands/monitor/saved_nodes.h"
#include "opcua/node_id_text.h"
#include "opcua/operation_limits.h"
#include "opcua/session.h"
#include "runtime/timeout.h"

namespace vellora::commands {

std::uint32_t poll_interval_ms(std::uint32_t stored) { return stored <= 100 ? 100 : stored; }

FailingNodes::Cycle FailingNodes::next_cycle(const std::vector<std::string>& node_ids) {
  Cycle c;
  std::unordered_map<std::string, Failing> kept;
  for (const auto& id : node_ids) {
    auto it = nodes_.find(id);
    if (it == nodes_.end()) {
      c.usual.push_back(id);
      continue;
    }
    Failing& f = it->second;
    if (f.cycles_out == 0)
      c.retry.push_back(id);
    else
      --f.cycles_out;
    kept.insert(*it);
  }
  nodes_ = std::move(kept);
  return c;
}

void FailingNodes::failed(const std::string& node_id) {
  Failing& f = nodes_[node_id];
  f.failures = std::min(f.failures + 1, 16u);
  f.cycles_out = std::min(1u << (f.failures - 1), kMaxCyclesOut);
}

namespace {

struct Requests {
  std::vector<opcua::ReadValueId> reads;
  std::vector<opcua::NodeId> nodes;  // of each read, in order
  std::vector<std::string> texts;    // of each read, in order
};

Requests parse_requests(const std::vector<std::string>& node_ids) {
  Requests r;
  r.reads.reserve(node_ids.size());
  r.nodes.reserve(node_ids.size());
  for (const auto& text : node_ids) {
    auto parsed = opcua::parse_node_id(text);
    if (!parsed) continue;  // left out silently; the others are still read
    opcua::ReadValueId read;
    read.node_id = *parsed;
    read.attribute_id = opcua::attribute_ids::Value;
    r.reads.push_back(std::move(read));
    r.nodes.push_back(std::move(*parsed));
    r.texts.push_back(text);
  }
  return r;
}

// Reads one group of nodes and sends their events; failing nodes are noted, recovered ones
// forgotten. The Read waits until the sink has room, so the values sent are those read then. Its
// answers are decoded within the cycle's `budget`; a cycle past it sends nothing.
asio::awaitable<void> read_and_send(std::shared_ptr<opcua::Session> session, Requests requests,
                                    const std::string& conn_id, const EventSink& sink,
                                    const PollSignal& signal, FailingNodes& failing,
                                    opcua::AnswerBudget& budget) {
  if (requests.reads.empty()) co_return;
  co_await wait_for_room(sink);
  if (signal.stopped()) co_return;
  auto read = co_await opcua::read_isolating_failures(session, std::move(requests.reads),
                                                      opcua::TimestampsToReturn::Both, 0, &budget);
  if (!read || signal.stopped()) co_return;  // the next cycle tries again
  std::vector<bool> failed(requests.nodes.size(), false);
  for (std::size_t i : read->failed_alone) failed[i] = true;
  // A short answer (possible only when the Read was one call) covers the first requests.
  const std::size_t n = std::min(read->values.size(), requests.nodes.size());
  for (std::size_t i = 0; i < n && !signal.stopped(); ++i) {
    if (failed[i])
      failing.failed(requests.texts[i]);
    else if (!failing.empty())
      failing.recovered(requests.texts[i]);
    emit_data_change(sink, conn_id, requests.nodes[i], read->values[i]);
  }
}

}  // namespace

asio::awaitable<void> poll_once(std::shared_ptr<opcua::Session> session,
                                const std::vector<std::string>& node_ids,
                                const std::string& conn_id, const EventSink& sink,
                                const PollSignal& signal, FailingNodes& failing) {
  auto cycle = failing.next_cycle(node_ids);
  // One budget for all the Reads of the cycle.
  opcua::AnswerBudget budget(session->config().decode_limits.max_answer_bytes);
  co_await read_and_send(session, parse_requests(cycle.usual), conn_id, sink, signal, failing,
                         budget);
  co_await read_and_send(session, parse_requests(cycle.retry), conn_id, sink, signal, failing,
                         budget);
}

asio::awaitable<void> poll_task(std::weak_ptr<app::AppState> weak, EventSink sink,
                                std::string conn_id, std::shared_ptr<PollSignal> signal) {
  FailingNodes failing;
  while (!signal->stopped()) {
    const std::uint64_t wakes = signal->wakes();
    std::uint32_t interval = 100;
    std::vector<std::string> node_ids;
    std::shared_ptr<opcua::Session> session;
    {
      auto state = weak.lock();
      if (!state) co_return;
      // Settings lock before the maps' shard locks.
      state->settings.read([&](const app::ConnectionSettings& s) {
        interval = poll_interval_ms(s.poll_interval_ms);
        node_ids = monitored_node_ids(*state, conn_id);
        state->connections.read(
            conn_id, [&](const app::ConnectionEntry& e) { session = e.live->session(); });
      });
    }
    if (!session) co_return;  // disconnected, closed or removed
    if (!node_ids.empty()) co_await poll_once(session, node_ids, conn_id, sink, *signal, failing);
    co_await signal->sleep(std::chrono::milliseconds(interval), wakes);
  }
}

}  // namespace vellora::commands
