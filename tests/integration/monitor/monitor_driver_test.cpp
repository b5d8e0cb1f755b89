// Monitor groups, saved nodes and live values through vellora-driver against the node-opcua peer:
// the commands' texts and invariants, "data-change" events by subscription and by polling, the
// mode switch both ways, and monitoring restored when a restarted program reconnects.
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <map>
#include <regex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "driver_session.h"
#include "fault_peer.h"
#include "opcua/node_id_text.h"
#include "opcua/structures.h"

using namespace vellora::test;
using namespace std::chrono_literals;

namespace {

const std::string kCounter = "ns=1;s=Dynamic.Counter";

std::string connect_id(DriverSession& d, const std::string& name,
                       const std::string& url = peer_url()) {
  auto info = d.connect_unsecured(name, url);
  EXPECT_TRUE(info.is_object()) << info;
  return info.is_object() ? info["id"].get<std::string>() : "";
}

Json save_args(const std::string& conn, const std::string& group, const std::string& node,
               const std::string& name = "n") {
  return {{"connId", conn},     {"monitorId", group},  {"nodeId", node},
          {"browseName", name}, {"displayName", name}, {"dataType", "Double"}};
}

std::string saved_id(DriverSession& d, const std::string& conn, const std::string& node) {
  auto n = d.ok("save_node", save_args(conn, "", node));
  EXPECT_TRUE(n.is_object()) << n;
  return n.is_object() ? n["id"].get<std::string>() : "";
}

void set_mode(DriverSession& d, const std::string& mode, int interval_ms = 100) {
  auto s = d.ok("get_connection_settings");
  s["monitor_mode"] = mode;
  s["poll_interval_ms"] = interval_ms;
  EXPECT_EQ(d.ok("set_connection_settings", {{"settings", s}}), s);
}

// The payloads of the events received since `from` for `node`.
std::vector<Json> values_of(const std::vector<Json>& events, const std::string& node,
                            std::size_t from = 0) {
  std::vector<Json> out;
  for (std::size_t i = from; i < events.size(); ++i)
    if (events[i]["event"] == "data-change" && events[i]["payload"]["node_id"] == node)
      out.push_back(events[i]["payload"]);
  return out;
}

// Waits until every node of `nodes` has at least `n` events after `from`.
bool wait_for_values(DriverSession& d, const std::vector<std::string>& nodes, std::size_t n,
                     std::size_t from = 0, std::chrono::milliseconds limit = 15s) {
  return d.wait_events(
      [&](const std::vector<Json>& ev) {
        return std::all_of(nodes.begin(), nodes.end(),
                           [&](const auto& node) { return values_of(ev, node, from).size() >= n; });
      },
      limit);
}

// Every member of an event, in order, of the expected kinds.
void expect_event_shape(const Json& p, const std::string& conn, const std::string& node) {
  std::vector<std::string> keys;
  for (auto it = p.begin(); it != p.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ(keys, (std::vector<std::string>{"connection_id", "node_id", "value", "status",
                                            "source_timestamp"}));
  EXPECT_EQ(p["connection_id"], conn);
  EXPECT_EQ(p["node_id"], node);
  EXPECT_TRUE(p["value"].is_number()) << p;
  EXPECT_EQ(p["status"], "Good");
  static const std::regex rfc3339(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d+)?\+00:00)");
  EXPECT_TRUE(p["source_timestamp"].is_string() &&
              std::regex_match(p["source_timestamp"].get<std::string>(), rfc3339))
      << p;
}

class MonitorDriver : public ::testing::Test {
 protected:
  void SetUp() override {
    if (peer_port() == 0) GTEST_SKIP() << "the test peer is not running";
  }
  DataTree tree;
};

// Placeholders "$name" in a step's arguments and expectations stand for ids saved by earlier steps.
Json fill(const Json& j, const std::map<std::string, std::string>& ids) {
  if (j.is_string()) {
    auto s = j.get<std::string>();
    if (!s.empty() && s[0] == '$' && ids.count(s.substr(1))) return ids.at(s.substr(1));
    return j;
  }
  if (!j.is_structured()) return j;
  Json out = j;
  for (auto& [k, v] : out.items()) v = fill(v, ids);
  return out;
}

}  // namespace

