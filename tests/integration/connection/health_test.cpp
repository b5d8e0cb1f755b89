// Connection health through the driver: a session that gives up reads as lost with its reason and
// can be reconnected with its monitoring; a refusal that no other attempt can change ends the
// attempt at once and says what was refused; a server restart is ridden out with values resuming.
#include <gtest/gtest.h>

#include <sys/wait.h>

#include <chrono>
#include <csignal>
#include <cstring>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "driver_session.h"
#include "fault_peer.h"
#include "peer_process.h"

using namespace vellora::test;
using namespace std::chrono_literals;
using vellora::opcua::testing::FaultPeer;

namespace {

const std::string kPolicy = "http://opcfoundation.org/UA/SecurityPolicy#";
const std::string kCouldNotConnect =
    "could not connect to server (timed out or connection refused)";

Json connect_args(const std::string& url, const std::string& policy, const std::string& user = "",
                  const std::string& password = "") {
  return {{"name", "Line 1"},         {"url", url},       {"endpointUrl", url},
          {"securityPolicy", policy}, {"username", user}, {"password", password}};
}

void set_retries(DriverSession& d, int retries, int connect_timeout_secs) {
  auto s = d.ok("get_connection_settings");
  s["connect_retries"] = retries;
  s["connect_timeout_secs"] = connect_timeout_secs;
  EXPECT_EQ(d.ok("set_connection_settings", {{"settings", s}}), s);
}

Json find(DriverSession& d, const std::string& id) {
  for (auto& c : d.ok("list_connections"))
    if (c["id"] == id) return c;
  return nullptr;
}

const std::string kCounter = "ns=1;s=Dynamic.Counter";

// Saves the peer's counter for the connection and monitors it.
void monitor_counter(DriverSession& d, const std::string& conn) {
  auto saved = d.ok("save_node", {{"connId", conn},
                                  {"monitorId", ""},
                                  {"nodeId", kCounter},
                                  {"browseName", "Counter"},
                                  {"displayName", "Counter"},
                                  {"dataType", "UInt32"}});
  ASSERT_TRUE(saved.is_object()) << saved;
  EXPECT_EQ(d.ok("start_monitoring", {{"id", saved["id"]}})["monitored"], true);
}

// Waits until `n` values of the counter have come after the first `from` events.
bool counter_values_after(DriverSession& d, std::size_t from, std::size_t n,
                          std::chrono::milliseconds limit = 15s) {
  return d.wait_events(
      [&](const std::vector<Json>& events) {
        std::size_t seen = 0;
        for (std::size_t i = from; i < events.size(); ++i)
          seen +=
              events[i]["event"] == "data-change" && events[i]["payload"]["node_id"] == kCounter;
        return seen >= n;
      },
      limit);
}

// Polls list_connections until the connection reads as connected or not, as asked.
// Reads the connection until it satisfies `wanted` (the driver sends no event when a status
// changes), at most a minute; answers the last one read.
Json wait_until(DriverSession& d, const std::string& id,
                const std::function<bool(const Json&)>& wanted) {
  const auto until = std::chrono::steady_clock::now() + 60s;
  Json c;
  do {
    c = find(d, id);
    if (c.is_object() && wanted(c)) return c;
    std::this_thread::sleep_for(50ms);
  } while (std::chrono::steady_clock::now() < until);
  return c;
}

Json wait_until_reads(DriverSession& d, const std::string& id, bool connected) {
  return wait_until(d, id, [&](const Json& c) { return c["connected"] == connected; });
}

class Health : public ::testing::Test {
 protected:
  void SetUp() override {
    if (peer_port() == 0) GTEST_SKIP() << "the test peer is not running";
  }
};

bool holds(const std::string& status, const std::string& part) {
  return status.find(part) != std::string::npos;
}

}  // namespace

