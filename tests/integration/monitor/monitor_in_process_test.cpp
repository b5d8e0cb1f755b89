// Monitoring in-process, where a test must look into entries, the server's side or the wire: the
// database refusing a change, overlapping calls on one connection, live items deleted before their
// group, and polling and subscriptions behind a misbehaving proxy (a limit on nodes per Read, a
// Read answering fewer results, a connection dropped while Publish requests are outstanding), and
// a monitor mode switched while a connection is away.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstring>
#include <future>
#include <limits>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "app/dispatcher.h"
#include "app/live_lookup.h"
#include "app/setup.h"
#include "commands/connection/connections.h"
#include "commands/connection/settings_set.h"
#include "commands/monitor/entry_points.h"
#include "commands/monitor/saved_nodes.h"
#include "commands/monitor/subscription_monitoring.h"
#include "driver_session.h"
#include "fault_peer.h"
#include "in_process_app.h"
#include "opcua/binary.h"
#include "opcua/node_id_text.h"
#include "opcua/structures.h"
#include "opcua/subscription.h"
#include "peer_fixture.h"
#include "runtime/timeout.h"
#include "runtime/wait_list.h"

using namespace vellora;
using namespace std::chrono_literals;
using opcua::testing::eventually;
using opcua::testing::FaultPeer;
using opcua::testing::rewrite_answer;
using opcua::testing::run;

namespace {

// The answer to the operation-limits Read: four UInt32 operation limits (the peer sets no limit),
// the first MaxNodesPerRead, then MaxBrowseContinuationPoints.
bool is_limits_answer(const opcua::ReadResponse& r) {
  return r.results.size() == 5 &&
         std::all_of(r.results.begin(), r.results.begin() + 4, [](const opcua::DataValue& v) {
           return v.value && v.value->get_if<std::uint32_t>();
         });
}

class MonitorInProcess : public test::InProcessApp {
 protected:
  // Keeps the "data-change" events the core sends, each keyed by its connection and node.
  MonitorInProcess()
      : InProcessApp(app::Host{{},
                               [this](const std::string& event, std::string key, std::string text) {
                                 if (event != "data-change") return;
                                 const auto now = runtime::Clock::now();
                                 auto payload = app::Json::parse(text);
                                 EXPECT_EQ(key, payload["connection_id"].get<std::string>() + '\n' +
                                                    payload["node_id"].get<std::string>());
                                 std::lock_guard lk(m);
                                 received.push_back(std::move(payload));
                                 received_at.push_back(now);
                               },
                               [this] { return room(); },
                               {},
                               {}}) {}

  // The host's room for live values, a gate: every wait for room is counted, and while the gate
  // is shut the waits that came after it shut are held (none before it is shut).
  asio::awaitable<void> room() {
    std::uint64_t ticket = 0;
    {
      std::lock_guard lk(gate_m);
      ticket = ++asked;
    }
    auto through = [this, ticket] {
      std::lock_guard lk(gate_m);
      return ticket <= allowed;
    };
    while (!through()) co_await gate.wait(through);
  }
  void shut_gate() {
    std::lock_guard lk(gate_m);
    allowed = asked;
  }
  void open_gate() {
    {
      std::lock_guard lk(gate_m);
      allowed = std::numeric_limits<std::uint64_t>::max();
    }
    gate.locked([&] { gate.wake_all_locked(); });
  }
  // The waits held by the shut gate.
  std::uint64_t held() {
    std::lock_guard lk(gate_m);
    return asked > allowed ? asked - allowed : 0;
  }

  // A proxy in front of the peer that passes every answer chunk through `rewrite`.
  std::unique_ptr<FaultPeer> proxy(
      std::function<std::vector<std::uint8_t>(std::vector<std::uint8_t>)> rewrite = {}) {
    return FaultPeer::in_front_of(static_cast<std::uint16_t>(test::peer_port()),
                                  [rewrite](std::vector<std::uint8_t> c) {
                                    if (rewrite) c = rewrite(std::move(c));
                                    return std::optional(std::move(c));
                                  });
  }

  std::string connect(const std::string& url) {
    app::ConnectionRecord a;
    a.name = "C";
    a.url = url;
    a.endpoint_url = url;
    a.security_policy = "http://opcfoundation.org/UA/SecurityPolicy#None";
    auto info = run(rt, commands::connect(state, dispatcher, a));
    EXPECT_TRUE(info && info->ok()) << (info ? info->error() : "timed out");
    return info && info->ok() ? info->value()["id"].get<std::string>() : "";
  }

  Result<app::Json> call(asio::awaitable<Result<app::Json>> op) {
    auto r = run(rt, std::move(op));
    return r ? std::move(*r) : Result<app::Json>(Error{"timed out"});
  }