TEST_F(MonitorDriver, GroupAndSavedNodeTextsAndInvariants) {
  DriverSession d(tree);
  std::map<std::string, std::string> ids{
      {"c", connect_id(d, "C")}, {"q", connect_id(d, "Q")}, {"r", connect_id(d, "R")}};
  struct Step {
    std::string cmd;
    Json args;
    Json ok;          // members the answer must have (null: the answer is null)
    std::string err;  // or the failure text
    std::string save_as = "";
  };
  const Json counter_node = {{"node_id", kCounter}, {"monitored", false}};
  const std::vector<Step> steps = {
      // Names are trimmed of White_Space (U+3000 included) and compared case-sensitively per
      // connection.
      {"create_monitor",
       {{"connId", "$c"}, {"name", " \tLine 1\u3000"}},
       {{"connection_id", "$c"}, {"name", "Line 1"}},
       "",
       "g1"},
      {"create_monitor",
       {{"connId", "$c"}, {"name", "Line 1 "}},
       {},
       "a monitor named 'Line 1' already exists for this connection"},
      {"create_monitor", {{"connId", "$c"}, {"name", "line 1"}}, {{"name", "line 1"}}, "", "g2"},
      {"create_monitor",
       {{"connId", "$q"}, {"name", "Line 1"}},
       {{"connection_id", "$q"}},
       "",
       "gq"},
      {"create_monitor",
       {{"connId", "$c"}, {"name", " \u3000 "}},
       {},
       "monitor name cannot be empty"},
      {"create_monitor", {{"connId", "nope"}, {"name", "X"}}, {}, "connection 'nope' not found"},
      // A saved node stays unique per connection and node id, whatever the second save asks for.
      {"save_node",
       save_args("$c", "$g1", kCounter, "Counter"),
       {{"connection_id", "$c"},
        {"monitor_id", "$g1"},
        {"browse_name", "Counter"},
        {"monitored", false}},
       "",
       "n1"},
      {"save_node",
       save_args("$c", "$g2", kCounter, "Other"),
       {{"id", "$n1"}, {"monitor_id", "$g1"}, {"browse_name", "Counter"}},
       ""},
      // A group of another connection is never taken; a connection without groups gets "default".
      {"save_node",
       save_args("$r", "$gq", "ns=1;s=Many.000"),
       {{"connection_id", "$r"}},
       "",
       "nr1"},
      {"save_node", save_args("$r", "", "ns=1;s=Many.001"), {{"connection_id", "$r"}}, "", "nr2"},
      {"save_node", save_args("nope", "", kCounter), {}, "connection 'nope' not found"},
      {"remove_saved_node", {{"id", "nope"}}, nullptr, ""},
      {"delete_monitor", {{"id", "nope"}}, nullptr, ""},
      {"start_monitoring", {{"id", "nope"}}, {}, "saved node 'nope' not found"},
      {"stop_monitoring", {{"id", "nope"}}, {}, "saved node 'nope' not found"},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.cmd + " " + s.args.dump());
    auto answer = d.call(s.cmd, fill(s.args, ids));
    if (!s.err.empty()) {
      EXPECT_EQ(answer.value("err", answer.dump()), s.err);
      continue;
    }
    ASSERT_TRUE(answer.contains("ok")) << answer;
    const Json& got = answer["ok"];
    if (s.ok.is_null()) {
      EXPECT_TRUE(got.is_null()) << got;
    } else {
      const Json expected = fill(s.ok, ids);
      for (auto& [k, v] : expected.items()) EXPECT_EQ(got.value(k, Json()), v) << k;
    }
    if (!s.save_as.empty()) ids[s.save_as] = got["id"].get<std::string>();
  }

  // R's two nodes share the one "default" group made for it.
  auto groups = d.ok("list_monitors");
  auto nodes = d.ok("list_saved_nodes");
  std::map<std::string, Json> node_by_id, group_by_id;
  for (auto& n : nodes) node_by_id[n["id"]] = n;
  for (auto& g : groups) group_by_id[g["id"]] = g;
  const auto r_group = node_by_id[ids["nr1"]]["monitor_id"].get<std::string>();
  EXPECT_EQ(node_by_id[ids["nr2"]]["monitor_id"], r_group);
  EXPECT_EQ(group_by_id[r_group],
            (Json{{"id", r_group}, {"connection_id", ids["r"]}, {"name", "default"}}));
  EXPECT_EQ(groups.size(), 4u);

  // Deleting a group removes its nodes; the map and the stored rows agree after a restart.
  EXPECT_EQ(d.ok("delete_monitor", {{"id", ids["g1"]}}), nullptr);
  EXPECT_EQ(d.ok("remove_saved_node", {{"id", ids["nr2"]}}), nullptr);
  auto before_groups = d.ok("list_monitors");
  auto before_nodes = d.ok("list_saved_nodes");
  EXPECT_EQ(before_groups.size(), 3u);
  EXPECT_EQ(before_nodes.size(), 1u);
  EXPECT_EQ(d.finish(), 0);

  DriverSession again(tree);
  auto sorted = [](Json a) {
    std::sort(a.begin(), a.end(), [](const Json& x, const Json& y) { return x["id"] < y["id"]; });
    return a;
  };
  EXPECT_EQ(sorted(again.ok("list_monitors")), sorted(before_groups));
  EXPECT_EQ(sorted(again.ok("list_saved_nodes")), sorted(before_nodes));
  EXPECT_EQ(again.finish(), 0);
}

