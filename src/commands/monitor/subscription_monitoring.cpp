#include "commands/monitor/subscription_monitoring.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <unordered_map>

#include "commands/connection/conn_locks.h"
#include "commands/connection/lookup.h"
#include "commands/monitor/entry_points.h"
#include "commands/monitor/saved_nodes.h"
#include "opcua/node_id_text.h"
#include "opcua/operation_limits.h"
#include "opcua/session.h"
#include "opcua/status.h"
#include "opcua/subscription.h"

namespace vellora::commands {

namespace {

constexpr const char* kNoSubscription = "no active subscription";
constexpr const char* kNoItem = "server returned no monitored item";

// What the entry holds of its subscription, copied out under the shard's read lock.
struct SubscriptionOf {
  std::shared_ptr<opcua::Subscriptions> subscriptions;
  std::optional<std::uint32_t> id;
};

SubscriptionOf subscription_of(app::AppState& state, const std::string& conn_id) {
  SubscriptionOf out;
  state.connections.read(conn_id, [&](const app::ConnectionEntry& e) {
    out.subscriptions = e.subscriptions;
    out.id = e.subscription_id;
  });
  return out;
}

}  // namespace

asio::awaitable<Result<std::uint32_t>> ensure_subscription(app::AppState& state,
                                                           const std::string& conn_id,
                                                           EventSink sink) {
  if (auto id = state.connections.read(
          conn_id, [](const app::ConnectionEntry& e) { return e.subscription_id; });
      id && *id)
    co_return **id;

  // Runs on the session's strand for every changed item: converts and sends, nothing else.
  opcua::DataChangeHandler handler = [sink = std::move(sink), conn_id](
                                         const opcua::MonitoredItem& item,
                                         const opcua::DataValue& value) {
    emit_data_change(sink, data_change_event(conn_id, item.node_id, value));
  };
  auto session = co_await lookup_session(state, conn_id);
  if (!session) co_return std::move(session).take_error();
  auto subscriptions = subscription_of(state, conn_id).subscriptions;
  if (!subscriptions)
    co_return Error{fmt::format("failed to create subscription: {}", kNoSubscription)};

  auto made = co_await subscriptions->create_subscription(opcua::SubscriptionParameters{},
                                                          std::move(handler));
  if (!made) co_return Error{fmt::format("failed to create subscription: {}", made.error().text())};
  const std::uint32_t id = made->id;
  state.connections.update(conn_id, [&](app::ConnectionEntry& e) {
    // Made for the session that is still the entry's: otherwise it went with the old one.
    if (e.subscriptions == subscriptions) e.subscription_id = id;
  });
  co_return id;
}

asio::awaitable<std::vector<Result<void>>> add_monitored_items(app::AppState& state,
                                                               const std::string& conn_id,
                                                               std::vector<std::string> node_ids) {
  std::vector<Result<void>> out(node_ids.size());
  std::vector<std::size_t> wanted;  // indexes into node_ids that have no item yet
  const bool known = state.connections.read(conn_id, [&](const app::ConnectionEntry& e) {
    for (std::size_t i = 0; i < node_ids.size(); ++i)
      if (!e.monitored_items.contains(node_ids[i])) wanted.push_back(i);
  });
  if (known && wanted.empty()) co_return out;
  if (!known)  // the look-up below answers why
    for (std::size_t i = 0; i < node_ids.size(); ++i) wanted.push_back(i);

  auto fail_all = [&](const Error& e) {
    for (auto i : wanted) out[i] = e;
  };
  auto session = co_await lookup_session(state, conn_id);
  if (!session) {
    fail_all(Error{session.error()});
    co_return out;
  }
  const auto sub = subscription_of(state, conn_id);
  if (!sub.subscriptions || !sub.id) {
    fail_all(Error{kNoSubscription});
    co_return out;
  }

  std::vector<opcua::MonitoredItemRequest> requests;
  std::vector<std::size_t> asked;  // index into node_ids of each request
  for (auto i : wanted) {
    auto parsed = opcua::parse_node_id(node_ids[i]);
    if (!parsed) {
      out[i] = Error{fmt::format("invalid node id '{}': {}", node_ids[i],
                                 opcua::status_text(parsed.error().status))};
      continue;
    }
    opcua::MonitoredItemRequest r;
    r.node_id = std::move(*parsed);
    requests.push_back(std::move(r));
    asked.push_back(i);
  }

  const auto limit = (co_await opcua::operation_limits(*session)).max_monitored_items_per_call;
  std::size_t first = 0;
  for (std::size_t n : opcua::batch_sizes(requests.size(), limit)) {
    std::vector<opcua::MonitoredItemRequest> batch(requests.begin() + first,
                                                   requests.begin() + first + n);
    auto made = co_await sub.subscriptions->create_monitored_items(*sub.id, std::move(batch),
                                                                   opcua::TimestampsToReturn::Both);
    if (!made) {
      // An answer without a result for each item (none at all, typically) made no item to keep.
      const auto failure = made.error().status == opcua::status::BadUnknownResponse
                               ? Error{kNoItem}
                               : made.error().to_error();
      for (std::size_t k = first; k < first + n; ++k) out[asked[k]] = failure;
    } else {
      state.connections.update(conn_id, [&](app::ConnectionEntry& e) {
        const bool same = e.subscriptions == sub.subscriptions && e.subscription_id == sub.id;
        for (std::size_t k = 0; k < n; ++k) {
          auto& result = (*made)[k];
          const auto at = asked[first + k];
          if (!result)
            out[at] = result.error().to_error();
          else if (!same)
            out[at] = Error{kNoSubscription};
          else
            e.monitored_items.insert_or_assign(node_ids[at], result->id);
        }
      });
    }
    first += n;
  }
  co_return out;
}

asio::awaitable<Result<void>> add_monitored_item(app::AppState& state, const std::string& conn_id,
                                                 const std::string& node_id) {
  std::vector<std::string> one{node_id};
  auto out = co_await add_monitored_items(state, conn_id, std::move(one));
  co_return std::move(out.front());
}

// One caller's nodes, queued for the holder of the subscription lock, and their outcome once a
// holder has made them.
struct ItemRequest {
  std::vector<std::string> node_ids;
  std::optional<Result<std::vector<Result<void>>>> outcome;
};

namespace {

// Makes the items of every request in `batch` with one subscription look-up and as few
// CreateMonitoredItems calls as the server allows; a node asked for twice is made once.
asio::awaitable<void> serve(app::AppState& state, const std::string& conn_id,
                            const std::vector<std::shared_ptr<ItemRequest>>& batch,
                            EventSink sink) {
  auto sub = co_await ensure_subscription(state, conn_id, std::move(sink));
  if (!sub) {
    for (const auto& r : batch) r->outcome = Error{sub.error()};
    co_return;
  }
  std::vector<std::string> nodes;
  std::unordered_map<std::string, std::size_t> at;  // node id text -> index into nodes
  for (const auto& r : batch)
    for (const auto& n : r->node_ids)
      if (at.try_emplace(n, nodes.size()).second) nodes.push_back(n);
  auto made = co_await add_monitored_items(state, conn_id, std::move(nodes));
  for (const auto& r : batch) {
    std::vector<Result<void>> mine;
    mine.reserve(r->node_ids.size());
    for (const auto& n : r->node_ids) mine.push_back(made[at.at(n)]);
    r->outcome = std::move(mine);
  }
}

}  // namespace

asio::awaitable<Result<std::vector<Result<void>>>> monitor_nodes(app::AppState& state,
                                                                 const std::string& conn_id,
                                                                 std::vector<std::string> node_ids,
                                                                 EventSink sink) {
  // Calls that overlap wait for the lock while its holder waits for the server; the next holder
  // then serves every request queued meanwhile in one go, instead of one round trip each.
  auto request = std::make_shared<ItemRequest>();
  request->node_ids = std::move(node_ids);
  auto locks = connection_locks(conn_id);
  {
    std::lock_guard lk(locks->item_requests_mutex);
    locks->item_requests.push_back(request);
  }
  auto held = co_await locks->subscription.lock();
  if (!request->outcome) {
    std::vector<std::shared_ptr<ItemRequest>> batch;
    {
      std::lock_guard lk(locks->item_requests_mutex);
      batch.swap(locks->item_requests);
    }
    // A holder that was stopped half-way took this request without serving it.
    if (std::find(batch.begin(), batch.end(), request) == batch.end()) batch.push_back(request);
    co_await serve(state, conn_id, batch, std::move(sink));
  }
  co_return std::move(*request->outcome);
}

asio::awaitable<void> stop_node_monitoring(app::AppState& state, const std::string& conn_id,
                                           const std::string& node_id) {
  auto locks = connection_locks(conn_id);
  auto held = co_await locks->subscription.lock();
  std::shared_ptr<opcua::Session> session;
  SubscriptionOf sub;
  std::optional<std::uint32_t> item;
  bool found = state.connections.read(conn_id, [&](const app::ConnectionEntry& e) {
    session = e.session;
    sub = {e.subscriptions, e.subscription_id};
    item = e.monitored_items.get(node_id);
  });
  if (!found) co_return;
  if (session && sub.subscriptions && sub.id && item) {
    std::vector<std::uint32_t> items{*item};
    (void)co_await sub.subscriptions->delete_monitored_items(*sub.id, std::move(items));
  }
  state.connections.update(conn_id,
                           [&](app::ConnectionEntry& e) { e.monitored_items.remove(node_id); });
}

Result<void> set_saved_node_monitored(app::AppState& state, const std::string& id, bool flag) {
  auto db = VL_TRY(state.db.lock());
  return db->execute("UPDATE saved_nodes SET monitored = ?2 WHERE id = ?1", id, flag);
}

namespace {

struct NodeRef {
  std::string connection_id;
  std::string node_id;
};

Result<NodeRef> saved_node_ref(app::AppState& state, const std::string& id) {
  auto ref = state.saved_nodes.read(id, [](const app::SavedNode& n) {
    return NodeRef{n.connection_id, n.node_id};
  });
  if (!ref) return Error{fmt::format("saved node '{}' not found", id)};
  return std::move(*ref);
}

// Sets the flag in the map and then in the database (whose failure is ignored), and answers the
// node as it is now.
Result<app::Json> flag_and_answer(app::AppState& state, const std::string& id, bool flag) {
  state.saved_nodes.update(id, [&](app::SavedNode& n) { n.monitored = flag; });
  (void)set_saved_node_monitored(state, id, flag);
  auto now = state.saved_nodes.get(id);
  if (!now) return Error{fmt::format("saved node '{}' no longer exists", id)};
  return app::to_json(*now);
}

}  // namespace

asio::awaitable<Result<app::Json>> start_monitoring(std::shared_ptr<app::AppState> state,
                                                    app::Dispatcher& dispatcher, std::string id) {
  auto ref = saved_node_ref(*state, id);
  if (!ref) co_return std::move(ref).take_error();
  const bool polling = state->settings.get().monitor_mode == app::MonitorMode::polling;
  if (polling) {
    co_await start_polling(state, dispatcher, ref->connection_id);
  } else {
    std::vector<std::string> one{ref->node_id};
    auto added =
        co_await monitor_nodes(*state, ref->connection_id, std::move(one), dispatcher.host().emit);
    if (!added) co_return std::move(added).take_error();
    if (!added->front()) co_return std::move(added->front()).take_error();
  }
  auto answer = flag_and_answer(*state, id, true);
  // A poll task asleep for a long interval reads the node now that it is flagged, not after it.
  if (polling) wake_poll_task(ref->connection_id);
  co_return answer;
}

asio::awaitable<Result<app::Json>> stop_monitoring(std::shared_ptr<app::AppState> state,
                                                   std::string id) {
  auto ref = saved_node_ref(*state, id);
  if (!ref) co_return std::move(ref).take_error();
  // In polling mode the poll task leaves the node out once its flag is off.
  if (state->settings.get().monitor_mode == app::MonitorMode::subscription)
    co_await stop_node_monitoring(*state, ref->connection_id, ref->node_id);
  co_return flag_and_answer(*state, id, false);
}

}  // namespace vellora::commands
