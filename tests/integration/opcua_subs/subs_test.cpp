// Subscriptions and server data types against the node-opcua peer: notifications of the timer
// variable, deletions as the server answers them, notifications resuming after outages and a
// server restart without the application doing anything, lost notifications fetched again, first
// values published ahead of the items' answer, and structure values of described and undescribed
// types.

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <set>

#include "data_types.h"
#include "fault_peer.h"
#include "opcua/subscription.h"
#include "peer_fixture.h"
#include "peer_process.h"

using namespace vellora;
using namespace vellora::opcua;
using namespace vellora::opcua::testing;

namespace {

const NodeId kCounter(1, "Dynamic.Counter");

// What a data-change handler saw, readable from the test's thread.
struct Seen {
  std::mutex m;
  std::vector<std::pair<MonitoredItem, DataValue>> values;
  DataChangeHandler handler() {
    return [this](const MonitoredItem& item, const DataValue& v) {
      std::lock_guard lk(m);
      values.emplace_back(item, v);
    };
  }
  std::size_t count() {
    std::lock_guard lk(m);
    return values.size();
  }
  std::size_t count_of(std::uint32_t item) {
    std::lock_guard lk(m);
    return std::count_if(values.begin(), values.end(),
                         [&](const auto& v) { return v.first.id == item; });
  }
};

class SubsTest : public ::testing::Test {
 protected:
  std::unique_ptr<FaultPeer> make_proxy() { return FaultPeer::in_front_of(peer_port()); }

  // A started, connected session; `prepare` runs before it starts.
  std::shared_ptr<Session> open(const std::string& url, ClientConfig config,
                                std::function<void(std::shared_ptr<Session>)> prepare = {}) {
    auto client = Client::create(std::move(config)).value();
    auto eps = run(rt, client->get_endpoints(url));
    if (!eps || !*eps || !none_endpoint(**eps)) {
      ADD_FAILURE() << "no endpoints";
      return nullptr;
    }
    auto s = run(rt, client->connect_to_matching_endpoint(rt.executor(), *none_endpoint(**eps),
                                                          UserIdentity::anonymous()));
    if (!s || !*s) {
      ADD_FAILURE() << "connect failed";
      return nullptr;
    }
    auto session = std::move(**s);
    if (prepare) prepare(session);
    session->start();
    auto connected = run(rt, session->wait_until_settled());
    EXPECT_TRUE(connected && *connected);
    return session;
  }

  // A subscription with one item on the timer variable.
  std::pair<SubscriptionInfo, MonitoredItem> watch_counter(Subscriptions& subs, Seen& seen) {
    SubscriptionParameters p;
    p.publishing_interval_ms = 100;
    p.lifetime_count = 3000;  // outlives every outage of these tests
    p.max_keep_alive_count = 10;
    auto info = run(rt, subs.create_subscription(p, seen.handler()));
    EXPECT_TRUE(info && *info) << (info ? info->error().text() : "timed out");
    MonitoredItemRequest r;
    r.node_id = kCounter;
    r.sampling_interval_ms = 50;
    r.queue_size = 10;
    r.discard_oldest = true;
    auto items = run(rt, subs.create_monitored_items((*info)->id, {r}));
    EXPECT_TRUE(items && *items && (*items)->size() == 1 && (**items)[0]);
    return {**info, *(**items)[0]};
  }

  struct Watching {
    std::shared_ptr<Session> session;
    std::shared_ptr<Subscriptions> subs;
    SubscriptionInfo info;
    MonitoredItem item;
  };
  // A session on `url` with a subscription on the timer variable whose first changes arrived.
  std::optional<Watching> open_watching(const std::string& url, ClientConfig config, Seen& seen) {
    Watching w;
    w.session = open(url, std::move(config),
                     [&](std::shared_ptr<Session> s) { w.subs = Subscriptions::attach(s); });
    if (!w.session) return std::nullopt;
    std::tie(w.info, w.item) = watch_counter(*w.subs, seen);
    if (!eventually([&] { return seen.count() >= 2; })) return std::nullopt;
    return w;
  }
  // The client's ids still name the item on the server: its deletion succeeds there.
  void expect_item_deleted(Watching& w) {
    auto deleted = run(rt, w.subs->delete_monitored_items(w.info.id, {w.item.id}));
    ASSERT_TRUE(deleted && *deleted) << (deleted ? deleted->error().text() : "timed out");
    EXPECT_EQ((**deleted).at(0).code(), status::Good);
  }