TEST_F(MonitorDriver, SubscriptionSendsEveryMemberAndStopStops) {
  DriverSession d(tree);
  const auto c = connect_id(d, "C");
  const auto id = saved_id(d, c, kCounter);
  auto started = d.ok("start_monitoring", {{"id", id}});
  EXPECT_EQ(started["monitored"], true) << started;
  ASSERT_TRUE(wait_for_values(d, {kCounter}, 3));
  auto values = values_of(d.events(), kCounter);
  for (const auto& p : values) expect_event_shape(p, c, kCounter);
  for (std::size_t i = 1; i < values.size(); ++i)
    EXPECT_GT(values[i]["value"].get<std::uint64_t>(), values[i - 1]["value"].get<std::uint64_t>());

  // Already monitored: the same answer, no second item.
  EXPECT_EQ(d.ok("start_monitoring", {{"id", id}}), started);

  auto stopped = d.ok("stop_monitoring", {{"id", id}});
  EXPECT_EQ(stopped["monitored"], false);
  const auto seen = d.events().size();
  // Longer than the subscription's publishing interval: a deleted item sends nothing more.
  d.wait_events([](const std::vector<Json>&) { return false; }, 1500ms);
  EXPECT_EQ(values_of(d.events(), kCounter, seen).size(), 0u);
  EXPECT_EQ(d.finish(), 0);
}

TEST_F(MonitorDriver, RefusedItemFailsAndLeavesTheFlagOff) {
  DriverSession d(tree);
  const auto c = connect_id(d, "C");
  const auto id = saved_id(d, c, "ns=1;s=NoSuchNode");
  const auto bad = saved_id(d, c, "ns=1;x=what");
  EXPECT_EQ(d.err("start_monitoring", {{"id", id}}).rfind("BadNodeIdUnknown: ", 0), 0u);
  EXPECT_EQ(d.err("start_monitoring", {{"id", bad}}),
            "invalid node id 'ns=1;x=what': BadNodeIdInvalid");
  for (auto& n : d.ok("list_saved_nodes")) EXPECT_EQ(n["monitored"], false) << n;
  // A node without an item stops all the same.
  EXPECT_EQ(d.ok("stop_monitoring", {{"id", id}})["monitored"], false);
  EXPECT_EQ(d.finish(), 0);
}

// Polling reads good and bad nodes together, skips a text that does not parse, and values keep
// coming when the mode switches to subscriptions and back.
TEST_F(MonitorDriver, PollingAndModeSwitchBothWays) {
  DriverSession d(tree);
  const auto c = connect_id(d, "C");
  set_mode(d, "polling");
  const std::string a = "ns=1;s=Churn.0000", b = "ns=1;s=Churn.1999", unknown = "ns=1;s=NoSuchNode",
                    unparsable = "ns=1;x=what";
  for (const auto& node : {a, b, unknown, unparsable}) {
    auto n = d.ok("start_monitoring", {{"id", saved_id(d, c, node)}});
    EXPECT_EQ(n["monitored"], true) << node;
  }
  ASSERT_TRUE(wait_for_values(d, {a, b, unknown}, 3));
  for (const auto& p : values_of(d.events(), a)) expect_event_shape(p, c, a);
  for (const auto& p : values_of(d.events(), unknown)) {
    EXPECT_EQ(p["status"], "BadNodeIdUnknown");
    EXPECT_TRUE(p.contains("value") && p.contains("source_timestamp"));
  }
  EXPECT_TRUE(values_of(d.events(), unparsable).empty());

  set_mode(d, "subscription");
  auto from = d.events().size();
  ASSERT_TRUE(wait_for_values(d, {a, b}, 2, from));
  set_mode(d, "polling");
  from = d.events().size();
  ASSERT_TRUE(wait_for_values(d, {a, b, unknown}, 3, from));
  const auto after = values_of(d.events(), a, from);
  EXPECT_GT(after.back()["value"].get<double>(), after.front()["value"].get<double>());
  EXPECT_EQ(d.finish(), 0);
}

TEST_F(MonitorDriver, RestartedProgramRestoresMonitoringOnReconnect) {
  std::string c;
  {
    DriverSession d(tree);
    c = connect_id(d, "C");
    d.ok("start_monitoring", {{"id", saved_id(d, c, kCounter)}});
    ASSERT_TRUE(wait_for_values(d, {kCounter}, 1));
    EXPECT_EQ(d.finish(), 0);
  }
  DriverSession d(tree);
  EXPECT_EQ(d.ok("reconnect", {{"connId", c}})["status"], "connected");
  ASSERT_TRUE(wait_for_values(d, {kCounter}, 2));
  expect_event_shape(values_of(d.events(), kCounter).back(), c, kCounter);
  EXPECT_EQ(d.finish(), 0);
}

