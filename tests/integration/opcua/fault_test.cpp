// Error paths against a misbehaving peer: every case ends in an error, never in a hang, and
// leaves no task running.
#include <cstring>

#include "fault_peer.h"
#include "opcua/structures.h"
#include "opcua/url.h"
#include "peer_fixture.h"

using namespace vellora;
using namespace vellora::opcua;
using namespace vellora::opcua::testing;

namespace {

class FaultTest : public ::testing::Test {
 protected:
  // A forwarding proxy in front of the peer, with URLs redirected to it, that counts the
  // OpenSecureChannel answers passing it.
  std::unique_ptr<FaultPeer> make_proxy(bool endless = false) {
    return FaultPeer::in_front_of(
        peer_port(), [endless, opens = opens](std::vector<std::uint8_t> chunk) {
          if (chunk.size() >= 3 && std::memcmp(chunk.data(), "OPN", 3) == 0) ++*opens;
          if (endless) chunk = endless_continuation(std::move(chunk));
          return std::optional(std::move(chunk));
        });
  }

  std::shared_ptr<Client> client_with(std::function<void(ClientConfig&)> adjust) {
    auto c = test_config();
    adjust(c);
    return Client::create(c).value();
  }

  runtime::Runtime rt{2};
  std::shared_ptr<std::atomic<int>> opens = std::make_shared<std::atomic<int>>(0);
};

ReadValueId server_state() { return value_of(NodeId(2259)); }

}  // namespace

TEST_F(FaultTest, DiscoveryAgainstSilentOrGarbledOrClosingPeersEndsInErrors) {
  auto client = client_with([](ClientConfig& c) { c.request_timeout = 1s; });
  struct Case {
    FaultPeer::Mode mode;
    bool refusing;
    StatusCode expected;
  };
  for (const Case& c : {Case{FaultPeer::Mode::Stall, false, status::BadTimeout},
                        Case{FaultPeer::Mode::Garbage, false, status::BadTcpMessageTypeInvalid},
                        Case{FaultPeer::Mode::Stall, true, status::BadConnectionClosed}}) {
    FaultPeer peer(c.mode);
    peer.set_refusing(c.refusing);
    auto start = runtime::Clock::now();
    auto r = run(rt, client->get_endpoints(url_for(peer.port())), 10s);
    ASSERT_TRUE(r.has_value()) << "hung";
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().status, c.expected) << r->error().text();
    EXPECT_LT(runtime::Clock::now() - start, 5s);
  }
  // Nothing listens on a port that was just free: refused at once.
  std::uint16_t closed_port;
  {
    FaultPeer gone(FaultPeer::Mode::Stall);
    closed_port = gone.port();
  }
  auto r = run(rt, client->get_endpoints(url_for(closed_port)), 10s);
  ASSERT_TRUE(r && !*r);
  EXPECT_EQ(r->error().status, status::BadConnectionRejected) << r->error().text();
}

TEST_F(FaultTest, StalledServerIsBoundedByTheRequestTimeoutAndAbortLeavesNoTask) {
  auto proxy = make_proxy();
  auto client = client_with([](ClientConfig& c) {
    c.request_timeout = 1s;
    c.keep_alive_interval = 60s;
  });
  auto session = open_session(rt, *client, url_for(proxy->port()));
  ASSERT_TRUE(session);
  proxy->set_stalled(true);
  auto start = runtime::Clock::now();
  auto r = run(rt, read(*session, {server_state()}), 10s);
  ASSERT_TRUE(r.has_value()) << "hung";
  ASSERT_FALSE(*r);
  EXPECT_EQ(r->error().status, status::BadTimeout) << r->error().text();
  EXPECT_GE(runtime::Clock::now() - start, 900ms);
  EXPECT_LT(runtime::Clock::now() - start, 5s);
  auto task = session->start();
  session->abort();
  EXPECT_TRUE(eventually([&] { return task.is_finished(); }, 20s));
  EXPECT_EQ(session->state(), SessionState::NotConnected);
}

TEST_F(FaultTest, SessionThatNeverCompletesCanBeAborted) {
  FaultPeer silent(FaultPeer::Mode::Stall);
  auto client = client_with([](ClientConfig& c) { c.request_timeout = 30s; });
  // An endpoint description as if the silent peer had offered it.
  auto eps = run(rt, client->get_endpoints(url_for(peer_port())));
  ASSERT_TRUE(eps && *eps);
  EndpointDescription ep = *none_endpoint(**eps);
  ep.endpoint_url = String(url_for(silent.port()));
  auto session = std::make_shared<Session>(rt.executor(), client->config(),
                                           *parse_opc_tcp_url(ep.endpoint_url.str()), ep,
                                           make_none_policy(), UserIdentity::anonymous());
  auto task = session->start();
  auto settled = run(rt, session->wait_until_settled(), 1s);
  EXPECT_FALSE(settled.has_value());
  EXPECT_EQ(session->state(), SessionState::Connecting);
  session->abort();
  EXPECT_TRUE(eventually([&] { return task.is_finished(); }, 20s));
  EXPECT_EQ(session->state(), SessionState::NotConnected);
  EXPECT_EQ(silent.connections_accepted(), 1);
}