  // Saves the node into `group` (or the connection's first) and answers its saved-node id.
  std::string save(const std::string& conn, const std::string& node,
                   const std::string& group = "") {
    commands::SaveNodeArgs a;
    a.conn_id = conn;
    a.monitor_id = group;
    a.node_id = node;
    auto n = call(commands::save_node(state, a));
    EXPECT_TRUE(n.ok()) << n.error();
    return n.ok() ? n.value()["id"].get<std::string>() : "";
  }

  void set_mode(app::MonitorMode mode, std::uint32_t interval_ms = 100) {
    auto s = state->settings.get();
    s.monitor_mode = mode;
    s.poll_interval_ms = interval_ms;
    state->settings.set(s);
  }

  // Events per node id received so far.
  std::map<std::string, std::vector<app::Json>> events() {
    std::lock_guard lk(m);
    std::map<std::string, std::vector<app::Json>> out;
    for (const auto& e : received) out[e["node_id"].get<std::string>()].push_back(e);
    return out;
  }
  // When each event of the node on the connection arrived.
  std::vector<runtime::Clock::time_point> arrivals(const std::string& conn,
                                                   const std::string& node) {
    std::lock_guard lk(m);
    std::vector<runtime::Clock::time_point> out;
    for (std::size_t i = 0; i < received.size(); ++i)
      if (received[i]["connection_id"] == conn && received[i]["node_id"] == node)
        out.push_back(received_at[i]);
    return out;
  }
  void clear_events() {
    std::lock_guard lk(m);
    received.clear();
    received_at.clear();
  }
  bool each_has(const std::vector<std::string>& nodes, std::size_t n) {
    return eventually([&] {
      auto ev = events();
      return std::all_of(nodes.begin(), nodes.end(),
                         [&](const auto& node) { return ev[node].size() >= n; });
    });
  }

  // Starts the monitoring of every saved node of `ids` at once while the connection's
  // subscription lock is held, so that they queue and its next holder serves them in one
  // CreateMonitoredItems call; each one's answer, in order (none when they did not all queue).
  std::vector<std::optional<Result<app::Json>>> start_together(
      const std::string& conn, const std::vector<std::string>& ids) {
    auto live = app::live_connection(*state, conn);
    auto held = live ? live->try_hold_subscription() : std::nullopt;
    if (!held) return {};
    auto start = [&](std::string id) -> asio::awaitable<std::optional<Result<app::Json>>> {
      co_return co_await commands::start_monitoring(state, dispatcher, std::move(id));
    };
    std::vector<std::future<std::optional<Result<app::Json>>>> started;
    for (const auto& id : ids)
      started.push_back(asio::co_spawn(rt.executor(), start(id), asio::use_future));
    const bool queued = eventually([&] { return live->queued_item_requests() == ids.size(); });
    held->lock.unlock();
    std::vector<std::optional<Result<app::Json>>> answers;
    for (auto& f : started) answers.push_back(f.get());
    if (!queued) return {};
    return answers;
  }

  std::shared_ptr<opcua::Subscriptions> subscriptions_of(const std::string& conn) {
    return state->connections
        .read(conn,
              [](const app::ConnectionEntry& e) { return e.live->subscription().subscriptions; })
        .value_or(nullptr);
  }

  std::mutex gate_m;
  std::uint64_t asked = 0, allowed = std::numeric_limits<std::uint64_t>::max();
  runtime::detail::WaitList gate;

  std::mutex m;
  std::vector<app::Json> received;
  std::vector<runtime::Clock::time_point> received_at;  // of each event in `received`
};

}  // namespace

// The database refusing a change: the command answers its text and the map keeps no change.
TEST_F(MonitorInProcess, RefusedDatabaseWritesAreNoSuccess) {
  const app::ConnectionRecord row{.id = "c1", .name = "One", .url = "opc.tcp://127.0.0.1:1"};
  ASSERT_TRUE(commands::save_connection(*state, row).ok());
  app::ConnectionEntry entry;
  entry.stored = row;
  state->connections.insert("c1", std::move(entry));
  const auto kept = save("c1", "ns=1;s=Kept");
  auto exec = [&](const char* sql) {
    ASSERT_TRUE(state->db.lock().value()->execute(sql).ok()) << sql;
  };
  exec(
      "CREATE TRIGGER no_nodes BEFORE INSERT ON saved_nodes BEGIN SELECT RAISE(ABORT, 'nodes "
      "refused'); END");
  exec(
      "CREATE TRIGGER no_deletes BEFORE DELETE ON saved_nodes BEGIN SELECT RAISE(ABORT, 'deletes "
      "refused'); END");
  exec(
      "CREATE TRIGGER no_groups BEFORE INSERT ON monitors BEGIN SELECT RAISE(ABORT, 'groups "
      "refused'); END");

  commands::SaveNodeArgs a;
  a.conn_id = "c1";
  a.node_id = "ns=1;s=New";
  struct Case {
    std::string what;
    std::function<Result<app::Json>()> op;
    std::string expected;
  };
  const Case cases[] = {
      {"save_node", [&] { return call(commands::save_node(state, a)); }, "nodes refused"},
      // A trigger's refusal is a constraint of SQLite's, which names the group instead.
      {"create_monitor", [&] { return call(commands::create_monitor(state, "c1", "G")); },
       "a monitor named 'G' already exists for this connection"},
      {"remove_saved_node", [&] { return call(commands::remove_saved_node(state, kept)); },
       "deletes refused"},
  };
  const auto groups_before = state->monitors.size();
  for (const auto& c : cases) {
    auto r = c.op();
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error(), c.expected) << c.what;
  }
  EXPECT_EQ(state->monitors.size(), groups_before);
  EXPECT_EQ(state->saved_nodes.size(), 1u);
  EXPECT_TRUE(state->saved_nodes.contains(kept));
}