// A node whose Read the server refuses as a whole (a proxy makes every Read that asks for it
// invalid, BadMaxAgeInvalid): the poll reads the others apart from it, so they keep their values,
// and the node answers its status; read_node_values answers the same way.
TEST_F(MonitorDriver, ANodeThatCannotBeReadCostsOnlyItsOwnValue) {
  using vellora::opcua::ReadRequest;
  using vellora::opcua::testing::FaultPeer;
  const std::string refused = "ns=1;s=ReadOnly.Int32", other = "ns=1;s=Churn.0000";
  auto proxy = FaultPeer::in_front_of(static_cast<std::uint16_t>(peer_port()));
  proxy->rewrite_requests([refused](std::vector<std::uint8_t> c) {
    return std::optional(
        vellora::opcua::testing::rewrite_answer<ReadRequest>(std::move(c), [&](ReadRequest& r) {
          for (const auto& n : r.nodes_to_read)
            if (vellora::opcua::format_node_id(n.node_id) == refused) r.max_age = -1;
        }));
  });
  DriverSession d(tree);
  const auto c = connect_id(d, "C", "opc.tcp://127.0.0.1:" + std::to_string(proxy->port()));
  set_mode(d, "polling");
  for (const auto& node : {kCounter, refused, other})
    EXPECT_EQ(d.ok("start_monitoring", {{"id", saved_id(d, c, node)}})["monitored"], true) << node;
  ASSERT_TRUE(wait_for_values(d, {kCounter, other, refused}, 3));
  for (const auto& p : values_of(d.events(), refused)) {
    EXPECT_EQ(p["status"], "BadMaxAgeInvalid");
    EXPECT_EQ(p["value"], nullptr);
  }
  for (const auto& p : values_of(d.events(), kCounter)) expect_event_shape(p, c, kCounter);

  auto items =
      d.ok("read_node_values", {{"connId", c}, {"nodeIds", {other, refused, "ns=1;s=Status.Bad"}}});
  ASSERT_EQ(items.size(), 3u) << items;
  EXPECT_EQ(items[0]["status"], "Good");
  EXPECT_TRUE(items[0]["value"].is_number()) << items[0];
  EXPECT_EQ(items[1], Json::parse(R"({"node_id":"ns=1;s=ReadOnly.Int32","value":null,
      "status":"BadMaxAgeInvalid"})"));
  EXPECT_EQ(items[2], Json::parse(R"({"node_id":"ns=1;s=Status.Bad","value":12.5,
      "status":"BadSensorFailure"})"));
  EXPECT_EQ(d.finish(), 0);
}

// A poll task asleep for a long interval wakes when the interval changes: the values come at the
// new pace at once, not after the old interval.
TEST_F(MonitorDriver, ShorterPollIntervalTakesEffectAtOnce) {
  DriverSession d(tree);
  const auto c = connect_id(d, "C");
  set_mode(d, "polling", 100);
  EXPECT_EQ(d.ok("start_monitoring", {{"id", saved_id(d, c, kCounter)}})["monitored"], true);
  ASSERT_TRUE(wait_for_values(d, {kCounter}, 1));
  // Five minutes: one more value at most before the task sleeps that long.
  auto from = d.events().size();
  set_mode(d, "polling", 300000);
  ASSERT_TRUE(wait_for_values(d, {kCounter}, 1, from));
  from = d.events().size();
  set_mode(d, "polling", 100);
  EXPECT_TRUE(wait_for_values(d, {kCounter}, 3, from, 30s));
  EXPECT_EQ(d.finish(), 0);
}

// A node started while the poll task sleeps a long interval is read at once, not after it: the
// first while the task has nothing to read, the second beside a node it reads already.
TEST_F(MonitorDriver, NodeStartedWhileThePollTaskSleepsIsReadAtOnce) {
  DriverSession d(tree);
  const auto c = connect_id(d, "C");
  // The connection's poll task starts now, finds nothing to read and sleeps five minutes.
  set_mode(d, "polling", 300000);
  EXPECT_EQ(d.ok("start_monitoring", {{"id", saved_id(d, c, kCounter)}})["monitored"], true);
  ASSERT_TRUE(wait_for_values(d, {kCounter}, 1, 0, 60s));
  const auto from = d.events().size();
  const std::string other = "ns=1;s=Scalar.Int32";
  EXPECT_EQ(d.ok("start_monitoring", {{"id", saved_id(d, c, other)}})["monitored"], true);
  EXPECT_TRUE(wait_for_values(d, {other}, 1, from, 60s));
  EXPECT_EQ(d.finish(), 0);
}
