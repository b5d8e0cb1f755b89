// The connection commands in-process against the node-opcua peer, where the test needs to look
// into the entries or the sessions: a change of the monitor mode reaching the open connections
// (each one's subscription deleted on the server and forgotten in its entry, then the connection
// handed to monitoring again, closed connections and a repeated mode left alone), the session
// look-up's answers, the row upsert and the entry of a session that was lost.
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include "app/dispatcher.h"
#include "app/live_lookup.h"
#include "app/setup.h"
#include "commands/connection/connections.h"
#include "commands/connection/settings_set.h"
#include "commands/monitor/entry_points.h"
#include "driver_session.h"
#include "fault_peer.h"
#include "in_process_app.h"
#include "opcua/session.h"
#include "opcua/subscription.h"
#include "peer_fixture.h"

using namespace vellora;
using namespace std::chrono_literals;
using opcua::testing::run;

namespace {

using Calls = std::vector<std::pair<std::string, std::string>>;  // entry point, connection id

// The calls of the monitoring entry points, as the connection commands make them.
class Recorder {
 public:
  Recorder() {
    commands::observe_entry_points([this](std::string_view what, const std::string& id) {
      std::lock_guard lk(m_);
      calls_.emplace_back(std::string(what), id);
    });
  }
  ~Recorder() { commands::observe_entry_points({}); }
  Calls take() {
    std::lock_guard lk(m_);
    return std::exchange(calls_, {});
  }

 private:
  std::mutex m_;
  Calls calls_;
};

class InProcess : public test::InProcessApp {
 protected:
  std::string connect(const std::string& name, const std::string& url = test::peer_url()) {
    app::ConnectionRecord a;
    a.name = name;
    a.url = url;
    a.endpoint_url = a.url;
    a.security_policy = "http://opcfoundation.org/UA/SecurityPolicy#None";
    auto info = run(rt, commands::connect(state, dispatcher, a));
    EXPECT_TRUE(info && info->ok()) << (info ? info->error() : "timed out");
    return info && info->ok() ? info->value()["id"].get<std::string>() : "";
  }

  Result<app::Json> set_mode(app::MonitorMode mode, std::uint32_t poll_interval_ms = 1000) {
    app::ConnectionSettings s;
    s.monitor_mode = mode;
    s.poll_interval_ms = poll_interval_ms;
    auto r = run(rt, commands::set_connection_settings(state, dispatcher, s));
    return r ? std::move(*r) : Result<app::Json>(Error{"timed out"});
  }

  // A subscription with one item on the peer's counter, made through the connection's
  // subscriptions and recorded in its entry as monitoring would record it. Answers the entry's
  // (the client's) subscription id and the server's.
  struct Watched {
    std::uint32_t id = 0, on_server = 0;
  };
  Watched watch(const std::string& id) {
    auto live = app::live_connection(*state, id);
    auto subs = live ? live->subscription().subscriptions : nullptr;
    if (!subs) return {};
    auto made = run(rt, subs->create_subscription({}, {}));
    EXPECT_TRUE(made && *made);
    if (!made || !*made) return {};
    const std::uint32_t subscription = (*made)->id;
    opcua::MonitoredItemRequest item;
    item.node_id = opcua::NodeId(1, "Dynamic.Counter");
    auto added = run(rt, subs->create_monitored_items(subscription, {item}));
    EXPECT_TRUE(added && *added && (*added)->size() == 1 && (*added)->front());
    if (!added || !*added || (*added)->empty() || !(*added)->front()) return {};
    const std::uint32_t item_id = (*added)->front()->id;
    live->set_subscription_id(subs, subscription);
    EXPECT_TRUE(live->keep_items(live->subscription(), {{"ns=1;s=Dynamic.Counter", item_id}}));
    return {subscription, subs->server_subscription_id(subscription).value_or(0)};
  }