// Saves racing for a connection's first group all succeed: the group they share has its row stored
// before any of them refers to it (the foreign key refused saves that found it in the map too
// early).
TEST_F(MonitorInProcess, SavesRacingForTheFirstGroupAllSucceed) {
  auto save_one = [&](std::string conn,
                      std::string node) -> asio::awaitable<std::optional<Result<app::Json>>> {
    commands::SaveNodeArgs a;
    a.conn_id = std::move(conn);
    a.node_id = std::move(node);
    co_return co_await commands::save_node(state, std::move(a));
  };
  for (int round = 0; round < 20; ++round) {
    const auto conn = fmt::format("race{}", round);
    const app::ConnectionRecord row{.id = conn, .name = conn, .url = "opc.tcp://127.0.0.1:1"};
    ASSERT_TRUE(commands::save_connection(*state, row).ok());
    app::ConnectionEntry entry;
    entry.stored = row;
    state->connections.insert(conn, std::move(entry));
    std::vector<std::future<std::optional<Result<app::Json>>>> saved;
    for (int i = 0; i < 16; ++i)
      saved.push_back(asio::co_spawn(rt.executor(), save_one(conn, fmt::format("ns=1;s=N{}", i)),
                                     asio::use_future));
    std::set<std::string> groups;
    for (auto& f : saved) {
      auto r = f.get();
      ASSERT_TRUE(r && r->ok()) << "round " << round << ": " << (r ? r->error() : "");
      groups.insert(r->value()["monitor_id"].get<std::string>());
    }
    EXPECT_EQ(groups.size(), 1u) << "round " << round;
  }
  EXPECT_EQ(state->monitors.size(), 20u);
  EXPECT_EQ(state->saved_nodes.size(), 320u);
}

// Overlapping calls on one connection make one subscription and one poll task.
TEST_F(MonitorInProcess, OverlappingCallsShareOneSubscriptionAndOnePollTask) {
  const auto conn = connect(test::peer_url());
  ASSERT_FALSE(conn.empty());
  // Wrapped in optionals only because a future wants a default-constructible result.
  auto save_one = [&](std::string node) -> asio::awaitable<std::optional<Result<app::Json>>> {
    commands::SaveNodeArgs a;
    a.conn_id = conn;
    a.node_id = std::move(node);
    co_return co_await commands::save_node(state, std::move(a));
  };
  auto start = [&](std::string id) -> asio::awaitable<std::optional<Result<app::Json>>> {
    co_return co_await commands::start_monitoring(state, dispatcher, std::move(id));
  };
  // Saves that overlap on a connection without groups share the one "default" group.
  std::vector<std::future<std::optional<Result<app::Json>>>> saved;
  for (int i = 0; i < 6; ++i)
    saved.push_back(asio::co_spawn(rt.executor(), save_one(fmt::format("ns=1;s=Churn.{:04}", i)),
                                   asio::use_future));
  std::vector<std::string> ids;
  for (auto& f : saved) {
    auto r = f.get();
    ASSERT_TRUE(r && r->ok()) << (r ? r->error() : "");
    ids.push_back(r->value()["id"].get<std::string>());
  }
  EXPECT_EQ(state->monitors.size(), 1u);
  std::vector<std::future<std::optional<Result<app::Json>>>> started;
  for (const auto& id : ids)
    started.push_back(asio::co_spawn(rt.executor(), start(id), asio::use_future));
  for (auto& f : started) {
    auto r = f.get();
    EXPECT_TRUE(r && r->ok()) << (r ? r->error() : "");
  }
  auto subs = subscriptions_of(conn);
  ASSERT_TRUE(subs);
  int on_server = 0;
  for (std::uint32_t id = 1; id < 64; ++id) on_server += subs->server_subscription_id(id) ? 1 : 0;
  EXPECT_EQ(on_server, 1);
  EXPECT_EQ(state->connections.read(
                conn, [](const app::ConnectionEntry& e) { return e.live->item_count(); }),
            std::optional<std::size_t>(6));

  // Polling, on a connection of its own (whose events no subscription mixes with): five
  // overlapping starts leave one task.
  const auto polled = connect(test::peer_url());
  ASSERT_FALSE(polled.empty());
  const std::string node = "ns=1;s=Churn.0000";
  const auto polled_id = save(polled, node);
  state->saved_nodes.update(polled_id, [](app::SavedNode& n) { n.monitored = true; });
  set_mode(app::MonitorMode::polling);
  std::vector<std::future<void>> polls;
  for (int i = 0; i < 5; ++i)
    polls.push_back(asio::co_spawn(
        rt.executor(), commands::start_polling(state, dispatcher, polled), asio::use_future));
  for (auto& f : polls) f.get();
  // One task sleeps the interval after each cycle's events, so however slow the machine is, the
  // node's events are never closer than 100 ms; five tasks would read it several times in each.
  constexpr std::size_t kReads = 8;
  ASSERT_TRUE(eventually([&] { return arrivals(polled, node).size() >= kReads; }, 60s));
  const auto at = arrivals(polled, node);
  auto closest = runtime::Clock::duration::max();
  for (std::size_t i = 1; i < at.size(); ++i) closest = std::min(closest, at[i] - at[i - 1]);
  EXPECT_GE(closest, 90ms) << "more than one poll task reads the connection";
  run(rt, commands::stop_poll_task(state, polled));
  clear_events();
  std::this_thread::sleep_for(300ms);
  EXPECT_TRUE(arrivals(polled, node).empty()) << "a poll task outlived its stop";
}