TEST_F(FaultTest, DroppedConnectionIsRecoveredAndReadAgain) {
  auto proxy = make_proxy();
  auto client = client_with([](ClientConfig& c) { c.session_retry_limit = 5; });
  auto session = open_session(rt, *client, url_for(proxy->port()));
  ASSERT_TRUE(session);
  auto before = run(rt, read(*session, {server_state()}));
  ASSERT_TRUE(before && *before);
  proxy->drop_connections();
  // Calls during the outage fail at once; after recovery they succeed again on the same session.
  EXPECT_TRUE(eventually([&] {
    auto r = run(rt, read(*session, {server_state()}));
    return r && *r;
  }));
  EXPECT_GE(proxy->connections_accepted(), 2);
  EXPECT_EQ(session->state(), SessionState::Connected);
  run(rt, session->disconnect());
}

TEST_F(FaultTest, OutageBeyondTheRetryLimitEndsTheLoop) {
  auto proxy = make_proxy();
  auto client = client_with([](ClientConfig& c) {
    c.session_retry_limit = 2;
    c.retry_interval = 100ms;
  });
  auto session = open_session(rt, *client, url_for(proxy->port()));
  ASSERT_TRUE(session);
  auto task = session->start();
  const int before = proxy->connections_accepted();
  proxy->set_refusing(true);
  proxy->drop_connections();
  EXPECT_TRUE(eventually([&] { return task.is_finished(); }));
  EXPECT_EQ(session->state(), SessionState::NotConnected);
  auto r = run(rt, read(*session, {server_state()}));
  ASSERT_TRUE(r && !*r);
  EXPECT_EQ(r->error().text(),
            "BadNotConnected: Unable to send request, transport is not connected");
  // The reconnection right after the outage, then one per retry.
  EXPECT_EQ(proxy->connections_accepted() - before, 1 + 2);
}

TEST_F(FaultTest, EmptyContinuationPointIsKeptApartFromNull) {
  auto proxy = make_proxy(/*endless=*/true);
  auto client = Client::create(test_config()).value();
  auto session = open_session(rt, *client, url_for(proxy->port()));
  ASSERT_TRUE(session);
  BrowseDescription d;
  d.node_id = NodeId(1, "Vellora");
  d.browse_direction = BrowseDirection::Forward;
  d.reference_type_id = NodeId(33);
  d.include_subtypes = true;
  d.result_mask = 63;
  auto first = run(rt, browse(*session, {d}, 2));
  ASSERT_TRUE(first && *first) << (first ? first->error().text() : "timed out");
  ByteString cp = (*first)->front().continuation_point;
  EXPECT_FALSE(cp.is_null());
  EXPECT_TRUE(cp.empty());
  // A server that keeps answering so: every call still ends.
  for (int i = 0; i < 20; ++i) {
    auto more = run(rt, browse_next(*session, {cp}), 10s);
    ASSERT_TRUE(more.has_value()) << "hung";
    ASSERT_TRUE(*more) << (*more).error().text();
    cp = (*more)->front().continuation_point;
    ASSERT_FALSE(cp.is_null());
  }
  run(rt, session->disconnect());
}

// However long the request time-out lets calls wait, the keep-alive read is answered within two
// keep-alive intervals or the server is taken for gone.
TEST_F(FaultTest, SilentConnectionIsNoticedByTheKeepAlive) {
  for (auto request_timeout : {1s, 600s}) {
    SCOPED_TRACE(request_timeout.count());
    auto proxy = make_proxy();
    auto client = client_with([&](ClientConfig& c) {
      c.request_timeout = request_timeout;
      c.keep_alive_interval = 300ms;
      c.session_retry_limit = 1;
    });
    auto session = open_session(rt, *client, url_for(proxy->port()));
    ASSERT_TRUE(session);
    auto task = session->start();
    proxy->set_stalled(true);
    // No call is made: only the keep-alive can find out that the server went silent.
    EXPECT_TRUE(eventually([&] { return !session->is_transport_up(); }, 20s));
    auto error = session->last_error();
    ASSERT_TRUE(error.has_value());
    EXPECT_EQ(error->status, status::BadTimeout) << error->text();
    // The attempt to get the server back waits as long as the request time-out allows.
    if (request_timeout < 60s) {
      EXPECT_TRUE(eventually([&] { return task.is_finished(); }, 20s));
    }
    session->abort();
    EXPECT_TRUE(eventually([&] { return task.is_finished(); }, 20s));
  }
}

TEST_F(FaultTest, ChannelTokenIsRenewedBeforeItsLifetimeEnds) {
  auto proxy = make_proxy();
  // The peer raises a short requested lifetime to its minimum (2.5 s), which the client renews
  // at three quarters; the server refuses an expired token a quarter after its lifetime.
  auto client = client_with([](ClientConfig& c) { c.secure_channel_lifetime_ms = 1500; });
  auto session = open_session(rt, *client, url_for(proxy->port()));
  ASSERT_TRUE(session);
  const int connections = proxy->connections_accepted();
  const int opened = *opens;
  // Reads go on until two renewals passed, however slowly the machine runs; every one succeeds.
  EXPECT_TRUE(eventually(
      [&] {
        auto r = run(rt, read(*session, {server_state()}));
        EXPECT_TRUE(r && *r) << (r ? r->error().text() : "timed out");
        return *opens - opened >= 2 || !(r && *r);
      },
      60s));
  EXPECT_GE(*opens - opened, 2);
  // Still the same connection: the token was renewed on it, not replaced by a reconnection.
  EXPECT_EQ(proxy->connections_accepted(), connections);
  run(rt, session->disconnect());
}