  // What the entry holds of monitoring: its subscription id (0 for none) and how many items.
  std::pair<std::uint32_t, std::size_t> monitoring_of(const std::string& id) {
    std::pair<std::uint32_t, std::size_t> out{0, 0};
    if (auto live = app::live_connection(*state, id))
      out = {live->subscription().id.value_or(0), live->item_count()};
    return out;
  }

  // Whether the server holds the subscription on the connection's session, in its own words:
  // SetPublishingMode (enabling, as it already is) answers Good or BadSubscriptionIdInvalid.
  std::string server_says(const std::string& id, std::uint32_t subscription) {
    auto live = app::live_connection(*state, id);
    auto session = live ? live->session() : nullptr;
    if (!session) return "no session";
    opcua::SetPublishingModeRequest req;
    req.publishing_enabled = true;
    req.subscription_ids = {subscription};
    auto r = run(rt, session->call<opcua::SetPublishingModeResponse>(std::move(req)));
    if (!r) return "timed out";
    if (!*r) return r->error().text();
    return (*r)->results.size() == 1 ? opcua::status_text((*r)->results[0]) : "no result";
  }
};

}  // namespace

TEST_F(InProcess, MonitorModeChangeReachesEveryOpenConnectionInTurnAndNoOther) {
  const std::string a = connect("A"), b = connect("B"), closed = connect("C");
  ASSERT_FALSE(a.empty() || b.empty() || closed.empty());
  ASSERT_TRUE(run(rt, commands::disconnect(state, closed)).value_or(Error{"timed out"}).ok());
  const std::uint32_t wa = watch(a).on_server, wb = watch(b).on_server;
  ASSERT_NE(wa, 0u);
  ASSERT_NE(wb, 0u);
  ASSERT_EQ(server_says(a, wa), "Good");
  ASSERT_EQ(server_says(b, wb), "Good");
  auto info_of = [&](const std::string& id) {
    return state->connections.read(id, [](const app::ConnectionEntry& e) {
      return app::to_json(app::ConnectionInfo::from(e));
    });
  };
  const auto closed_before = info_of(closed);
  Recorder recorder;

  auto answer = set_mode(app::MonitorMode::polling);
  ASSERT_TRUE(answer.ok()) << answer.error();
  EXPECT_EQ(answer.value()["monitor_mode"], "polling");

  // One connection at a time: its poll task stopped before it is handed to polling. The map's
  // order decides which of the two comes first.
  auto calls = recorder.take();
  const std::string first = calls.empty() ? a : calls[0].second;
  const std::string second = first == a ? b : a;
  EXPECT_EQ(calls, (Calls{{"stop_poll_task", first},
                          {"start_polling", first},
                          {"stop_poll_task", second},
                          {"start_polling", second}}));
  EXPECT_EQ(monitoring_of(a), (std::pair<std::uint32_t, std::size_t>{0, 0}));
  EXPECT_EQ(monitoring_of(b), (std::pair<std::uint32_t, std::size_t>{0, 0}));
  EXPECT_EQ(info_of(closed), closed_before);
  EXPECT_EQ(server_says(a, wa), "BadSubscriptionIdInvalid");
  EXPECT_EQ(server_says(b, wb), "BadSubscriptionIdInvalid");

  // The same mode again, with another interval: nothing of the connections is touched.
  const auto again = watch(a);
  ASSERT_NE(again.on_server, 0u);
  ASSERT_TRUE(set_mode(app::MonitorMode::polling, 500).ok());
  EXPECT_EQ(recorder.take(), Calls{});
  EXPECT_EQ(monitoring_of(a), (std::pair<std::uint32_t, std::size_t>{again.id, 1}));
  EXPECT_EQ(server_says(a, again.on_server), "Good");

  // Back to subscriptions: handed to restore_monitoring, and the subscription made meanwhile goes.
  ASSERT_TRUE(set_mode(app::MonitorMode::subscription).ok());
  calls = recorder.take();
  ASSERT_EQ(calls.size(), 4u);
  EXPECT_EQ(calls[0].first, "stop_poll_task");
  EXPECT_EQ(calls[1], (std::pair<std::string, std::string>{"restore_monitoring", calls[0].second}));
  EXPECT_EQ(calls[2].first, "stop_poll_task");
  EXPECT_EQ(calls[3], (std::pair<std::string, std::string>{"restore_monitoring", calls[2].second}));
  EXPECT_EQ(monitoring_of(a), (std::pair<std::uint32_t, std::size_t>{0, 0}));
  EXPECT_EQ(server_says(a, again.on_server), "BadSubscriptionIdInvalid");

  // Closing a connection stops its poll task first.
  ASSERT_TRUE(run(rt, commands::disconnect(state, b)).value_or(Error{"timed out"}).ok());
  EXPECT_EQ(recorder.take(), (Calls{{"stop_poll_task", b}}));
}