// Starts that overlap while the subscription lock is held are served together by its next holder:
// one CreateMonitoredItems call makes every item, and each command answers its own node's outcome.
TEST_F(MonitorInProcess, OverlappingStartsShareOneCreateMonitoredItemsCall) {
  std::mutex seen_m;
  std::vector<std::size_t> calls;  // items per CreateMonitoredItems answer
  auto p = proxy([&](std::vector<std::uint8_t> c) {
    return rewrite_answer<opcua::CreateMonitoredItemsResponse>(
        std::move(c), [&](opcua::CreateMonitoredItemsResponse& r) {
          std::lock_guard lk(seen_m);
          calls.push_back(r.results.size());
        });
  });
  const auto conn = connect(opcua::testing::url_for(p->port()));
  ASSERT_FALSE(conn.empty());
  std::vector<std::string> nodes;
  for (int i = 0; i < 11; ++i) nodes.push_back(fmt::format("ns=1;s=Churn.{:04}", i));
  nodes.push_back("ns=1;s=NoSuchNode");
  std::vector<std::string> ids;
  for (const auto& n : nodes) ids.push_back(save(conn, n));
  ids.push_back(ids.front());  // the same node twice: one item

  auto answers = start_together(conn, ids);
  ASSERT_EQ(answers.size(), ids.size());
  for (std::size_t i = 0; i < answers.size(); ++i) {
    auto& r = answers[i];
    ASSERT_TRUE(r);
    if (i == nodes.size() - 1) {
      ASSERT_FALSE(r->ok());
      EXPECT_EQ(r->error().rfind("BadNodeIdUnknown: ", 0), 0u) << r->error();
    } else {
      EXPECT_TRUE(r->ok()) << i << ": " << r->error();
    }
  }
  {
    std::lock_guard lk(seen_m);
    EXPECT_EQ(calls, std::vector<std::size_t>{nodes.size()});
  }
  EXPECT_EQ(state->connections.read(
                conn, [](const app::ConnectionEntry& e) { return e.live->item_count(); }),
            std::optional<std::size_t>(nodes.size() - 1));
  EXPECT_EQ(state->saved_nodes.read(ids[nodes.size() - 1],
                                    [](const app::SavedNode& n) { return n.monitored; }),
            std::optional(false));
}