  template <class Response, class Request>
  UaResult<Response> raw(Session& s, Request req) {
    auto r = run(rt, s.call<Response>(std::move(req)));
    return r ? std::move(*r) : UaResult<Response>(UaError{status::BadTimeout, "test bound"});
  }

  // Only a test about what the runtime's end takes with it destroys it early.
  std::unique_ptr<runtime::Runtime> owned_rt = std::make_unique<runtime::Runtime>(2);
  runtime::Runtime& rt = *owned_rt;
};

TEST_F(SubsTest, TimerChangesArriveAndDeletionsReachTheServer) {
  std::shared_ptr<Subscriptions> subs;
  auto session = open(url_for(peer_port()), test_config(),
                      [&](std::shared_ptr<Session> s) { subs = Subscriptions::attach(s); });
  ASSERT_TRUE(session);
  Seen seen;
  auto [info, item] = watch_counter(*subs, seen);
  EXPECT_EQ(item.node_id, kCounter);
  ASSERT_TRUE(eventually([&] { return seen.count() >= 5; })) << seen.count();
  {
    std::lock_guard lk(seen.m);
    std::uint32_t last = 0;
    for (auto& [it, v] : seen.values) {
      EXPECT_EQ(it.id, item.id);
      EXPECT_EQ(it.node_id, kCounter);
      ASSERT_TRUE(v.value && v.value->get_if<std::uint32_t>());
      EXPECT_GT(*v.value->get_if<std::uint32_t>(), last);  // each change once, in order
      last = *v.value->get_if<std::uint32_t>();
    }
  }
  EXPECT_GT(subs->counters().publish_responses, 0u);

  // An item the server refuses is that item's error only.
  MonitoredItemRequest bad;
  bad.node_id = NodeId(1, "No.Such.Node");
  MonitoredItemRequest good;
  good.node_id = NodeId(1, "Scalar.Int32");
  auto mixed = run(rt, subs->create_monitored_items(info.id, {bad, good}));
  ASSERT_TRUE(mixed && *mixed && (*mixed)->size() == 2);
  EXPECT_EQ((**mixed)[0].error().status.code(), status::BadNodeIdUnknown);
  ASSERT_TRUE((**mixed)[1]);

  const auto server_sub = *subs->server_subscription_id(info.id);
  const auto server_item = *subs->server_item_id(info.id, item.id);
  auto deleted = run(rt, subs->delete_monitored_items(info.id, {item.id, 999999}));
  ASSERT_TRUE(deleted && *deleted);
  EXPECT_EQ(**deleted, (std::vector<StatusCode>{StatusCode{status::Good},
                                                StatusCode{status::BadMonitoredItemIdInvalid}}));
  // The server no longer knows the item.
  DeleteMonitoredItemsRequest again;
  again.subscription_id = server_sub;
  again.monitored_item_ids = {server_item};
  auto r = raw<DeleteMonitoredItemsResponse>(*session, again);
  ASSERT_TRUE(r) << r.error().text();
  EXPECT_EQ(r->results.at(0).code(), status::BadMonitoredItemIdInvalid);

  auto gone = run(rt, subs->delete_subscriptions({info.id}));
  ASSERT_TRUE(gone && *gone);
  EXPECT_EQ((**gone).at(0).code(), status::Good);
  DeleteSubscriptionsRequest again_sub;
  again_sub.subscription_ids = {server_sub};
  auto r2 = raw<DeleteSubscriptionsResponse>(*session, again_sub);
  ASSERT_TRUE(r2) << r2.error().text();
  EXPECT_EQ(r2->results.at(0).code(), status::BadSubscriptionIdInvalid);
  auto unknown = run(rt, subs->delete_subscriptions({info.id}));
  EXPECT_EQ((**unknown).at(0).code(), status::BadSubscriptionIdInvalid);
  run(rt, session->disconnect());
}

TEST_F(SubsTest, SessionsLeftOpenEndWithTheRuntime) {
  // The pump holds the session and the subscriptions while its lanes wait: with Publish requests
  // outstanding, or idle in want of a subscription once the last one is deleted.
  Seen seen[2];
  std::vector<std::weak_ptr<void>> watched;
  for (bool keep : {true, false}) {
    std::shared_ptr<Subscriptions> subs;
    auto session = open(url_for(peer_port()), test_config(),
                        [&](std::shared_ptr<Session> s) { subs = Subscriptions::attach(s); });
    ASSERT_TRUE(session);
    auto& mine = seen[watched.size() / 2];
    auto [info, item] = watch_counter(*subs, mine);
    ASSERT_TRUE(eventually([&] { return mine.count() >= 2; }));
    if (!keep) {
      auto gone = run(rt, subs->delete_subscriptions({info.id}));
      ASSERT_TRUE(gone && *gone);
      std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the lanes go idle
    }
    watched.push_back(session);
    watched.push_back(subs);
  }
  for (auto& w : watched) EXPECT_FALSE(w.expired());  // running, never disconnected
  owned_rt.reset();
  for (auto& w : watched) EXPECT_TRUE(w.expired());
}

TEST_F(SubsTest, NotificationsResumeAfterOutagesWithTheSameIds) {
  struct Case {
    const char* name;
    std::chrono::milliseconds outage;  // how long new connections are refused
  };
  // A short outage finds the session still alive; a long one outlives the session on the server,
  // so its subscription must move to (or be made again in) the new session.
  for (auto c : {Case{"session kept", 0ms}, Case{"session expired", 4000ms}}) {
    SCOPED_TRACE(c.name);
    auto proxy = make_proxy();
    auto config = test_config();
    config.session_timeout = 1500ms;
    config.session_retry_limit = 100;
    std::shared_ptr<Subscriptions> subs;
    auto session = open(url_for(proxy->port()), config,
                        [&](std::shared_ptr<Session> s) { subs = Subscriptions::attach(s); });
    ASSERT_TRUE(session);
    Seen seen;
    auto [info, item] = watch_counter(*subs, seen);
    ASSERT_TRUE(eventually([&] { return seen.count() >= 2; }));

    proxy->set_refusing(true);
    proxy->drop_connections();
    std::this_thread::sleep_for(c.outage);
    proxy->set_refusing(false);
    ASSERT_TRUE(eventually([&] { return !session->is_transport_up(); }, 2s) ||
                session->is_transport_up());
    const auto before = seen.count();
    EXPECT_TRUE(eventually([&] { return seen.count() >= before + 5; }, 20s))
        << before << " then " << seen.count();
    EXPECT_GE(proxy->connections_accepted(), 2);
    if (c.outage > 0ms) {
      auto n = subs->counters();
      EXPECT_EQ(n.transferred + n.recreated, 1u);
    }
    // The application's ids still name the item and the subscription.
    auto deleted = run(rt, subs->delete_monitored_items(info.id, {item.id}));
    ASSERT_TRUE(deleted && *deleted) << (deleted ? deleted->error().text() : "timed out");
    EXPECT_EQ((**deleted).at(0).code(), status::Good);
    auto gone = run(rt, subs->delete_subscriptions({info.id}));
    ASSERT_TRUE(gone && *gone);
    EXPECT_EQ((**gone).at(0).code(), status::Good);
    run(rt, session->disconnect());
  }
}

// The counter's values as the handler saw them, in order.
std::vector<std::uint32_t> counter_values(Seen& seen) {
  std::lock_guard lk(seen.m);
  std::vector<std::uint32_t> out;
  for (auto& [item, v] : seen.values)
    if (v.value && v.value->get_if<std::uint32_t>())
      out.push_back(*v.value->get_if<std::uint32_t>());
  return out;
}

// The counter values a plain chunk carries when it is a Publish answer with notifications.
std::optional<std::vector<std::uint32_t>> notified_values(const std::vector<std::uint8_t>& chunk) {
  constexpr std::size_t kBody = 24;  // header, channel id, token id, sequence number, request id
  if (chunk.size() < kBody + 4 || std::string(chunk.begin(), chunk.begin() + 3) != "MSG" ||
      chunk[3] != 'F')
    return std::nullopt;
  auto r = decode_response<PublishResponse>(std::span(chunk).subspan(kBody));
  if (!r || r->notification_message.notification_data.empty()) return std::nullopt;
  std::vector<std::uint32_t> out;
  for (const auto& data : r->notification_message.notification_data)
    if (const auto* change = data.get<DataChangeNotification>())
      for (const auto& n : change->monitored_items)
        if (n.value.value && n.value.value->get_if<std::uint32_t>())
          out.push_back(*n.value.value->get_if<std::uint32_t>());
  return out;
}

TEST_F(SubsTest, ALostNotificationIsFetchedAgainBeforeTheNextIsDelivered) {
  // The third notification message is sent under a request id nobody waits for, as if its answer
  // had been lost with a dropped connection: the sequence number of the next one shows the gap.
  struct Dropped {
    std::mutex m;
    int messages = 0;
    std::vector<std::uint32_t> values;  // what the dropped message carried
  };
  auto dropped = std::make_shared<Dropped>();
  auto proxy = FaultPeer::in_front_of(
      peer_port(),
      [dropped](std::vector<std::uint8_t> chunk) -> std::optional<std::vector<std::uint8_t>> {
        auto values = notified_values(chunk);
        std::lock_guard lk(dropped->m);
        if (!values || ++dropped->messages != 3) return std::nullopt;
        dropped->values = std::move(*values);
        const std::uint32_t nobody = 0x7FFFFFF0;
        std::memcpy(chunk.data() + 20, &nobody, 4);
        return chunk;
      });
  Seen seen;
  auto w = open_watching(url_for(proxy->port()), test_config(), seen);
  ASSERT_TRUE(w);
  ASSERT_TRUE(eventually(
      [&] {
        std::lock_guard lk(dropped->m);
        return dropped->messages >= 6 && seen.count() >= 8;
      },
      20s));
  auto n = w->subs->counters();
  EXPECT_EQ(n.republished, 1u);
  EXPECT_EQ(n.missed, 0u);
  // Each value of the lost message delivered once, and everything in order.
  const auto values = counter_values(seen);
  std::vector<std::uint32_t> lost;
  {
    std::lock_guard lk(dropped->m);
    lost = dropped->values;
  }
  EXPECT_FALSE(lost.empty());
  for (auto v : lost) EXPECT_EQ(std::count(values.begin(), values.end(), v), 1) << v;
  EXPECT_TRUE(std::is_sorted(values.begin(), values.end()) &&
              std::adjacent_find(values.begin(), values.end()) == values.end());
  run(rt, w->session->disconnect());
}

TEST_F(SubsTest, FirstValuesPublishedBeforeTheItemsAnswerAreDelivered) {
  // The answer to CreateMonitoredItems is held back until a Publish answer with notifications has
  // gone ahead of it (their sequence numbers swapped, so the channel sees them in order), as a
  // server that publishes the first values at once would send them. The nodes never change: a
  // first value lost there is never made up by a later one.
  struct Held {
    std::mutex m;
    std::optional<std::vector<std::uint8_t>> answer;
    int overtaken = 0;
  };
  auto held = std::make_shared<Held>();
  auto proxy = FaultPeer::in_front_of(
      peer_port(),
      [held](std::vector<std::uint8_t> chunk) -> std::optional<std::vector<std::uint8_t>> {
        std::lock_guard lk(held->m);
        if (message_type(chunk) == CreateMonitoredItemsResponse::kBinaryEncodingId &&
            !held->overtaken) {
          held->answer = std::move(chunk);
          return std::vector<std::uint8_t>{};
        }
        if (!held->answer || !notified_values(chunk)) return std::nullopt;
        auto answer = std::move(*held->answer);
        held->answer.reset();
        ++held->overtaken;
        std::swap_ranges(chunk.begin() + 16, chunk.begin() + 20, answer.begin() + 16);
        chunk.insert(chunk.end(), answer.begin(), answer.end());
        return chunk;
      });
  Seen seen;
  std::shared_ptr<Subscriptions> subs;
  auto session = open(url_for(proxy->port()), test_config(),
                      [&](std::shared_ptr<Session> s) { subs = Subscriptions::attach(s); });
  ASSERT_TRUE(session);
  SubscriptionParameters p;
  p.publishing_interval_ms = 100;
  auto info = run(rt, subs->create_subscription(p, seen.handler()));
  ASSERT_TRUE(info && *info);
  std::vector<MonitoredItemRequest> requests(3);
  for (std::size_t i = 0; i < requests.size(); ++i)
    requests[i].node_id = NodeId(1, fmt::format("Addr.Big.{:04d}", i));
  auto items = run(rt, subs->create_monitored_items((*info)->id, requests));
  ASSERT_TRUE(items && *items && (*items)->size() == requests.size());
  {
    std::lock_guard lk(held->m);
    ASSERT_EQ(held->overtaken, 1);
  }
  auto first_values = [&] {
    std::lock_guard lk(seen.m);
    std::set<std::uint32_t> ids;
    for (auto& [item, v] : seen.values) ids.insert(item.id);
    return ids.size();
  };
  EXPECT_TRUE(eventually([&] { return first_values() == requests.size(); }, 20s))
      << first_values() << " of " << requests.size() << " first values came";
  // The items are the server's: they can be deleted there.
  std::vector<std::uint32_t> ids;
  for (const auto& item : **items) ids.push_back(item->id);
  auto deleted = run(rt, subs->delete_monitored_items((*info)->id, ids));
  ASSERT_TRUE(deleted && *deleted);
  for (auto code : **deleted) EXPECT_EQ(code.code(), status::Good);
  run(rt, session->disconnect());
}

TEST_F(SubsTest, ASubscriptionTheServerForgotIsMadeAgainUnderTheSameIds) {
  Seen seen;
  auto w = open_watching(url_for(peer_port()), test_config(), seen);
  ASSERT_TRUE(w);
  // Gone on the server behind the client's back, as when its lifetime ran out unnoticed: Publish
  // answers BadNoSubscription.
  DeleteSubscriptionsRequest forget;
  forget.subscription_ids = {*w->subs->server_subscription_id(w->info.id)};
  auto r = raw<DeleteSubscriptionsResponse>(*w->session, forget);
  ASSERT_TRUE(r) << r.error().text();
  ASSERT_TRUE(eventually([&] { return w->subs->counters().recreated == 1; }));
  const auto before = seen.count();
  EXPECT_TRUE(eventually([&] { return seen.count() >= before + 3; }));
  expect_item_deleted(*w);
  run(rt, w->session->disconnect());
}

// A subscription made again after the server forgot it, when the server now faults the whole
// CreateMonitoredItems call for one of its nodes: the other items are made again and their values
// go on; the faulting node stays without an item on the server.
TEST_F(SubsTest, ASubscriptionMadeAgainKeepsTheItemsTheServerServes) {
  const NodeId poison(1, "Churn.0001");
  std::atomic<bool> faulting = false;
  auto p = faulting_monitored_items(
      peer_port(), [&](const NodeId& node) { return faulting.load() && node == poison; },
      status::BadInternalError);
  Seen seen;
  auto w = open_watching(url_for(p->port()), test_config(), seen);
  ASSERT_TRUE(w);
  MonitoredItemRequest r;
  r.node_id = poison;
  auto made = run(rt, w->subs->create_monitored_items(w->info.id, {r}));
  ASSERT_TRUE(made && *made && (**made)[0]);
  const auto poison_item = (**made)[0]->id;

  faulting = true;
  DeleteSubscriptionsRequest forget;
  forget.subscription_ids = {*w->subs->server_subscription_id(w->info.id)};
  ASSERT_TRUE(raw<DeleteSubscriptionsResponse>(*w->session, forget));
  ASSERT_TRUE(eventually([&] { return w->subs->counters().recreated == 1; }));
  // Counted as made again before its items are asked for.
  EXPECT_TRUE(
      eventually([&] { return w->subs->server_item_id(w->info.id, w->item.id).value_or(0) != 0; }));
  const auto before = seen.count_of(w->item.id);
  EXPECT_TRUE(eventually([&] { return seen.count_of(w->item.id) >= before + 3; }))
      << "no values after the subscription was made again";
  EXPECT_EQ(w->subs->server_item_id(w->info.id, poison_item), std::optional<std::uint32_t>(0));
  run(rt, w->session->disconnect());
}

// A server that makes the items before the node it faults on and then faults the whole call keeps
// those items reporting under the handles of that call, and never says their ids. Each value still
// comes once per item: when items are added, and when the subscription is made again after the
// server forgot it. The static nodes send one first value per item the server holds for them; the
// timer node sends each count once.
TEST_F(SubsTest, AValueComesOnceAfterACallTheServerMadeItemsOfAndFaulted) {
  const NodeId poison(1, "Churn.0001");
  const NodeId quiet_a(1, "Many.000"), quiet_b(1, "Many.001");
  std::atomic<bool> faulting = true;
  auto made_before = std::make_shared<std::atomic<int>>(0);
  auto p = faulting_monitored_items(
      peer_port(), [&](const NodeId& node) { return faulting.load() && node == poison; },
      status::BadInternalError, FaultedCallMakes::ItemsBefore, made_before);
  Seen seen;
  auto w = open_watching(url_for(p->port()), test_config(), seen);
  ASSERT_TRUE(w);
  auto request = [](const NodeId& node) {
    MonitoredItemRequest r;
    r.node_id = node;
    return r;
  };
  auto items =
      run(rt, w->subs->create_monitored_items(w->info.id, {request(kCounter), request(quiet_a),
                                                           request(poison), request(quiet_b)}));
  ASSERT_TRUE(items && *items && (*items)->size() == 4);
  const auto& made = **items;
  ASSERT_TRUE(made[0] && made[1] && made[3]);
  ASSERT_FALSE(made[2]);
  EXPECT_EQ(made[2].error().status.code(), status::BadInternalError);
  ASSERT_GE(made_before->load(), 2) << "the server made none of the items before the faulting one";
  const auto counter = made[0]->id;
  const std::uint32_t quiet[] = {made[1]->id, made[3]->id};

  // Settled once the timer item had several more publishes: the first values of items made with
  // the call came with the first of them.
  auto settled = [&](std::size_t from) {
    return eventually([&] {
      return seen.count_of(w->item.id) >= from + 5 &&
             std::all_of(std::begin(quiet), std::end(quiet),
                         [&](std::uint32_t id) { return seen.count_of(id) >= 1; });
    });
  };
  auto counts_of_the_timer = [&](std::size_t skip) {
    std::lock_guard lk(seen.m);
    std::map<std::uint32_t, int> counts;
    std::size_t n = 0;
    for (const auto& [item, v] : seen.values)
      if (item.id == counter && n++ >= skip) ++counts[*v.value->get_if<std::uint32_t>()];
    return counts;
  };
  ASSERT_TRUE(settled(seen.count_of(w->item.id)));
  for (auto id : quiet) EXPECT_EQ(seen.count_of(id), 1u) << "item " << id;
  for (const auto& [count, times] : counts_of_the_timer(0)) EXPECT_EQ(times, 1) << count;

  // The poison made while the server serves it, then the subscription forgotten while it faults:
  // made again, the call for every item faults after the server made those before the poison.
  faulting = false;
  auto later = run(rt, w->subs->create_monitored_items(w->info.id, {request(poison)}));
  ASSERT_TRUE(later && *later && (**later)[0]);
  faulting = true;
  const int made_so_far = made_before->load();
  const std::size_t quiet_before = seen.count_of(quiet[0]);
  DeleteSubscriptionsRequest forget;
  forget.subscription_ids = {*w->subs->server_subscription_id(w->info.id)};
  ASSERT_TRUE(raw<DeleteSubscriptionsResponse>(*w->session, forget));
  ASSERT_TRUE(eventually([&] {
    return w->subs->counters().recreated == 1 &&
           w->subs->server_item_id(w->info.id, quiet[1]).value_or(0) != 0;
  }));
  EXPECT_GT(made_before->load(), made_so_far);
  const std::size_t timer_before = seen.count_of(counter);
  ASSERT_TRUE(eventually([&] {
    return seen.count_of(w->item.id) >= timer_before + 5 &&
           std::all_of(std::begin(quiet), std::end(quiet),
                       [&](std::uint32_t id) { return seen.count_of(id) >= quiet_before + 1; });
  }));
  for (auto id : quiet) EXPECT_EQ(seen.count_of(id), quiet_before + 1) << "item " << id;
  for (const auto& [count, times] : counts_of_the_timer(timer_before)) EXPECT_EQ(times, 1) << count;
  run(rt, w->session->disconnect());
}

// A CreateMonitoredItems call the server refuses because it does not know the subscription fails
// as a whole at once: no item of it can succeed alone, so it is not asked again in parts.
TEST_F(SubsTest, ACallForASubscriptionTheServerDoesNotKnowIsNotSplit) {
  std::atomic<int> calls = 0;
  auto p = make_proxy();
  p->rewrite_requests([&](std::vector<std::uint8_t> c) -> std::optional<std::vector<std::uint8_t>> {
    if (message_type(c) != CreateMonitoredItemsRequest::kBinaryEncodingId) return std::nullopt;
    ++calls;
    return rewrite_answer<CreateMonitoredItemsRequest>(
        std::move(c), [](CreateMonitoredItemsRequest& r) { r.subscription_id = 0x7fff0000u; });
  });
  std::shared_ptr<Subscriptions> subs;
  auto session = open(url_for(p->port()), test_config(),
                      [&](std::shared_ptr<Session> s) { subs = Subscriptions::attach(s); });
  ASSERT_TRUE(session);
  Seen seen;
  auto info = run(rt, subs->create_subscription(SubscriptionParameters{}, seen.handler()));
  ASSERT_TRUE(info && *info);
  std::vector<MonitoredItemRequest> requests(6);
  for (std::size_t i = 0; i < requests.size(); ++i)
    requests[i].node_id = NodeId(1, fmt::format("Many.{:03}", i));
  auto made = run(rt, subs->create_monitored_items((*info)->id, requests));
  ASSERT_TRUE(made);
  EXPECT_EQ(calls.load(), 1) << "CreateMonitoredItems calls";
  ASSERT_FALSE(*made);
  EXPECT_EQ(made->error().status.code(), status::BadSubscriptionIdInvalid) << made->error().text();
  run(rt, session->disconnect());
}

TEST_F(SubsTest, ValuesResumeAfterTheServerRestartsOnTheSamePort) {
  test::PeerProcess peer;
  ASSERT_TRUE(peer.start());
  auto config = test_config();
  config.retry_interval = 200ms;
  config.max_retry_interval = 2s;
  config.session_retry_limit = 60;  // two minutes of growing pauses
  Seen seen;
  auto w = open_watching(peer.url(), config, seen);
  ASSERT_TRUE(w);

  peer.stop();
  ASSERT_TRUE(peer.start());
  // The new server knows neither the session nor the subscription: both are made anew.
  const auto before = seen.count();
  EXPECT_TRUE(eventually([&] { return seen.count() >= before + 3; }, 60s))
      << before << " then " << seen.count();
  EXPECT_EQ(w->session->state(), SessionState::Connected);
  EXPECT_EQ(w->subs->counters().recreated, 1u);
  expect_item_deleted(*w);
  run(rt, w->session->disconnect());
}

TEST_F(SubsTest, StructuresOfDescribedTypesAreDecodedOthersStayRawByteExact) {
  auto registry = std::make_shared<DataTypeRegistry>();
  auto config = test_config();
  config.request_timeout = 20s;  // bounds the whole walk; a busy machine must not cut it short
  auto session = open(url_for(peer_port()), config, [&](std::shared_ptr<Session> s) {
    load_data_types_on_activation(*s, registry);
  });
  ASSERT_TRUE(session);
  // The peer's own 301 types and those of namespace 0, loaded before the session counted as
  // connected.
  EXPECT_GT(registry->size(), 301u);
  EXPECT_EQ(registry->find_data_type(NodeId(338))->binary_encoding_id, NodeId(340));  // BuildInfo

  struct Case {
    const char* node;
    bool decoded;
    NodeId data_type;
    std::vector<std::uint8_t> body;
  };
  const std::vector<Case> cases = {
      {"Struct.Point", true, NodeId(1, "VelloraPoint"), {3, 0, 0, 0, 0xfc, 0xff, 0xff, 0xff}},
      {"Struct.Unknown", false, NodeId(), {1, 2, 3, 0, 255, 254, 7}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.node);
    auto values = run(rt, read(*session, {value_of(NodeId(1, c.node))}));
    ASSERT_TRUE(values && *values);
    const auto& v = (**values).at(0);
    ASSERT_TRUE(v.value);
    const auto* object = v.value->get_if<ExtensionObject>();
    ASSERT_TRUE(object);
    auto view = registry->classify(*object);
    EXPECT_EQ(view.decoded, c.decoded);
    EXPECT_EQ(view.data_type_id, c.data_type);
    EXPECT_EQ(object->body.bytes(), c.body);
  }
  run(rt, session->disconnect());
}

}  // namespace