TEST_F(InProcess, LookupSessionAnswers) {
  const std::string open = connect("Open"), closed = connect("Closed"), bare = connect("Bare");
  ASSERT_FALSE(open.empty() || closed.empty() || bare.empty());
  ASSERT_TRUE(run(rt, commands::disconnect(state, closed)).value_or(Error{"timed out"}).ok());
  ASSERT_TRUE(run(rt, commands::disconnect(state, bare)).value_or(Error{"timed out"}).ok());
  // Marked open without a session: not a state the commands leave, but the look-up must not trust
  // the flag alone.
  app::live_connection(*state, bare)->open(nullptr, nullptr, runtime::TaskHandle{});

  struct Case {
    std::string id, expected;  // the failure text, or "" for the session
  };
  const Case cases[] = {
      {"Open", "connection 'Open' not found"},  // a name is no id
      {closed, "connection 'Closed' is not connected"},
      {bare, "connection 'Bare' has no active session"},
      {open, ""},
  };
  for (const auto& c : cases) {
    auto found = run(rt, app::lookup_session(*state, c.id));
    ASSERT_TRUE(found) << c.id;
    if (c.expected.empty()) {
      ASSERT_TRUE(found->ok()) << found->error();
      EXPECT_EQ(found->value(), app::live_connection(*state, c.id)->session());
    } else {
      ASSERT_FALSE(found->ok()) << c.id;
      EXPECT_EQ(found->error(), c.expected);
    }
  }
  app::live_connection(*state, bare)->close("disconnected");
}

// The row upsert: a new id inserts, a known one changes every column but id and created_at.
TEST_F(InProcess, SaveConnectionKeepsIdAndCreatedAt) {
  const app::ConnectionRecord row{.id = "c1",
                                  .name = "one",
                                  .group = "G",
                                  .url = "opc.tcp://a:1",
                                  .endpoint_url = "opc.tcp://a:1",
                                  .security_policy = "p",
                                  .security_mode = "None",
                                  .username = "u",
                                  .password = "pw",
                                  .pinned = true};
  ASSERT_TRUE(commands::save_connection(*state, row).ok());
  {
    auto db = state->db.lock();
    ASSERT_TRUE(db.ok());
    ASSERT_TRUE(
        db.value()->execute("UPDATE connections SET created_at = '2001-02-03 04:05:06'").ok());
  }
  const app::ConnectionRecord changed{.id = "c1",
                                      .name = "two",
                                      .url = "opc.tcp://b:2",
                                      .endpoint_url = "opc.tcp://b:3",
                                      .security_policy = "q",
                                      .security_mode = "Sign"};
  ASSERT_TRUE(commands::save_connection(*state, changed).ok());
  auto db = state->db.lock();
  ASSERT_TRUE(db.ok());
  auto st = db.value()->prepare(
      "SELECT id, name, \"group\", url, endpoint_url, security_policy, security_mode, username, "
      "password, CAST(pinned AS TEXT), created_at FROM connections");
  ASSERT_TRUE(st.ok());
  std::vector<std::string> got;
  for (auto more = st.value().step(); more.ok() && more.value(); more = st.value().step())
    for (int i = 0; i < 11; ++i) {
      auto t = st.value().text(i);
      got.push_back(t.ok() ? t.value() : "<null>");
    }
  EXPECT_EQ(got, (std::vector<std::string>{"c1", "two", "", "opc.tcp://b:2", "opc.tcp://b:3", "q",
                                           "Sign", "", "", "0", "2001-02-03 04:05:06"}));
}

