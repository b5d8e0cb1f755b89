#include "opcua/subscription.h"

#include <asio/experimental/awaitable_operators.hpp>
#include <asio/this_coro.hpp>
#include <system_error>

#include "opcua/node_id_text.h"
#include "opcua/operation_limits.h"
#include "opcua/services.h"
#include "opcua/session.h"
#include "runtime/timeout.h"

namespace vellora::opcua {
namespace {

using namespace std::chrono_literals;

// Pause after a failed Publish before the next, so a refusing server is not hammered.
constexpr auto kPublishRetryPause = 100ms;
// Values of one notification message handed to the handler between two waits for room.
constexpr std::size_t kValuesPerSlice = 1024;

UaError unknown_subscription(std::uint32_t id) {
  return {status::BadSubscriptionIdInvalid, fmt::format("No subscription with id {}", id)};
}

using ItemOutcome = UaResult<MonitoredItemCreateResult>;

// Whether a failed CreateMonitoredItems call may have failed for one of its items, so that a part
// of it may succeed. A subscription the server does not know fails every part alike, and an answer
// without one result per item is no verdict on any one item.
bool may_fail_for_an_item_of(const UaError& error) {
  const auto code = error.status.code();
  return may_fail_for_an_item(error) && code != status::BadSubscriptionIdInvalid &&
         code != status::BadUnknownResponse;
}

// Gives the request at an index a fresh client handle and answers it.
using RenewHandle = std::function<std::uint32_t(std::size_t)>;

// A call that faulted may still have made some of its items: some servers make the items before
// the one they fail on and then fault the whole call, without the ids of what they made. Those
// items go on reporting under the handles of the call, so its requests are asked again under
// fresh handles, and values under the old ones name no item and are dropped.
void renew_handles(std::vector<MonitoredItemCreateRequest>& part, std::size_t at,
                   const RenewHandle& renew) {
  for (std::size_t i = 0; i < part.size(); ++i)
    part[i].requested_parameters.client_handle = renew(at + i);
}

// Makes `part` (the requests from `at` on) with one call, or, when the call fails in a way that
// may belong to one of its items, in halves down to single items. An item that fails on its own
// gets the call's status as the server's result for it; a failure of the whole session is the
// outcome of every item of the part it ended.
template <class Call>
asio::awaitable<void> create_in_halves(const Call& call, const RenewHandle& renew,
                                       std::vector<MonitoredItemCreateRequest> part, std::size_t at,
                                       std::vector<ItemOutcome>& out) {
  auto made = co_await call(part);
  if (made) {
    for (std::size_t i = 0; i < made->size(); ++i) out[at + i] = std::move((*made)[i]);
    co_return;
  }
  if (!may_fail_for_an_item_of(made.error())) {
    for (std::size_t i = 0; i < part.size(); ++i) out[at + i] = made.error();
    co_return;
  }
  if (part.size() == 1) {
    MonitoredItemCreateResult refused;
    refused.status_code = made.error().status;
    out[at] = std::move(refused);
    co_return;
  }
  renew_handles(part, at, renew);
  const std::size_t half = part.size() / 2;
  std::vector<MonitoredItemCreateRequest> second(std::make_move_iterator(part.begin() + half),
                                                 std::make_move_iterator(part.end()));
  part.resize(half);
  co_await create_in_halves(call, renew, std::move(part), at, out);
  co_await create_in_halves(call, renew, std::move(second), at + half, out);
}

// CreateMonitoredItems for `requests` in the server's subscription `server_id`: one outcome per
// request, in order. Some servers fault the whole call for one node they cannot serve; such a
// call is made again in halves, under fresh handles from `renew`, so that only that node's item
// fails. Fails as a whole when the first call fails for the whole session, or when a single
// request fails.
asio::awaitable<UaResult<std::vector<ItemOutcome>>> create_items(
    Session& session, std::uint32_t server_id, TimestampsToReturn timestamps,
    std::vector<MonitoredItemCreateRequest> requests, const RenewHandle& renew) {
  auto call = [&session, server_id, timestamps](std::vector<MonitoredItemCreateRequest> part)
      -> asio::awaitable<UaResult<std::vector<MonitoredItemCreateResult>>> {
    const std::size_t n = part.size();
    CreateMonitoredItemsRequest req;
    req.subscription_id = server_id;
    req.timestamps_to_return = timestamps;
    req.items_to_create = std::move(part);
    UA_CO_TRY(auto resp, co_await session.call<CreateMonitoredItemsResponse>(std::move(req)));
    co_return one_per_item(std::move(resp.results), n, "CreateMonitoredItems");
  };
  auto whole = co_await call(requests);
  if (whole)
    co_return std::vector<ItemOutcome>(std::make_move_iterator(whole->begin()),
                                       std::make_move_iterator(whole->end()));
  if (requests.size() == 1 || !may_fail_for_an_item_of(whole.error()))
    co_return std::move(whole).take_error();
  std::vector<ItemOutcome> out(requests.size(), whole.error());
  renew_handles(requests, 0, renew);
  const std::size_t half = requests.size() / 2;
  std::vector<MonitoredItemCreateRequest> second(std::make_move_iterator(requests.begin() + half),
                                                 std::make_move_iterator(requests.end()));
  requests.resize(half);
  co_await create_in_halves(call, renew, std::move(requests), 0, out);
  co_await create_in_halves(call, renew, std::move(second), half, out);
  co_return out;
}

}  // namespace

Subscriptions::Subscriptions(std::shared_ptr<Session> session) : session_(std::move(session)) {}

std::shared_ptr<Subscriptions> Subscriptions::attach(std::shared_ptr<Session> session) {
  auto self = std::make_shared<Subscriptions>(session);
  std::weak_ptr<Subscriptions> weak = self;
  session->set_while_up_task([weak](std::shared_ptr<Session> s) -> asio::awaitable<void> {
    // Parameters, not captures: the task object may be replaced while the pump runs.
    return [](std::shared_ptr<Subscriptions> subs,
              std::shared_ptr<Session> session) -> asio::awaitable<void> {
      if (subs) co_await subs->pump(std::move(session));
    }(weak.lock(), std::move(s));
  });
  return self;
}

CreateSubscriptionRequest Subscriptions::subscription_request(
    const SubscriptionParameters& p) const {
  CreateSubscriptionRequest req;
  req.requested_publishing_interval = p.publishing_interval_ms;
  req.requested_lifetime_count = p.lifetime_count;
  req.requested_max_keep_alive_count = p.max_keep_alive_count;
  // A Publish request waits for the keep-alive at most; it must answer within the request
  // time-out, or every quiet period would end in a time-out and a lost answer.
  const double timeout_ms = static_cast<double>(session_->config().request_timeout.count());
  if (p.publishing_interval_ms > 0) {
    const double fits = timeout_ms / 2 / p.publishing_interval_ms;
    if (fits < req.requested_max_keep_alive_count)
      req.requested_max_keep_alive_count = static_cast<std::uint32_t>(std::max(1.0, fits));
  }
  // The lifetime must stay at least three keep-alives.
  req.requested_lifetime_count =
      std::max(req.requested_lifetime_count, 3 * req.requested_max_keep_alive_count);
  req.max_notifications_per_publish = p.max_notifications_per_publish;
  req.publishing_enabled = p.publishing_enabled;
  req.priority = p.priority;
  return req;
}

Subscriptions::Item* Subscriptions::Sub::item_of(std::uint32_t handle) {
  auto r = renamed.find(handle);
  auto it = items.find(r == renamed.end() ? handle : r->second);
  if (it == items.end() || it->second.handle != handle) return nullptr;
  return &it->second;
}

void Subscriptions::Sub::erase_item(std::uint32_t id) {
  auto it = items.find(id);
  if (it == items.end()) return;
  if (it->second.handle != id) renamed.erase(it->second.handle);
  items.erase(it);
}

std::uint32_t Subscriptions::renew_handle(std::uint32_t subscription_id, std::uint32_t item_id) {
  std::lock_guard lk(m_);
  // Drawn from the ids' own count, so a fresh handle is never the id of another item.
  const std::uint32_t fresh = ++next_id_;
  auto it = subs_.find(subscription_id);
  if (it == subs_.end()) return fresh;
  auto& sub = it->second;
  auto item = sub.items.find(item_id);
  if (item == sub.items.end()) return fresh;
  if (item->second.handle != item_id) sub.renamed.erase(item->second.handle);
  item->second.handle = fresh;
  sub.renamed[fresh] = item_id;
  return fresh;
}

MonitoredItemCreateRequest Subscriptions::item_request(const MonitoredItemRequest& r,
                                                       std::uint32_t client_handle) {
  MonitoredItemCreateRequest c;
  c.item_to_monitor.node_id = r.node_id;
  c.item_to_monitor.attribute_id = r.attribute_id;
  c.item_to_monitor.index_range = r.index_range;
  c.monitoring_mode = r.monitoring_mode;
  c.requested_parameters.client_handle = client_handle;
  c.requested_parameters.sampling_interval = r.sampling_interval_ms;
  c.requested_parameters.queue_size = r.queue_size;
  c.requested_parameters.discard_oldest = r.discard_oldest;
  return c;
}

void Subscriptions::notify_changed() {
  changed_.locked([this] {
    ++generation_;
    changed_.wake_all_locked();
  });
}

// ---- Structural services ----

asio::awaitable<UaResult<SubscriptionInfo>> Subscriptions::create_subscription(
    SubscriptionParameters parameters, DataChangeHandler handler, DeliveryRoom room) {
  auto lock = co_await ops_.lock();
  UA_CO_TRY(auto resp,
            co_await session_->call<CreateSubscriptionResponse>(subscription_request(parameters)));
  SubscriptionInfo info;
  info.revised_publishing_interval_ms = resp.revised_publishing_interval;
  info.revised_lifetime_count = resp.revised_lifetime_count;
  info.revised_max_keep_alive_count = resp.revised_max_keep_alive_count;
  {
    std::lock_guard lk(m_);
    Sub s;
    s.id = info.id = ++next_id_;
    s.server_id = resp.subscription_id;
    s.parameters = parameters;
    s.handler = std::move(handler);
    s.room = std::move(room);
    s.session = current_session_;
    by_server_id_[s.server_id] = s.id;
    subs_.emplace(s.id, std::move(s));
  }
  notify_changed();
  co_return info;
}

asio::awaitable<UaResult<std::vector<UaResult<MonitoredItem>>>>
Subscriptions::create_monitored_items(std::uint32_t subscription_id,
                                      std::vector<MonitoredItemRequest> items,
                                      TimestampsToReturn timestamps) {
  auto lock = co_await ops_.lock();
  std::vector<MonitoredItemCreateRequest> requests;
  std::uint32_t server_id = 0;
  std::vector<std::uint32_t> handles;
  // What is known of the item of items[i] before the server answers.
  auto known = [&](std::size_t i) {
    MonitoredItem info;
    info.subscription_id = subscription_id;
    info.id = handles[i];
    info.node_id = items[i].node_id;
    info.attribute_id = items[i].attribute_id;
    return info;
  };
  {
    std::lock_guard lk(m_);
    auto it = subs_.find(subscription_id);
    if (it == subs_.end()) co_return unknown_subscription(subscription_id);
    server_id = it->second.server_id;
    it->second.timestamps = timestamps;
    // Known by their handles before the request goes out: the server may publish an item's first
    // value before its answer to this request is taken (or even sends it first), and a value for
    // an unknown handle is dropped. Never-changing values would then never show.
    for (std::size_t i = 0; i < items.size(); ++i) {
      handles.push_back(++next_id_);
      requests.push_back(item_request(items[i], handles.back()));
      Item item;
      item.info = known(i);
      item.request = items[i];
      item.handle = handles.back();
      it->second.items.emplace(handles.back(), std::move(item));
    }
  }
  // Forgets the items this call made known that the server holds nothing for.
  auto forget = [&](const std::vector<bool>& made) {
    std::lock_guard lk(m_);
    auto it = subs_.find(subscription_id);
    if (it == subs_.end()) return;
    for (std::size_t i = 0; i < handles.size(); ++i)
      if (i >= made.size() || !made[i]) it->second.erase_item(handles[i]);
  };
  auto results = co_await create_items(
      *session_, server_id, timestamps, std::move(requests),
      [&](std::size_t i) { return renew_handle(subscription_id, handles[i]); });
  if (!results) {
    forget({});
    co_return std::move(results).take_error();
  }
  std::vector<UaResult<MonitoredItem>> out;
  std::vector<bool> made(handles.size(), false);
  {
    std::lock_guard lk(m_);
    auto it = subs_.find(subscription_id);
    for (std::size_t i = 0; i < results->size(); ++i) {
      if (!(*results)[i]) {  // the part that held it failed for the whole session
        out.emplace_back((*results)[i].error());
        continue;
      }
      const auto& r = *(*results)[i];
      if (r.status_code.is_bad()) {
        // Named by its node: calls made for several commands at once share one request.
        out.emplace_back(UaError{r.status_code, fmt::format("The server refused to monitor {}",
                                                            format_node_id(items[i].node_id))});
        continue;
      }
      made[i] = true;
      MonitoredItem info = known(i);
      info.revised_sampling_interval_ms = r.revised_sampling_interval;
      info.revised_queue_size = r.revised_queue_size;
      out.emplace_back(info);
      // The subscription may have been deleted meanwhile; then its items went with it.
      if (it == subs_.end()) continue;
      if (auto item = it->second.items.find(handles[i]); item != it->second.items.end()) {
        item->second.info = info;
        item->second.server_id = r.monitored_item_id;
      }
    }
  }
  forget(made);
  co_return out;
}

asio::awaitable<UaResult<std::vector<StatusCode>>> Subscriptions::delete_monitored_items(
    std::uint32_t subscription_id, std::vector<std::uint32_t> item_ids) {
  auto lock = co_await ops_.lock();
  std::vector<StatusCode> out(item_ids.size(), StatusCode{status::BadMonitoredItemIdInvalid});
  DeleteMonitoredItemsRequest req;
  std::vector<std::size_t> asked;  // index into item_ids of each id sent
  {
    std::lock_guard lk(m_);
    auto it = subs_.find(subscription_id);
    if (it == subs_.end()) co_return unknown_subscription(subscription_id);
    req.subscription_id = it->second.server_id;
    for (std::size_t i = 0; i < item_ids.size(); ++i) {
      auto item = it->second.items.find(item_ids[i]);
      if (item == it->second.items.end()) continue;
      if (item->second.server_id == 0) {
        out[i] = StatusCode{status::Good};  // the server holds nothing for it
        continue;
      }
      asked.push_back(i);
      req.monitored_item_ids.push_back(item->second.server_id);
    }
  }
  if (!asked.empty()) {
    UA_CO_TRY(auto resp, co_await session_->call<DeleteMonitoredItemsResponse>(std::move(req)));
    UA_CO_TRY(auto results,
              one_per_item(std::move(resp.results), asked.size(), "DeleteMonitoredItems"));
    for (std::size_t k = 0; k < asked.size(); ++k) out[asked[k]] = results[k];
  }
  std::lock_guard lk(m_);
  if (auto it = subs_.find(subscription_id); it != subs_.end()) {
    for (std::size_t i = 0; i < item_ids.size(); ++i) {
      // Gone on the server either way: deleted now, or unknown to it.
      if (out[i].is_good() || out[i].code() == status::BadMonitoredItemIdInvalid) {
        it->second.erase_item(item_ids[i]);
      }
    }
  }
  co_return out;
}

asio::awaitable<UaResult<std::vector<StatusCode>>> Subscriptions::delete_subscriptions(
    std::vector<std::uint32_t> subscription_ids) {
  auto lock = co_await ops_.lock();
  std::vector<StatusCode> out(subscription_ids.size(),
                              StatusCode{status::BadSubscriptionIdInvalid});
  DeleteSubscriptionsRequest req;
  std::vector<std::size_t> asked;
  {
    std::lock_guard lk(m_);
    for (std::size_t i = 0; i < subscription_ids.size(); ++i) {
      auto it = subs_.find(subscription_ids[i]);
      if (it == subs_.end()) continue;
      asked.push_back(i);
      req.subscription_ids.push_back(it->second.server_id);
    }
  }
  if (!asked.empty()) {
    UA_CO_TRY(auto resp, co_await session_->call<DeleteSubscriptionsResponse>(std::move(req)));
    UA_CO_TRY(auto results,
              one_per_item(std::move(resp.results), asked.size(), "DeleteSubscriptions"));
    for (std::size_t k = 0; k < asked.size(); ++k) out[asked[k]] = results[k];
  }
  {
    std::lock_guard lk(m_);
    for (std::size_t k : asked) {
      if (!out[k].is_good() && out[k].code() != status::BadSubscriptionIdInvalid) continue;
      auto it = subs_.find(subscription_ids[k]);
      if (it == subs_.end()) continue;
      by_server_id_.erase(it->second.server_id);
      subs_.erase(it);
    }
  }
  notify_changed();
  co_return out;
}

std::vector<std::uint32_t> Subscriptions::ids() const {
  std::lock_guard lk(m_);
  std::vector<std::uint32_t> out;
  out.reserve(subs_.size());
  for (const auto& [id, sub] : subs_) out.push_back(id);
  return out;
}

std::optional<std::uint32_t> Subscriptions::server_subscription_id(
    std::uint32_t subscription_id) const {
  std::lock_guard lk(m_);
  auto it = subs_.find(subscription_id);
  if (it == subs_.end()) return std::nullopt;
  return it->second.server_id;
}

std::optional<std::uint32_t> Subscriptions::server_item_id(std::uint32_t subscription_id,
                                                           std::uint32_t item_id) const {
  std::lock_guard lk(m_);
  auto it = subs_.find(subscription_id);
  if (it == subs_.end()) return std::nullopt;
  auto item = it->second.items.find(item_id);
  if (item == it->second.items.end()) return std::nullopt;
  return item->second.server_id;
}

Subscriptions::Counters Subscriptions::counters() const {
  std::lock_guard lk(m_);
  return counters_;
}

// ---- The Publish pump (on the session's strand) ----

asio::awaitable<void> Subscriptions::pump(std::shared_ptr<Session> session) {
  using namespace asio::experimental::awaitable_operators;
  {
    std::lock_guard lk(m_);
    const NodeId now = session->session_id();
    // Subscriptions made before the pump first ran were made in this very session.
    for (auto& [id, s] : subs_)
      if (s.session.is_null()) s.session = current_session_.is_null() ? now : current_session_;
    current_session_ = now;
  }
  co_await recover(session);
  co_await (lane(session) && lane(session));
}

asio::awaitable<void> Subscriptions::lane(std::shared_ptr<Session> session) {
  for (;;) {
    std::uint64_t seen = 0;
    co_await changed_.wait([&] {
      seen = generation_;
      std::lock_guard lk(m_);
      return !subs_.empty();
    });
    std::vector<DeliveryRoom> rooms;
    {
      std::lock_guard lk(m_);
      for (const auto& [id, s] : subs_)
        if (s.room) rooms.push_back(s.room);
    }
    for (const auto& room : rooms) co_await room();
    PublishRequest req;
    std::vector<Expected> expected;  // what the server must hold when it takes the request
    {
      std::lock_guard lk(m_);
      req.subscription_acknowledgements = std::move(acks_);
      acks_.clear();
      for (const auto& [id, s] : subs_)
        if (!s.lost && s.session == current_session_) expected.push_back({id, s.server_id});
    }
    auto resp = co_await session->call<PublishResponse>(req);
    if (!resp) {
      const auto code = resp.error().status.code();
      {
        // Acknowledge again with the next request; a repeated acknowledgement is harmless.
        std::lock_guard lk(m_);
        acks_.insert(acks_.end(), req.subscription_acknowledgements.begin(),
                     req.subscription_acknowledgements.end());
      }
      if (code == status::BadTimeout) continue;
      if (code == status::BadNoSubscription || code == status::BadSubscriptionIdInvalid) {
        // The server holds none of them any more (their lifetime ran out unnoticed, say): make
        // them again under the same ids.
        if (mark_lost(expected)) {
          co_await recover(session);
          continue;
        }
        // The server has none (yet): wait until this client changes its subscriptions, or a
        // while, whichever comes first.
        (void)co_await runtime::with_timeout(
            changed_.wait([this, seen] { return generation_ != seen; }), 1s);
        continue;
      }
      co_await runtime::sleep_for(kPublishRetryPause);
      continue;
    }
    mark_refused_acknowledgements(req.subscription_acknowledgements, resp->results);
    co_await deliver(*session, std::move(*resp));
    bool lost = false;
    {
      std::lock_guard lk(m_);
      for (auto& [id, s] : subs_) lost = lost || s.lost;
    }
    if (lost) co_await recover(session);
  }
}

bool Subscriptions::mark_lost(const std::vector<Expected>& subs) {
  std::lock_guard lk(m_);
  bool any = false;
  for (const auto& e : subs) {
    auto it = subs_.find(e.id);
    if (it == subs_.end() || it->second.server_id != e.server_id) continue;
    it->second.lost = true;
    any = true;
  }
  return any;
}

void Subscriptions::mark_refused_acknowledgements(
    const std::vector<SubscriptionAcknowledgement>& acks, const std::vector<StatusCode>& results) {
  std::lock_guard lk(m_);
  for (std::size_t i = 0; i < acks.size() && i < results.size(); ++i) {
    if (results[i].code() != status::BadSubscriptionIdInvalid) continue;
    auto sid = by_server_id_.find(acks[i].subscription_id);
    if (sid != by_server_id_.end()) subs_.at(sid->second).lost = true;
  }
}

namespace {

// How many steps `to` lies after `from` in the sequence numbers, which skip 0 when they wrap; at
// or above 2^31 it lies before.
std::uint32_t sequence_distance(std::uint32_t from, std::uint32_t to) {
  return to - from - (to < from && from != 0 ? 1 : 0);
}
constexpr std::uint32_t kBehind = 0x80000000u;

}  // namespace

asio::awaitable<void> Subscriptions::deliver(Session& session, PublishResponse response) {
  auto in_order = co_await delivery_.lock();
  const std::uint32_t server_id = response.subscription_id;
  const auto& message = response.notification_message;
  const bool keep_alive = message.notification_data.empty();
  std::vector<std::uint32_t> missing;  // in the order they were sent
  DeliveryRoom room;
  {
    std::lock_guard lk(m_);
    ++counters_.publish_responses;
    if (keep_alive) ++counters_.keep_alives;
    auto sid = by_server_id_.find(server_id);
    if (sid == by_server_id_.end()) co_return;  // deleted meanwhile; nothing to deliver
    auto& sub = subs_.at(sid->second);
    // A keep-alive carries the number of the next message, which has not been sent yet.
    const std::uint32_t ahead = sequence_distance(sub.last_sequence, message.sequence_number);
    if (ahead > 1 && ahead < kBehind) {
      for (auto n : response.available_sequence_numbers) {
        const auto d = sequence_distance(sub.last_sequence, n);
        if (d > 0 && d < ahead) missing.push_back(n);
      }
      std::sort(missing.begin(), missing.end(), [&](std::uint32_t a, std::uint32_t b) {
        return sequence_distance(sub.last_sequence, a) < sequence_distance(sub.last_sequence, b);
      });
      counters_.missed += ahead - 1 - missing.size();
    }
    room = sub.room;
  }
  for (auto n : missing) {
    // As before a Publish request: no message is fetched again while the consumer falls behind,
    // so a long gap comes at the consumer's pace instead of piling up in front of it.
    if (room) co_await room();
    RepublishRequest req;
    req.subscription_id = server_id;
    req.retransmit_sequence_number = n;
    auto again = co_await session.call<RepublishResponse>(std::move(req));
    {
      std::lock_guard lk(m_);
      ++(again ? counters_.republished : counters_.missed);
    }
    if (again) co_await take(server_id, again->notification_message);
  }
  if (!keep_alive) {
    if (!missing.empty() && room) co_await room();
    co_await take(server_id, message);
  } else {
    std::lock_guard lk(m_);
    auto sid = by_server_id_.find(server_id);
    if (sid == by_server_id_.end()) co_return;
    // Whatever came before the next message is settled now, taken or missed.
    auto& sub = subs_.at(sid->second);
    const std::uint32_t ahead = sequence_distance(sub.last_sequence, message.sequence_number);
    if (ahead > 1 && ahead < kBehind)
      sub.last_sequence = message.sequence_number == 1 ? 0xFFFFFFFFu : message.sequence_number - 1;
  }
}

asio::awaitable<void> Subscriptions::take(std::uint32_t server_id,
                                          const NotificationMessage& message) {
  DataChangeHandler handler;
  DeliveryRoom room;
  {
    std::lock_guard lk(m_);
    auto sid = by_server_id_.find(server_id);
    if (sid == by_server_id_.end()) co_return;  // deleted meanwhile: nothing to hand on
    auto& sub = subs_.at(sid->second);
    const std::uint32_t ahead = sequence_distance(sub.last_sequence, message.sequence_number);
    if (sub.last_sequence != 0 && (ahead == 0 || ahead >= kBehind)) {  // taken already
      acks_.push_back(SubscriptionAcknowledgement{server_id, message.sequence_number});
      co_return;
    }
    for (const auto& data : message.notification_data) {
      // The server ended the subscription (its lifetime ran out): make it again.
      const auto* status_change = data.get<StatusChangeNotification>();
      if (status_change && status_change->status.is_bad()) sub.lost = true;
    }
    handler = sub.handler;
    room = sub.room;
  }
  // The values go to the handler a slice at a time, the consumer's room awaited between slices:
  // the events of a message of very many values then wait in the message (held until its last
  // value is handed on) rather than pile up in front of the consumer. The message counts as taken
  // (and is acknowledged) once all of it is handed on: should the pump stop in between (the
  // connection lost), the server still holds it and the gap it leaves is filled again.
  struct Call {
    MonitoredItem item;
    const DataValue* value;
  };
  std::vector<Call> calls;
  bool first = true;
  for (const auto& data : message.notification_data) {
    const auto* change = data.get<DataChangeNotification>();
    if (!change) continue;
    const auto& values = change->monitored_items;
    for (std::size_t at = 0; at < values.size(); at += kValuesPerSlice) {
      if (!first && room) co_await room();
      first = false;
      calls.clear();
      {
        std::lock_guard lk(m_);
        auto sid = by_server_id_.find(server_id);
        if (sid == by_server_id_.end()) co_return;  // deleted meanwhile
        auto& sub = subs_.at(sid->second);
        const std::size_t end = std::min(values.size(), at + kValuesPerSlice);
        for (std::size_t i = at; i < end; ++i) {
          const Item* item = sub.item_of(values[i].client_handle);
          if (!item) continue;  // deleted meanwhile, or left behind by a faulted call
          calls.push_back(Call{item->info, &values[i].value});
        }
        counters_.data_changes += calls.size();
      }
      if (!handler) continue;
      for (auto& c : calls) {
        try {
          handler(c.item, *c.value);
        } catch (...) {
          // A failing handler loses its own value only; the pump goes on.
        }
      }
    }
  }
  std::lock_guard lk(m_);
  auto sid = by_server_id_.find(server_id);
  if (sid == by_server_id_.end()) co_return;
  acks_.push_back(SubscriptionAcknowledgement{server_id, message.sequence_number});
  subs_.at(sid->second).last_sequence = message.sequence_number;
}

asio::awaitable<void> Subscriptions::recover(std::shared_ptr<Session> session) {
  auto lock = co_await ops_.lock();
  TransferSubscriptionsRequest req;
  req.send_initial_values = true;
  std::vector<std::uint32_t> moved;  // client ids, in the order of the request
  std::vector<std::uint32_t> lost;
  NodeId now;
  {
    std::lock_guard lk(m_);
    now = current_session_;
    for (auto& [id, s] : subs_) {
      if (s.lost) {
        lost.push_back(id);
      } else if (s.session != now) {
        moved.push_back(id);
        req.subscription_ids.push_back(s.server_id);
      }
    }
  }
  if (!moved.empty()) {
    auto resp = co_await session->call<TransferSubscriptionsResponse>(std::move(req));
    std::vector<TransferResult> results;
    if (resp && resp->results.size() == moved.size()) results = std::move(resp->results);
    std::lock_guard lk(m_);
    for (std::size_t i = 0; i < moved.size(); ++i) {
      auto it = subs_.find(moved[i]);
      if (it == subs_.end()) continue;
      if (i < results.size() && results[i].status_code.is_good()) {
        it->second.session = now;
        ++counters_.transferred;
      } else {
        lost.push_back(moved[i]);
      }
    }
  }
  for (auto id : lost) {
    if (!co_await recreate(*session, id)) break;  // the connection failed; the next round retries
  }
}

asio::awaitable<bool> Subscriptions::recreate(Session& session, std::uint32_t id) {
  SubscriptionParameters parameters;
  {
    std::lock_guard lk(m_);
    auto it = subs_.find(id);
    if (it == subs_.end()) co_return true;
    parameters = it->second.parameters;
  }
  auto created =
      co_await session.call<CreateSubscriptionResponse>(subscription_request(parameters));
  if (!created) co_return false;
  std::vector<MonitoredItemCreateRequest> items;
  std::vector<std::uint32_t> item_ids;
  TimestampsToReturn timestamps = TimestampsToReturn::Both;
  {
    std::lock_guard lk(m_);
    auto it = subs_.find(id);
    if (it == subs_.end()) co_return true;
    auto& s = it->second;
    by_server_id_.erase(s.server_id);
    s.server_id = created->subscription_id;
    by_server_id_[s.server_id] = id;
    s.session = current_session_;
    s.lost = false;
    s.last_sequence = 0;  // the server's new subscription numbers its messages from 1
    ++counters_.recreated;
    timestamps = s.timestamps;
    for (auto& [item_id, item] : s.items) {
      item.server_id = 0;
      item_ids.push_back(item_id);
      items.push_back(item_request(item.request, item.handle));
    }
  }
  if (item_ids.empty()) co_return true;
  auto server_id = created->subscription_id;
  auto results =
      co_await create_items(session, server_id, timestamps, std::move(items),
                            [&](std::size_t i) { return renew_handle(id, item_ids[i]); });
  // An item the server cannot serve stays without one; only a lost connection is tried again.
  if (!results) co_return !may_fail_for_an_item_of(results.error());
  std::lock_guard lk(m_);
  auto it = subs_.find(id);
  if (it == subs_.end()) co_return true;
  for (std::size_t i = 0; i < item_ids.size(); ++i) {
    auto item = it->second.items.find(item_ids[i]);
    const auto& r = (*results)[i];
    if (item == it->second.items.end() || !r || r->status_code.is_bad()) continue;
    item->second.server_id = r->monitored_item_id;
    item->second.info.revised_sampling_interval_ms = r->revised_sampling_interval;
    item->second.info.revised_queue_size = r->revised_queue_size;
  }
  co_return true;
}

}  // namespace vellora::opcua
