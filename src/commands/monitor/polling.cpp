#include "commands/monitor/polling.h"

#include <chrono>

#include "commands/monitor/saved_nodes.h"
#include "opcua/node_id_text.h"
#include "opcua/operation_limits.h"
#include "opcua/session.h"
#include "runtime/timeout.h"

namespace vellora::commands {

std::uint32_t poll_interval_ms(std::uint32_t stored) { return stored <= 100 ? 100 : stored; }

asio::awaitable<void> poll_once(std::shared_ptr<opcua::Session> session,
                                const std::vector<std::string>& node_ids,
                                const std::string& conn_id, const EventSink& sink,
                                const std::atomic<bool>& stopped) {
  std::vector<opcua::ReadValueId> requests;
  std::vector<opcua::NodeId> nodes;  // of each request, in order
  requests.reserve(node_ids.size());
  nodes.reserve(node_ids.size());
  for (const auto& text : node_ids) {
    auto parsed = opcua::parse_node_id(text);
    if (!parsed) continue;  // left out silently; the others are still read
    opcua::ReadValueId r;
    r.node_id = *parsed;
    r.attribute_id = opcua::attribute_ids::Value;
    requests.push_back(std::move(r));
    nodes.push_back(std::move(*parsed));
  }
  if (requests.empty()) co_return;
  auto results = co_await opcua::read_within_limits(session, std::move(requests),
                                                    opcua::TimestampsToReturn::Both, 0);
  if (!results || stopped.load()) co_return;  // the next cycle tries again
  // A short answer (possible only when the Read was not split) covers the first requests.
  const std::size_t n = std::min(results->size(), nodes.size());
  for (std::size_t i = 0; i < n && !stopped.load(std::memory_order_relaxed); ++i)
    emit_data_change(sink, data_change_event(conn_id, nodes[i], (*results)[i]));
}

asio::awaitable<void> poll_task(std::weak_ptr<app::AppState> weak, EventSink sink,
                                std::string conn_id, std::shared_ptr<std::atomic<bool>> stopped) {
  while (!stopped->load()) {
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
        state->connections.read(conn_id,
                                [&](const app::ConnectionEntry& e) { session = e.session; });
      });
    }
    if (!session) co_return;  // disconnected, closed or removed
    if (!node_ids.empty()) co_await poll_once(session, node_ids, conn_id, sink, *stopped);
    co_await runtime::sleep_for(std::chrono::milliseconds(interval));
  }
}

}  // namespace vellora::commands