// Which monitoring entry points each connection command calls: restore_monitoring after every
// session it opened, stop_poll_task first whenever it closes one, nothing for a mere edit.
TEST_F(InProcess, ConnectionCommandsHandConnectionsToMonitoring) {
  Recorder recorder;
  const std::string id = connect("Line 1");
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(recorder.take(), (Calls{{"restore_monitoring", id}}));

  auto edit = [&](const std::string& url) {
    app::ConnectionRecord u;
    u.id = id;
    u.name = "Line 1";
    u.url = url;
    u.endpoint_url = url;
    u.security_policy = "http://opcfoundation.org/UA/SecurityPolicy#None";
    u.security_mode = "None";
    return run(rt, commands::update_connection(state, dispatcher, u)).value_or(Error{"timed out"});
  };
  struct Step {
    const char* what;
    std::function<Result<app::Json>()> command;
    Calls expected;
  };
  const Step steps[] = {
      {"edit of an open connection",
       [&] { return edit(test::peer_url()); },
       {{"stop_poll_task", id}, {"restore_monitoring", id}}},
      {"disconnect",
       [&] { return run(rt, commands::disconnect(state, id)).value_or(Error{"t"}); },
       {{"stop_poll_task", id}}},
      {"edit of a closed connection", [&] { return edit(test::peer_url()); }, {}},
      {"reconnect",
       [&] { return run(rt, commands::reconnect(state, dispatcher, id)).value_or(Error{"t"}); },
       {{"restore_monitoring", id}}},
      {"remove of an open connection",
       [&] { return run(rt, commands::remove_connection(state, id)).value_or(Error{"t"}); },
       {{"stop_poll_task", id}}},
      {"remove of an unknown one",
       [&] { return run(rt, commands::remove_connection(state, id)).value_or(Error{"t"}); },
       {}},
  };
  for (const auto& s : steps) {
    auto r = s.command();
    EXPECT_TRUE(r.ok()) << s.what << ": " << r.error();
    EXPECT_EQ(recorder.take(), s.expected) << s.what;
  }
}

// A session whose loop ends by itself closes its entry as disconnect would, with the reason as the
// status; the look-up then answers not connected, and reconnect opens it anew and hands it to
// monitoring again.
TEST_F(InProcess, ALostSessionClosesItsEntryAsDisconnectWould) {
  auto proxy =
      opcua::testing::FaultPeer::in_front_of(static_cast<std::uint16_t>(test::peer_port()));
  auto settings = state->settings.get();
  settings.connect_retries = 0;
  state->settings.set(settings);
  const std::string id = connect("Lost", "opc.tcp://127.0.0.1:" + std::to_string(proxy->port()));
  ASSERT_FALSE(id.empty());
  ASSERT_NE(watch(id).id, 0u);
  Recorder recorder;

  proxy->set_refusing(true);
  proxy->drop_connections();
  // Lost at once, then closed once the one attempt after the loss has failed too.
  auto closed = [&] {
    return state->connections.read(id, [](const app::ConnectionEntry& e) {
      return !e.live->connected() && !e.live->session();
    });
  };
  ASSERT_TRUE(opcua::testing::eventually([&] { return closed().value_or(false); }, 20s));
  state->connections.read(id, [](const app::ConnectionEntry& e) {
    const auto status = e.live->status();
    EXPECT_TRUE(status.starts_with("error: connection lost: Bad")) << status;
    EXPECT_FALSE(e.live->session());
    EXPECT_FALSE(e.live->subscription().subscriptions);
    EXPECT_FALSE(e.live->event_loop_task());
    EXPECT_FALSE(e.live->subscription().id);
    EXPECT_EQ(e.live->item_count(), 0u);
  });
  EXPECT_EQ(recorder.take(), (Calls{{"stop_poll_task", id}}));
  auto found = run(rt, app::lookup_session(*state, id));
  ASSERT_TRUE(found && !found->ok());
  EXPECT_EQ(found->error(), "connection 'Lost' is not connected");

  proxy->set_refusing(false);
  auto again = run(rt, commands::reconnect(state, dispatcher, id));
  ASSERT_TRUE(again && again->ok()) << (again ? again->error() : "timed out");
  EXPECT_EQ(again->value()["status"], "connected");
  EXPECT_EQ(recorder.take(), (Calls{{"restore_monitoring", id}}));
}

