#include "commands/monitor/subscription_monitoring.h"

#include <fmt/format.h>

#include <algorithm>
#include <optional>
#include <unordered_map>

#include "app/live_lookup.h"
#include "app/statements.h"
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

using Subscription = app::LiveConnection::Subscription;

// The connection's subscription; none for an unknown id.
Subscription subscription_of(const app::AppState& state, const std::string& conn_id) {
  auto live = app::live_connection(state, conn_id);
  return live ? live->subscription() : Subscription{};
}

// The server's status when a node's item failed because the server refused that node, rather than
// for a lost session, a subscription the server does not know or an answer without results.
std::optional<opcua::StatusCode> refused_status(const opcua::UaError& e) {
  const auto code = e.status.code();
  if (!opcua::may_fail_for_an_item(e) || code == opcua::status::BadUnknownResponse ||
      code == opcua::status::BadSubscriptionIdInvalid)
    return std::nullopt;
  return e.status;
}

}  // namespace

asio::awaitable<Result<std::uint32_t>> ensure_subscription(app::AppState& state,
                                                           const std::string& conn_id,
                                                           EventSink sink) {
  if (auto id = subscription_of(state, conn_id).id) co_return *id;

  // Runs on the session's strand for every changed item: converts and sends, nothing else.
  opcua::DeliveryRoom room = sink.room;
  opcua::DataChangeHandler handler = [sink = std::move(sink), conn_id](
                                         const opcua::MonitoredItem& item,
                                         const opcua::DataValue& value) {
    emit_data_change(sink, conn_id, item.node_id, value);
  };
  auto session = co_await lookup_session(state, conn_id);
  if (!session) co_return std::move(session).take_error();
  auto subscriptions = subscription_of(state, conn_id).subscriptions;
  if (!subscriptions)
    co_return Error{fmt::format("failed to create subscription: {}", kNoSubscription)};

  auto made = co_await subscriptions->create_subscription(opcua::SubscriptionParameters{},
                                                          std::move(handler), std::move(room));
  if (!made) co_return Error{fmt::format("failed to create subscription: {}", made.error().text())};
  const std::uint32_t id = made->id;
  if (auto live = app::live_connection(state, conn_id))
    live->set_subscription_id(subscriptions, id);
  co_return id;
}