// delete_monitor deletes its nodes' live items on the server before it removes the nodes.
TEST_F(MonitorInProcess, DeleteMonitorDeletesLiveItemsFirst) {
  const auto conn = connect(test::peer_url());
  ASSERT_FALSE(conn.empty());
  auto group = call(commands::create_monitor(state, conn, "G"));
  ASSERT_TRUE(group.ok()) << group.error();
  const auto gid = group.value()["id"].get<std::string>();
  for (const auto* node : {"ns=1;s=Dynamic.Counter", "ns=1;s=Churn.0000"}) {
    auto r = call(commands::start_monitoring(state, dispatcher, save(conn, node, gid)));
    ASSERT_TRUE(r.ok()) << r.error();
  }
  auto subs = subscriptions_of(conn);
  ASSERT_TRUE(subs);
  std::uint32_t sub = 0;
  std::vector<std::uint32_t> server_items;
  {
    auto live = app::live_connection(*state, conn);
    ASSERT_TRUE(live);
    sub = live->subscription().id.value_or(0);
    for (const auto* node : {"ns=1;s=Dynamic.Counter", "ns=1;s=Churn.0000"})
      if (auto item = live->item(node))
        server_items.push_back(subs->server_item_id(sub, *item).value_or(0));
  }
  ASSERT_EQ(server_items.size(), 2u);
  ASSERT_TRUE(each_has({"ns=1;s=Dynamic.Counter"}, 1));

  ASSERT_TRUE(call(commands::delete_monitor(state, gid)).ok());
  EXPECT_EQ(state->saved_nodes.size(), 0u);
  EXPECT_EQ(state->monitors.size(), 0u);
  EXPECT_EQ(state->connections.read(
                conn, [](const app::ConnectionEntry& e) { return e.live->item_count(); }),
            std::optional<std::size_t>(0));
  // The server holds neither item any more; the subscription itself stays.
  auto session = app::live_connection(*state, conn)->session();
  ASSERT_TRUE(session);
  opcua::SetMonitoringModeRequest req;
  req.subscription_id = subs->server_subscription_id(sub).value_or(0);
  req.monitoring_mode = opcua::MonitoringMode::Reporting;
  req.monitored_item_ids = server_items;
  auto answer = run(rt, session->call<opcua::SetMonitoringModeResponse>(std::move(req)));
  ASSERT_TRUE(answer && *answer) << (answer && !*answer ? answer->error().text() : "timed out");
  for (const auto& s : (*answer)->results)
    EXPECT_EQ(opcua::status_text(s), "BadMonitoredItemIdInvalid");
}

// Polling a group larger than the server's MaxNodesPerRead takes several Reads, each within the
// limit; a single Read answering fewer results sends events only for the first requests.
TEST_F(MonitorInProcess, PollingWithinMaxNodesPerReadAndShortAnswers) {
  set_mode(app::MonitorMode::polling);
  std::atomic<std::uint32_t> limit = 2;
  std::atomic<std::size_t> largest = 0;
  std::atomic<int> reads_of_three = 0;
  auto p = proxy([&](std::vector<std::uint8_t> c) {
    return rewrite_answer<opcua::ReadResponse>(std::move(c), [&](opcua::ReadResponse& r) {
      if (is_limits_answer(r)) {
        r.results[0].value = opcua::Variant(std::uint32_t{limit});
        return;
      }
      // The polls' Reads: churn values are Doubles (the session reads other things too).
      const bool poll =
          !r.results.empty() && r.results[0].value && r.results[0].value->get_if<double>();
      if (poll) largest = std::max<std::size_t>(largest, r.results.size());
      if (limit == 0 && r.results.size() == 3) {
        r.results.pop_back();
        ++reads_of_three;
      }
    });
  });
  auto watch = [&](int first, int count) {
    const auto conn = connect(opcua::testing::url_for(p->port()));
    std::vector<std::string> nodes;
    for (int i = first; i < first + count; ++i) {
      nodes.push_back(fmt::format("ns=1;s=Churn.{:04}", i));
      auto r = call(commands::start_monitoring(state, dispatcher, save(conn, nodes.back())));
      EXPECT_TRUE(r.ok()) << r.error();
    }
    return std::pair{conn, nodes};
  };

  auto [limited, five] = watch(0, 5);
  ASSERT_TRUE(each_has(five, 2));
  EXPECT_EQ(largest.load(), 2u);
  run(rt, commands::disconnect(state, limited));

  // No limit: one Read of three, answered with two results.
  limit = 0;
  auto [plain, three] = watch(10, 3);
  // Each start wakes the poll task, so the first Reads may hold one or two of the nodes (answered
  // whole). The task reads one cycle after another, so once a Read of all three has been answered
  // the values of those earlier Reads have been handed on: only then are events counted.
  ASSERT_TRUE(eventually([&] { return reads_of_three >= 1; }, 60s));
  clear_events();
  const int cleared_at = reads_of_three;
  auto with_values = [&] {
    auto ev = events();
    return std::count_if(three.begin(), three.end(), [&](const auto& n) { return !ev[n].empty(); });
  };
  EXPECT_TRUE(eventually([&] { return with_values() >= 2; }));
  ASSERT_TRUE(
      eventually([&] { return reads_of_three >= cleared_at + 5; }, 60s));  // five more cycles
  EXPECT_EQ(with_values(), 2);
}