// A lost connection's status says whether its session still tries to get the server back, which
// attempt of how many is under way, and, once it has stopped, that it gave up and why.
TEST_F(InProcess, ALostStatusSaysWhetherTheSessionStillTries) {
  auto proxy =
      opcua::testing::FaultPeer::in_front_of(static_cast<std::uint16_t>(test::peer_port()));
  const std::string url = "opc.tcp://127.0.0.1:" + std::to_string(proxy->port());
  auto with_retries = [&](const std::string& name, std::uint32_t retries) {
    auto settings = state->settings.get();
    settings.connect_retries = retries;
    state->settings.set(settings);
    return connect(name, url);
  };
  const std::string trying = with_retries("Trying", 10), given_up = with_retries("Given up", 1);
  ASSERT_FALSE(trying.empty());
  ASSERT_FALSE(given_up.empty());
  auto status_of = [&](const std::string& id) {
    return state->connections.read(id, [](const app::ConnectionEntry& e) { return e.live->status(); })
        .value_or("(gone)");
  };

  proxy->set_refusing(true);
  proxy->drop_connections();
  // The first attempt is made at once; from the second on the pauses grow to many seconds, so
  // the text of a later attempt stays in place long enough to be read.
  const std::regex still_trying(
      "error: connection lost: Bad[A-Za-z]+: .+; reconnecting \\(attempt ([2-9]|1[01]) of 11\\)");
  EXPECT_TRUE(opcua::testing::eventually(
      [&] { return std::regex_match(status_of(trying), still_trying); }, 60s))
      << status_of(trying);
  EXPECT_FALSE(state->connections.read(trying, [](const app::ConnectionEntry& e) {
    return e.live->connected();
  }).value_or(true));

  const std::regex gave_up(
      "error: connection lost: Bad[A-Za-z]+: [^;]+; gave up after 2 attempts: Bad[A-Za-z]+: .+");
  auto closed = [&] {
    return state->connections
        .read(given_up, [](const app::ConnectionEntry& e) { return !e.live->session(); })
        .value_or(false);
  };
  ASSERT_TRUE(opcua::testing::eventually(closed, 60s)) << status_of(given_up);
  EXPECT_TRUE(std::regex_match(status_of(given_up), gave_up)) << status_of(given_up);

  // A command that stops the trying session leaves the plain reason: it says itself what follows.
  proxy->set_refusing(false);
  auto again = run(rt, commands::reconnect(state, dispatcher, trying));
  ASSERT_TRUE(again && again->ok()) << (again ? again->error() : "timed out");
  EXPECT_EQ(status_of(trying), "connected");
}