// A session that lost its server reads as lost with the reason and whether it still tries. Once
// it has stopped trying, by itself or because a `reconnect` stopped it for an attempt of its own
// that failed, it says that it gave up and why; a `reconnect` once the server is back opens it
// again with its monitoring.
TEST_F(Health, ASessionThatGaveUpReadsAsLostAndReconnects) {
  const std::string lost_prefix = "error: connection lost: Bad";
  struct Case {
    const char* what;
    int retries;
    std::string settled;  // what the status holds before the failing reconnect
  } cases[] = {
      {"its one attempt failed", 0, "; gave up after 1 attempt: "},
      {"a reconnect stopped its attempts", 10, "; reconnecting (attempt "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto proxy = FaultPeer::in_front_of(static_cast<std::uint16_t>(peer_port()));
    const std::string url = "opc.tcp://127.0.0.1:" + std::to_string(proxy->port());
    DataTree tree;
    DriverSession d(tree);
    set_retries(d, c.retries, 5);
    auto info = d.ok("connect", connect_args(url, kPolicy + "None"));
    ASSERT_TRUE(info.is_object()) << info;
    const std::string id = info["id"];
    monitor_counter(d, id);
    ASSERT_TRUE(counter_values_after(d, 0, 1));

    proxy->set_refusing(true);
    proxy->drop_connections();
    auto lost = wait_until(d, id, [&](const Json& conn) {
      return holds(conn["status"].get<std::string>(), c.settled);
    });
    ASSERT_EQ(lost["connected"], false) << lost;
    const std::string status = lost["status"];
    EXPECT_TRUE(status.starts_with(lost_prefix)) << status;
    ASSERT_TRUE(holds(status, c.settled)) << status;
    // Still away: the reconnect fails. A session that had given up keeps its reason; one that was
    // still trying has stopped, and says so with the reconnect's failure.
    const std::string refused = d.err("reconnect", {{"connId", id}});
    EXPECT_FALSE(refused.starts_with("OK: ")) << refused;
    const std::string expected =
        c.retries == 0 ? status
                       : status.substr(0, status.find(c.settled)) + "; gave up: " + refused;
    EXPECT_EQ(find(d, id)["status"], expected);

    proxy->set_refusing(false);
    const auto from = d.events().size();
    auto again = d.ok("reconnect", {{"connId", id}});
    EXPECT_EQ(again["status"], "connected") << again;
    EXPECT_EQ(find(d, id)["connected"], true);
    EXPECT_TRUE(counter_values_after(d, from, 2)) << "monitoring did not resume";
    // A session closed on purpose reads as closed, not lost, also once its connection is gone.
    EXPECT_EQ(d.ok("disconnect", {{"connId", id}}), nullptr);
    EXPECT_TRUE(proxy->wait_for_counts([&] { return proxy->connections_open() == 0; }, 60s))
        << "the connection stayed open";
    EXPECT_EQ(find(d, id)["status"], "disconnected");
    EXPECT_EQ(d.finish(), 0);
  }
}

// With every retry allowed and a minute to connect, a refusal that were tried again would not be
// answered within the call's bound.
TEST_F(Health, RefusalsEndTheAttemptAtOnceAndSayWhatWasRefused) {
  PeerProcess strict({"--reject-unknown-certificates"});
  ASSERT_TRUE(strict.start());
  struct Case {
    const char* what;
    std::string url, policy, user, password;
    std::string starts_with, ends_with;  // "{}" in ends_with: the data tree
  };
  const Case cases[] = {
      {"client certificate", strict.url(), kPolicy + "Basic256Sha256", "", "",
       kCouldNotConnect + ": BadSecurityChecksFailed: ",
       " (client certificate: {}/data/com.tammerloft.vellora/pki/own/certs/client_cert.der)"},
      {"user", peer_url(), kPolicy + "Basic256Sha256", "user1", "wrong",
       kCouldNotConnect + ": BadUserAccessDenied: ", "ActivateSession request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DataTree tree;  // each server is new to it
    DriverSession d(tree);
    set_retries(d, 10, 60);
    auto a = d.call("connect", connect_args(c.url, c.policy, c.user, c.password), 20s);
    ASSERT_TRUE(a.contains("err")) << a;
    const std::string text = a["err"];
    std::string ends_with = c.ends_with;
    if (auto at = ends_with.find("{}"); at != std::string::npos)
      ends_with.replace(at, 2, tree.root().string());
    EXPECT_TRUE(text.starts_with(c.starts_with)) << text;
    EXPECT_TRUE(text.ends_with(ends_with)) << text;
    EXPECT_EQ(d.ok("list_connections"), Json::array());
    EXPECT_EQ(d.finish(), 0);
  }
}

// A server restarted on the same port within the retries: the connection reads as lost while the
// server is away, then as open again, and monitored values resume without anyone doing anything.
TEST_F(Health, MonitoredValuesResumeAfterTheServerRestarts) {
  PeerProcess peer;
  ASSERT_TRUE(peer.start());
  DataTree tree;
  DriverSession d(tree);
  set_retries(d, 10, 20);
  auto info = d.ok("connect", connect_args(peer.url(), kPolicy + "None"));
  ASSERT_TRUE(info.is_object()) << info;
  const std::string id = info["id"];
  monitor_counter(d, id);
  ASSERT_TRUE(counter_values_after(d, 0, 1));

  peer.stop();
  auto lost = wait_until_reads(d, id, false);
  EXPECT_TRUE(lost["status"].get<std::string>().starts_with("error: connection lost: Bad")) << lost;
  ASSERT_TRUE(peer.start());
  EXPECT_TRUE(counter_values_after(d, d.events().size(), 2, 60s)) << "values did not resume";
  auto back = wait_until_reads(d, id, true);
  EXPECT_EQ(back["status"], "connected") << back;
  EXPECT_EQ(d.finish(), 0);
}

namespace {

// The peer's own count of open sessions (its diagnostics), read through the observer's connection.
int session_count(DriverSession& observer, const std::string& conn) {
  auto items = observer.ok("read_node_values", {{"connId", conn}, {"nodeIds", {"i=2277"}}});
  return items.size() == 1 && items[0]["value"].is_number() ? items[0]["value"].get<int>() : -1;
}

bool wait_for_session_count(DriverSession& observer, const std::string& conn, int n) {
  // Generous: the peer counts a closed session off only once it has handled the close.
  const auto until = std::chrono::steady_clock::now() + 90s;
  do {
    if (session_count(observer, conn) == n) return true;
    std::this_thread::sleep_for(100ms);
  } while (std::chrono::steady_clock::now() < until);
  return false;
}

// The observer's connection to the peer, through which the test reads the peer's session count
// (empty when it could not connect).
std::string watch_sessions(DriverSession& observer, const PeerProcess& peer) {
  auto watching = observer.ok("connect", connect_args(peer.url(), kPolicy + "None"));
  EXPECT_TRUE(watching.is_object()) << watching;
  return watching.is_object() ? watching["id"].get<std::string>() : std::string();
}

}  // namespace

// However the driver ends, it closes its sessions on the server first: with an hour's session
// time-out, only a CloseSession takes them off the peer's count within the wait.
TEST_F(Health, SessionsAreClosedWhenTheProgramEnds) {
  PeerProcess peer;
  ASSERT_TRUE(peer.start());
  DataTree observer_tree;
  DriverSession observer(observer_tree);
  const std::string watch = watch_sessions(observer, peer);
  ASSERT_FALSE(watch.empty());
  ASSERT_TRUE(wait_for_session_count(observer, watch, 1));

  struct Case {
    std::string how;
    std::function<int(DriverSession&)> end;
  };
  const std::vector<Case> cases = {
      {"end of input", [](DriverSession& d) { return d.finish(); }},
      {"SIGTERM", [](DriverSession& d) { return d.terminate(SIGTERM); }},
      {"SIGINT", [](DriverSession& d) { return d.terminate(SIGINT); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.how);
    DataTree tree;
    DriverSession d(tree);
    auto s = d.ok("get_connection_settings");
    s["session_timeout_secs"] = 3600;
    EXPECT_EQ(d.ok("set_connection_settings", {{"settings", s}}), s);
    for (const char* name : {"A", "B"}) {
      auto info = d.ok("connect", connect_args(peer.url(), kPolicy + "None"));
      ASSERT_TRUE(info.is_object()) << name << info;
      if (std::string(name) == "A") monitor_counter(d, info["id"]);
    }
    ASSERT_TRUE(wait_for_session_count(observer, watch, 3));
    EXPECT_EQ(c.end(d), 0);
    EXPECT_TRUE(wait_for_session_count(observer, watch, 1))
        << session_count(observer, watch) << " sessions left open";
  }
  EXPECT_EQ(observer.finish(), 0);
}

// A supervisor that ends the input and sends SIGTERM at once: whichever of the two the driver meets
// first ends it, the other finds nothing taken apart under it. The signal is spread over the way
// out (the end of the commands, the closing, the runtime's and the writer's ends, the process's),
// each round an ordinary exit 0, never a crash or an abort.
//
// The driver's teardown shows nothing outside that a test could wait for, and the fault lives only
// in those few milliseconds: the offsets are a spread to land in them, not a wait. A sound driver
// exits 0 whatever the offset; a loaded machine only makes a regression less likely to be met.
TEST_F(Health, ASignalAsTheInputEndsIsAnOrdinaryExit) {
  constexpr int kRounds = 60;
  int crashed = 0;
  for (int i = 0; i < kRounds; ++i) {
    DataTree tree;
    DriverSession d(tree);
    if (i % 2 == 0) {  // half of them with a session to close
      auto info = d.ok("connect", connect_args(peer_url(), kPolicy + "None"));
      ASSERT_TRUE(info.is_object()) << info;
    } else {
      ASSERT_TRUE(d.ok("get_app_info").is_object());
    }
    const int status = d.end_input_then_signal(SIGTERM, std::chrono::microseconds(i * 100));
    if (status != 0) {
      ++crashed;
      ADD_FAILURE() << "round " << i << ": wait status " << status
                    << (WIFSIGNALED(status) ? " (" + std::string(strsignal(WTERMSIG(status))) + ")"
                                            : std::string());
    }
  }
  EXPECT_EQ(crashed, 0);
}

// SIGTERM first, then the end of input while the signal's side still closes the session (the proxy
// holds its CloseSession, which the server never sees): the exit stays the signal's, which gives up
// on the server within its bound and exits 0, and the end of input takes nothing apart under it.
TEST_F(Health, TheInputEndingWhileASignalClosesLeavesTheExitToTheSignal) {
  auto proxy = FaultPeer::in_front_of(static_cast<std::uint16_t>(peer_port()));
  proxy->stall_at_request(vellora::opcua::CloseSessionRequest::kBinaryEncodingId);
  const std::string url = "opc.tcp://127.0.0.1:" + std::to_string(proxy->port());
  DataTree tree;
  DriverSession d(tree);
  auto info = d.ok("connect", connect_args(url, kPolicy + "None"));
  ASSERT_TRUE(info.is_object()) << info;
  d.signal(SIGTERM);
  ASSERT_TRUE(proxy->wait_for_counts([&] { return proxy->connections_stalled() > 0; }, 60s))
      << "the CloseSession did not come";
  ASSERT_EQ(proxy->connections_stalled(), 1);
  EXPECT_EQ(d.finish(), 0);
}

// A driver whose output nobody reads any more, held in its write by a flood of values, still ends
// on SIGTERM and closes its session first; the values it could not write are dropped. The bound
// only ends a hung test.
TEST_F(Health, SigtermEndsADriverWhoseOutputNobodyReads) {
  PeerProcess peer;
  ASSERT_TRUE(peer.start());
  DataTree observer_tree;
  DriverSession observer(observer_tree);
  const std::string watch = watch_sessions(observer, peer);
  ASSERT_FALSE(watch.empty());

  DataTree tree;
  DriverSession d(tree);
  auto s = d.ok("get_connection_settings");
  s["session_timeout_secs"] = 3600;
  s["monitor_mode"] = "polling";
  s["poll_interval_ms"] = 100;
  EXPECT_EQ(d.ok("set_connection_settings", {{"settings", s}}), s);
  auto info = d.ok("connect", connect_args(peer.url(), kPolicy + "None"));
  ASSERT_TRUE(info.is_object()) << info;
  monitor_counter(d, info["id"]);
  ASSERT_TRUE(wait_for_session_count(observer, watch, 2));
  ASSERT_TRUE(d.stall_output(60s)) << "the output did not fill";
  EXPECT_EQ(d.terminate_unread(SIGTERM, 60s), 0);
  EXPECT_TRUE(wait_for_session_count(observer, watch, 1))
      << session_count(observer, watch) << " sessions left open";
  EXPECT_EQ(observer.finish(), 0);
}

// A server that no longer answers (the connection stays open, nothing comes back) does not hold
// the exit: the driver gives up on it after a short while. The bound here only detects a hang.
TEST_F(Health, AServerThatNoLongerAnswersDoesNotHoldTheExit) {
  const std::vector<std::pair<std::string, int>> cases = {{"end of input", 0},
                                                          {"SIGTERM", SIGTERM}};
  for (const auto& [how, signal] : cases) {
    SCOPED_TRACE(how);
    auto proxy = FaultPeer::in_front_of(static_cast<std::uint16_t>(peer_port()));
    const std::string url = "opc.tcp://127.0.0.1:" + std::to_string(proxy->port());
    DataTree tree;
    DriverSession d(tree);
    auto info = d.ok("connect", connect_args(url, kPolicy + "None"));
    ASSERT_TRUE(info.is_object()) << info;
    proxy->set_stalled(true);
    EXPECT_EQ(signal ? d.terminate(signal, 20s) : d.finish(20s), 0);
  }
}