// Live values wait for the host's room: while it has none the poll task waits before its Read
// and the Publish pump before each Publish request (both of its lanes), so nothing is read or
// sent meanwhile; once there is room the values come.
TEST_F(MonitorInProcess, ValuesWaitForTheHostsRoom) {
  struct Case {
    app::MonitorMode mode;
    std::uint64_t waits;  // held at once while there is no room
  };
  for (const Case c :
       {Case{app::MonitorMode::polling, 1}, Case{app::MonitorMode::subscription, 2}}) {
    SCOPED_TRACE(c.mode == app::MonitorMode::polling ? "polling" : "subscription");
    set_mode(c.mode);
    clear_events();
    shut_gate();
    const std::shared_ptr<void> opens(nullptr, [this](void*) { open_gate(); });
    auto p = proxy();
    const auto conn = connect(opcua::testing::url_for(p->port()));
    ASSERT_FALSE(conn.empty());
    std::vector<std::string> nodes;
    for (int i = 0; i < 3; ++i) {
      nodes.push_back(fmt::format("ns=1;s=Churn.{:04}", i));
      auto r = call(commands::start_monitoring(state, dispatcher, save(conn, nodes.back())));
      ASSERT_TRUE(r.ok()) << r.error();
    }
    ASSERT_TRUE(eventually([&] { return held() >= c.waits; }, 60s));
    EXPECT_TRUE(events().empty());
    open_gate();
    EXPECT_TRUE(eventually([&] { return events().size() == nodes.size(); }, 60s));
    run(rt, commands::disconnect(state, conn));
  }
}

// A CreateMonitoredItems answer without results: the node is not monitored and says why.
TEST_F(MonitorInProcess, AnAnswerWithoutMonitoredItemsFails) {
  auto p = proxy([](std::vector<std::uint8_t> c) {
    return rewrite_answer<opcua::CreateMonitoredItemsResponse>(
        std::move(c), [](opcua::CreateMonitoredItemsResponse& r) { r.results.clear(); });
  });
  const auto conn = connect(opcua::testing::url_for(p->port()));
  ASSERT_FALSE(conn.empty());
  const auto id = save(conn, "ns=1;s=Churn.0000");
  auto r = call(commands::start_monitoring(state, dispatcher, id));
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error(), "server returned no monitored item");
  EXPECT_EQ(state->saved_nodes.read(id, [](const app::SavedNode& n) { return n.monitored; }),
            std::optional(false));
}

// A server that answers a ServiceFault to a whole CreateMonitoredItems call that names one node it
// cannot serve costs that node its item and no other: starts sent together, monitoring restored
// after a switch of the monitor mode and after a reconnect all watch the others. A server that
// made the items before that node keeps them reporting; their values still come once per node.
TEST_F(MonitorInProcess, ANodeWhoseItemFaultsTheWholeCallCostsOnlyItsOwnItem) {
  const std::string poison = "ns=1;s=Churn.0003";
  const std::string counter = "ns=1;s=Dynamic.Counter";
  const std::vector<std::string> healthy = {counter, "ns=1;s=Churn.0000", "ns=1;s=Churn.0001"};
  struct Case {
    const char* what;
    opcua::testing::FaultedCallMakes makes;
  };
  const Case cases[] = {
      {"the faulted call made no item", opcua::testing::FaultedCallMakes::None},
      {"the faulted call made the items before the node",
       opcua::testing::FaultedCallMakes::ItemsBefore},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    set_mode(app::MonitorMode::subscription);
    clear_events();
    std::atomic<int> faulted = 0;  // calls that named the node
    auto made_before = std::make_shared<std::atomic<int>>(0);
    auto p = opcua::testing::faulting_monitored_items(
        static_cast<std::uint16_t>(test::peer_port()),
        [&](const opcua::NodeId& node) {
          const bool named = opcua::format_node_id(node) == poison;
          faulted += named ? 1 : 0;
          return named;
        },
        opcua::status::BadInternalError, c.makes, made_before);
    const auto conn = connect(opcua::testing::url_for(p->port()));
    ASSERT_FALSE(conn.empty());
    std::vector<std::string> ids;
    for (const auto& n : healthy) ids.push_back(save(conn, n));
    const auto poison_id = save(conn, poison);
    ids.push_back(poison_id);

    auto live = app::live_connection(*state, conn);
    ASSERT_TRUE(live);
    auto item_count = [&] { return live->item_count(); };
    // The healthy nodes are watched (each sends values), the faulting one is not, and each count
    // of the timer node comes once.
    auto watches_the_healthy = [&](const char* after) {
      SCOPED_TRACE(after);
      EXPECT_TRUE(each_has(healthy, 1)) << "no values of the healthy nodes";
      EXPECT_TRUE(each_has({counter}, 6));
      EXPECT_EQ(item_count(), healthy.size());
      auto ev = events();
      EXPECT_TRUE(ev[poison].empty());
      std::map<std::uint64_t, int> counts;
      for (const auto& e : ev[counter]) ++counts[e["value"].get<std::uint64_t>()];
      for (const auto& [count, times] : counts) EXPECT_EQ(times, 1) << "count " << count;
    };

    const auto answers = start_together(conn, ids);
    ASSERT_EQ(answers.size(), ids.size());
    for (std::size_t i = 0; i < answers.size(); ++i) {
      const auto& r = answers[i];
      ASSERT_TRUE(r);
      if (ids[i] == poison_id) {
        ASSERT_FALSE(r->ok());
        EXPECT_EQ(r->error().rfind("BadInternalError: ", 0), 0u) << r->error();
      } else {
        EXPECT_TRUE(r->ok()) << healthy[i] << ": " << r->error();
      }
    }
    watches_the_healthy("starts sent together");

    // The faulting node flagged as monitored, as a stored flag from an earlier run would be.
    state->saved_nodes.update(poison_id, [](app::SavedNode& n) { n.monitored = true; });
    for (auto mode : {app::MonitorMode::polling, app::MonitorMode::subscription}) {
      app::ConnectionSettings s = state->settings.get();
      s.monitor_mode = mode;
      ASSERT_TRUE(call(commands::set_connection_settings(state, dispatcher, s)).ok());
    }
    clear_events();
    watches_the_healthy("a switch to subscription mode");

    ASSERT_TRUE(call(commands::disconnect(state, conn)).ok());
    ASSERT_TRUE(call(commands::reconnect(state, dispatcher, conn)).ok());
    clear_events();
    watches_the_healthy("disconnect and reconnect");
    EXPECT_GE(faulted.load(), 3) << "the proxy faulted fewer calls than the test relies on";
    if (c.makes == opcua::testing::FaultedCallMakes::ItemsBefore) {
      EXPECT_GT(made_before->load(), 0) << "the server made no item in a faulted call";
    }
    run(rt, commands::disconnect(state, conn));
    for (const auto& id : ids) (void)call(commands::remove_saved_node(state, id));
  }
}