// While a session tries to get a lost server back, its entry reads as lost (not connected, with
// the reason) and still holds it; once the server is back the same session reads as open and the
// connection is handed to monitoring again. A command on the connection meanwhile stops the
// trying session, so none is left running beside the entry.
TEST_F(InProcess, ALostServerReadsAsLostAtOnceAndAsOpenWhenTheSessionHasItBack) {
  auto proxy =
      opcua::testing::FaultPeer::in_front_of(static_cast<std::uint16_t>(test::peer_port()));
  auto settings = state->settings.get();
  settings.connect_retries = 10;
  state->settings.set(settings);
  const std::string url = "opc.tcp://127.0.0.1:" + std::to_string(proxy->port());
  const std::string id = connect("Away", url);
  ASSERT_FALSE(id.empty());
  auto session_of = [&] {
    auto live = app::live_connection(*state, id);
    return live ? live->session() : nullptr;
  };
  auto reads = [&](bool connected) {
    return state->connections
        .read(id, [&](const app::ConnectionEntry& e) { return e.live->connected() == connected; })
        .value_or(false);
  };
  // Takes the server away; the entry reads as lost while its session keeps trying.
  auto lose = [&] {
    proxy->set_refusing(true);
    proxy->drop_connections();
    ASSERT_TRUE(opcua::testing::eventually([&] { return reads(false); }, 20s));
    state->connections.read(id, [](const app::ConnectionEntry& e) {
      const auto status = e.live->status();
      EXPECT_TRUE(status.starts_with("error: connection lost: Bad")) << status;
      EXPECT_TRUE(e.live->session());
    });
    auto found = run(rt, app::lookup_session(*state, id));
    ASSERT_TRUE(found && !found->ok());
    EXPECT_EQ(found->error(), "connection 'Away' is not connected");
  };

  auto first = session_of();
  ASSERT_TRUE(first);
  {
    Recorder recorder;
    lose();
    proxy->set_refusing(false);
    ASSERT_TRUE(opcua::testing::eventually([&] { return reads(true); }, 60s));
    state->connections.read(
        id, [](const app::ConnectionEntry& e) { EXPECT_EQ(e.live->status(), "connected"); });
    EXPECT_EQ(session_of(), first);
    EXPECT_TRUE(opcua::testing::eventually([&] { return !recorder.take().empty(); }, 20s));
  }

  struct Case {
    const char* command;
    std::function<bool()> run_it;
    std::optional<std::string> status;  // of the entry afterwards; none: the entry is gone
  };
  const std::vector<Case> cases = {
      {"update_connection",
       [&] {
         app::ConnectionRecord a;
         a.id = id;
         a.name = "Away";
         a.url = url;
         a.endpoint_url = url;
         a.security_policy = "http://opcfoundation.org/UA/SecurityPolicy#None";
         a.security_mode = "None";
         auto r = run(rt, commands::update_connection(state, dispatcher, a));
         return r && r->ok();
       },
       "error: connection lost: "},
      {"disconnect",
       [&] {
         auto r = run(rt, commands::disconnect(state, id));
         return r && r->ok();
       },
       "disconnected"},
      {"remove_connection",
       [&] {
         auto r = run(rt, commands::remove_connection(state, id));
         return r && r->ok();
       },
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    if (!reads(true)) {
      auto again = run(rt, commands::reconnect(state, dispatcher, id));
      ASSERT_TRUE(again && again->ok()) << (again ? again->error() : "timed out");
    }
    auto trying = session_of();
    lose();
    ASSERT_TRUE(c.run_it());
    EXPECT_EQ(trying->state(), opcua::SessionState::NotConnected);
    auto status = state->connections.read(id, [](const app::ConnectionEntry& e) {
      EXPECT_FALSE(e.live->connected());
      EXPECT_FALSE(e.live->session());
      return e.live->status();
    });
    if (c.status)
      EXPECT_TRUE(status && status->starts_with(*c.status)) << status.value_or("no entry");
    else
      EXPECT_FALSE(status);
    proxy->set_refusing(false);
  }
}