asio::awaitable<std::vector<Result<void>>> add_monitored_items(
    app::AppState& state, const std::string& conn_id, std::vector<std::string> node_ids,
    std::vector<std::optional<opcua::StatusCode>>* refused) {
  std::vector<Result<void>> out(node_ids.size());
  if (refused) refused->assign(node_ids.size(), std::nullopt);
  std::vector<std::size_t> wanted;  // indexes into node_ids that have no item yet
  auto live = app::live_connection(state, conn_id);
  if (live) {
    wanted = live->without_item(node_ids);
    if (wanted.empty()) co_return out;
  } else {  // the look-up below answers why
    for (std::size_t i = 0; i < node_ids.size(); ++i) wanted.push_back(i);
  }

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
      // A call for one node that the server faulted refused that node.
      const auto refusal = n == 1 ? refused_status(made.error()) : std::nullopt;
      for (std::size_t k = first; k < first + n; ++k) {
        out[asked[k]] = failure;
        if (refused) (*refused)[asked[k]] = refusal;
      }
    } else {
      std::vector<std::pair<std::string, std::uint32_t>> items;
      std::vector<std::size_t> kept;  // index into node_ids of each of `items`
      for (std::size_t k = 0; k < n; ++k) {
        auto& result = (*made)[k];
        const auto at = asked[first + k];
        if (!result) {
          out[at] = result.error().to_error();
          if (refused) (*refused)[at] = refused_status(result.error());
        } else {
          items.emplace_back(node_ids[at], result->id);
          kept.push_back(at);
        }
      }
      auto owner = app::live_connection(state, conn_id);
      // Made in a subscription that went with its session meanwhile: nothing of it is kept.
      if (!owner || !owner->keep_items(sub, items))
        for (auto at : kept) out[at] = Error{kNoSubscription};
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

namespace {

using app::ItemRequest;

// Makes the items of every request in `batch` with one subscription look-up and as few
// CreateMonitoredItems calls as the server allows; a node asked for twice is made once.
asio::awaitable<void> serve(app::AppState& state, const std::string& conn_id,
                            const std::vector<std::shared_ptr<ItemRequest>>& batch,
                            EventSink sink) {
  auto sub = co_await ensure_subscription(state, conn_id, sink);
  if (!sub) {
    for (const auto& r : batch) r->outcome = Error{sub.error()};
    co_return;
  }
  std::vector<std::string> nodes;
  std::unordered_map<std::string, std::size_t> at;  // node id text -> index into nodes
  for (const auto& r : batch)
    for (const auto& n : r->node_ids)
      if (at.try_emplace(n, nodes.size()).second) nodes.push_back(n);
  std::vector<std::optional<opcua::StatusCode>> refused;
  auto made = co_await add_monitored_items(state, conn_id, std::move(nodes), &refused);
  std::vector<bool> told(refused.size(), false);
  for (const auto& r : batch) {
    std::vector<Result<void>> mine;
    mine.reserve(r->node_ids.size());
    for (const auto& n : r->node_ids) {
      const auto i = at.at(n);
      mine.push_back(made[i]);
      if (!r->report_refusals || !refused[i] || told[i]) continue;
      told[i] = true;
      // Without a value, as a poll of a node the server cannot read: the node shows why it has
      // none.
      opcua::DataValue why;
      why.status = *refused[i];
      if (auto node = opcua::parse_node_id(n)) emit_data_change(sink, conn_id, *node, why);
    }
    r->outcome = std::move(mine);
  }
}

}  // namespace

asio::awaitable<Result<std::vector<Result<void>>>> monitor_nodes(app::AppState& state,
                                                                 const std::string& conn_id,
                                                                 std::vector<std::string> node_ids,
                                                                 EventSink sink,
                                                                 bool report_refusals) {
  // Calls that overlap wait for the lock while its holder waits for the server; the next holder
  // then serves every request queued meanwhile in one go, instead of one round trip each.
  auto live = app::live_connection(state, conn_id);
  if (!live) co_return app::connection_not_found(conn_id);
  auto request = std::make_shared<ItemRequest>();
  request->node_ids = std::move(node_ids);
  request->report_refusals = report_refusals;
  live->queue_item_request(request);
  auto held = co_await live->hold_subscription();
  if (!request->outcome) {
    auto batch = live->take_item_requests();
    // A holder that was stopped half-way took this request without serving it.
    if (std::find(batch.begin(), batch.end(), request) == batch.end()) batch.push_back(request);
    co_await serve(state, conn_id, batch, std::move(sink));
  }
  co_return std::move(*request->outcome);
}

asio::awaitable<void> stop_node_monitoring(app::AppState& state, const std::string& conn_id,
                                           const std::string& node_id) {
  auto live = app::live_connection(state, conn_id);
  if (!live) co_return;
  auto held = co_await live->hold_subscription();
  const auto session = live->session();
  const auto sub = live->subscription();
  const auto item = live->item(node_id);
  if (session && sub.subscriptions && sub.id && item) {
    std::vector<std::uint32_t> items{*item};
    (void)co_await sub.subscriptions->delete_monitored_items(*sub.id, std::move(items));
  }
  live->forget_item(node_id);
}

Result<void> set_saved_node_monitored(app::AppState& state, const std::string& id, bool flag) {
  auto db = VL_TRY(state.db.lock());
  return db->execute(app::sql::kSetNodeMonitored, id, flag);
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
    auto added = co_await monitor_nodes(*state, ref->connection_id, std::move(one),
                                        data_change_sink(dispatcher.host()));
    if (!added) co_return std::move(added).take_error();
    if (!added->front()) co_return std::move(added->front()).take_error();
  }
  auto answer = flag_and_answer(*state, id, true);
  // A poll task asleep for a long interval reads the node now that it is flagged, not after it.
  if (polling) wake_poll_task(*state, ref->connection_id);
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