// A node the server reads but will not monitor, flagged while polling: when the connection comes
// back in subscription mode, and when the mode is switched to it, the restore tells why the node
// shows no value by an event with the server's status, as a poll of a node the server cannot read
// does. The node stays flagged, to be tried at the next restore.
TEST_F(MonitorInProcess, ANodeTheServerRefusesOnRestoreSaysWhy) {
  const std::string counter = "ns=1;s=Dynamic.Counter";
  const std::string faulting = "ns=1;s=Churn.0003";
  struct Case {
    const char* what;
    std::string node;
    const char* status;
  };
  const Case cases[] = {
      {"the server faults the call", faulting, "BadInternalError"},
      {"the server refuses the item", "ns=1;s=No.Such.Node", "BadNodeIdUnknown"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    set_mode(app::MonitorMode::polling);
    auto p = opcua::testing::faulting_monitored_items(
        static_cast<std::uint16_t>(test::peer_port()),
        [&](const opcua::NodeId& node) { return opcua::format_node_id(node) == faulting; },
        opcua::status::BadInternalError);
    const auto conn = connect(opcua::testing::url_for(p->port()));
    ASSERT_FALSE(conn.empty());
    const std::vector<std::string> ids = {save(conn, counter), save(conn, c.node)};
    for (const auto& id : ids) {
      auto r = call(commands::start_monitoring(state, dispatcher, id));
      ASSERT_TRUE(r.ok()) << r.error();
    }
    ASSERT_TRUE(each_has({counter, c.node}, 1));

    // The restore's event is the node's last: no value, the server's status, no timestamp. After
    // a reconnect it is its only one (no poll task ran).
    auto says_why = [&](const char* after, bool only) {
      SCOPED_TRACE(after);
      EXPECT_TRUE(each_has({counter}, 2)) << "the other node is not watched";
      ASSERT_TRUE(eventually([&] { return !events()[c.node].empty(); }))
          << "no event for the refused node";
      const auto ev = events()[c.node];
      if (only) {
        EXPECT_EQ(ev.size(), 1u) << ev.back().dump();
      }
      EXPECT_EQ(ev.back()["connection_id"], conn);
      EXPECT_EQ(ev.back()["value"], nullptr);
      EXPECT_EQ(ev.back()["status"], c.status);
      EXPECT_EQ(ev.back()["source_timestamp"], nullptr);
      EXPECT_EQ(
          state->saved_nodes.read(ids[1], [](const app::SavedNode& n) { return n.monitored; }),
          std::optional(true));
    };

    ASSERT_TRUE(call(commands::disconnect(state, conn)).ok());
    app::ConnectionSettings s = state->settings.get();
    s.monitor_mode = app::MonitorMode::subscription;
    ASSERT_TRUE(call(commands::set_connection_settings(state, dispatcher, s)).ok());
    clear_events();
    ASSERT_TRUE(call(commands::reconnect(state, dispatcher, conn)).ok());
    says_why("a reconnect", true);

    for (auto mode : {app::MonitorMode::polling, app::MonitorMode::subscription}) {
      s.monitor_mode = mode;
      ASSERT_TRUE(call(commands::set_connection_settings(state, dispatcher, s)).ok());
      if (mode == app::MonitorMode::polling) {
        // The poll task reads it; its value comes as before.
        ASSERT_TRUE(each_has({c.node}, 2));
        clear_events();
      }
    }
    says_why("a switch to subscription mode", false);
    run(rt, commands::disconnect(state, conn));
    for (const auto& id : ids) (void)call(commands::remove_saved_node(state, id));
  }
}

// A connection dropped while Publish requests are outstanding: the session comes back and the
// values of the same subscription go on.
TEST_F(MonitorInProcess, ValuesResumeAfterTheConnectionDropsUnderPublish) {
  auto p = proxy();
  const auto conn = connect(opcua::testing::url_for(p->port()));
  ASSERT_FALSE(conn.empty());
  auto r =
      call(commands::start_monitoring(state, dispatcher, save(conn, "ns=1;s=Dynamic.Counter")));
  ASSERT_TRUE(r.ok()) << r.error();
  ASSERT_TRUE(each_has({"ns=1;s=Dynamic.Counter"}, 2));
  const auto sub = state->connections.read(
      conn, [](const app::ConnectionEntry& e) { return e.live->subscription().id; });
  p->drop_connections();
  clear_events();
  EXPECT_TRUE(eventually([&] { return events()["ns=1;s=Dynamic.Counter"].size() >= 2; }, 20s));
  EXPECT_EQ(state->connections.read(
                conn, [](const app::ConnectionEntry& e) { return e.live->subscription().id; }),
            sub);
}

// The monitor mode switched while a connection is away passes over it; once its session has the
// server back, it follows the mode in force then and keeps no monitoring of the old mode beside it:
// in polling mode one running poll task and no subscription, in subscription mode one subscription
// with its item and no poll task.
TEST_F(MonitorInProcess, AConnectionAwayDuringAModeSwitchComesBackInTheNewModeOnly) {
  auto settings = state->settings.get();
  settings.connect_retries = 10;
  state->settings.set(settings);
  const std::string node = "ns=1;s=Dynamic.Counter";
  struct Case {
    const char* what;
    app::MonitorMode from, to;
  };
  const Case cases[] = {
      {"subscription to polling", app::MonitorMode::subscription, app::MonitorMode::polling},
      {"polling to subscription", app::MonitorMode::polling, app::MonitorMode::subscription},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    set_mode(c.from);
    auto p = proxy();
    const auto conn = connect(opcua::testing::url_for(p->port()));
    ASSERT_FALSE(conn.empty());
    auto live = app::live_connection(*state, conn);
    ASSERT_TRUE(live);
    auto started = call(commands::start_monitoring(state, dispatcher, save(conn, node)));
    ASSERT_TRUE(started.ok()) << started.error();
    clear_events();
    ASSERT_TRUE(each_has({node}, 2));
    const auto subs = subscriptions_of(conn);
    ASSERT_TRUE(subs);

    // One way of monitoring, that of `mode`, and nothing of the other.
    auto monitors_only_by = [&](app::MonitorMode mode) {
      const auto task = live->poll_task();
      const bool polls = task && !task->is_finished();
      const auto own = live->subscription().id;
      const auto held = subs->ids();
      if (mode == app::MonitorMode::polling) return polls && !own && held.empty();
      return !polls && own && held == std::vector<std::uint32_t>{*own} && live->item_count() == 1;
    };
    ASSERT_TRUE(monitors_only_by(c.from));

    p->set_refusing(true);
    p->drop_connections();
    ASSERT_TRUE(eventually([&] { return !live->connected(); }, 20s));
    app::ConnectionSettings switched = state->settings.get();
    switched.monitor_mode = c.to;
    ASSERT_TRUE(call(commands::set_connection_settings(state, dispatcher, switched)).ok());
    EXPECT_FALSE(live->connected());

    p->set_refusing(false);
    ASSERT_TRUE(eventually([&] { return live->connected(); }, 60s));
    ASSERT_EQ(subscriptions_of(conn), subs) << "not the same session";
    EXPECT_TRUE(eventually([&] { return monitors_only_by(c.to); }, 20s));
    clear_events();
    EXPECT_TRUE(each_has({node}, 3)) << "values did not keep coming";
    EXPECT_TRUE(monitors_only_by(c.to));
    run(rt, commands::disconnect(state, conn));
  }
}
