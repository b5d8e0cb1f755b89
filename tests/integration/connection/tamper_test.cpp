// Connecting through a man in the middle on loopback: a proxy in front of the node-opcua peer that
// alters the unauthenticated endpoint lists (strips SignAndEncrypt, sets the user token policies
// to None, pairs secured policies with the mode None), or that routes a saved connection to an
// impostor peer with another certificate and application URI, which logs every password it gets.
// Each attempt fails with a text that says why; the password never crosses the wire in clear and
// never reaches the impostor.
#include <gmock/gmock.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "app/dispatcher.h"
#include "app/setup.h"
#include "commands/connection/client.h"
#include "commands/connection/connections.h"
#include "driver_session.h"
#include "fault_peer.h"
#include "in_process_app.h"
#include "opcua/pki/certificate_store.h"
#include "opcua/session.h"
#include "peer_fixture.h"
#include "peer_process.h"

using namespace vellora;
using opcua::testing::FaultPeer;
using opcua::testing::run;
using ::testing::HasSubstr;

namespace {

const std::string kBasePolicy = "http://opcfoundation.org/UA/SecurityPolicy#";
const std::string kPassword = "password1";

using Endpoints = std::vector<opcua::EndpointDescription>;
using Tamper = std::function<void(Endpoints&)>;

bool secured(const opcua::EndpointDescription& e) {
  return e.security_policy_uri.view() != kBasePolicy + "None";
}

// A proxy in front of a peer: the endpoints the peer advertises name the proxy, so clients come
// back through it, and are altered by `tamper`.
class TamperingProxy {
 public:
  TamperingProxy(std::uint16_t upstream, Tamper tamper)
      : peer_(FaultPeer::in_front_of(
            upstream,
            [tamper = std::move(tamper)](
                std::vector<std::uint8_t> chunk) -> std::optional<std::vector<std::uint8_t>> {
              if (!tamper) return std::nullopt;
              // Only the unsecured endpoint lists: a signed answer altered on the way fails its
              // signature check, which is not what these cases are about.
              return opcua::testing::rewrite_answer<opcua::GetEndpointsResponse>(
                  std::move(chunk), [&](opcua::GetEndpointsResponse& r) { tamper(r.endpoints); });
            })) {}
  FaultPeer& peer() { return *peer_; }
  std::string url() const { return "opc.tcp://127.0.0.1:" + std::to_string(peer_->port()); }
  // Whether a client sent the text as it is.
  bool saw_in_clear(const std::string& text) {
    auto bytes = peer_->client_bytes();
    return std::search(bytes.begin(), bytes.end(), text.begin(), text.end()) != bytes.end();
  }

 private:
  std::unique_ptr<FaultPeer> peer_;
};

class Tampering : public test::InProcessApp {
 protected:
  // `endpoint_url` is the chosen endpoint's URL, as the server advertised it; empty: `url`.
  Result<app::Json> connect(const std::string& url, const std::string& policy,
                            const std::string& endpoint_url = {}) {
    const app::ConnectionRecord a{.name = "plant",
                                  .url = url,
                                  .endpoint_url = endpoint_url.empty() ? url : endpoint_url,
                                  .security_policy = policy,
                                  .username = "user1",
                                  .password = kPassword};
    auto r = run(rt, commands::connect(state, dispatcher, a), std::chrono::seconds(60));
    return r ? std::move(*r) : Result<app::Json>(Error{"timed out"});
  }
  // The names of the pin files, sorted.
  std::vector<std::string> pinned_files() const {
    std::vector<std::string> names;
    for (const auto& f : std::filesystem::directory_iterator(state->pki_dir / "pinned"))
      names.push_back(f.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  }
  // The connection is open, on a session with the test peer (not the impostor).
  void expect_connected_to_the_peer(const std::string& id) {
    state->connections.read(id, [](const app::ConnectionEntry& e) {
      EXPECT_TRUE(e.live->connected());
      auto session = e.live->session();
      ASSERT_TRUE(session);
      EXPECT_EQ(session->endpoint().server.application_uri.view(), "urn:vellora:peer");
    });
  }
  // A loopback port that nothing listens on.
  static std::uint16_t closed_port() {
    asio::io_context io;
    asio::ip::tcp::acceptor a(io, {asio::ip::make_address("127.0.0.1"), 0});
    return a.local_endpoint().port();
  }
};

TEST_F(Tampering, AlteredEndpointListsEndTheAttempt) {
  struct Case {
    const char* what;
    Tamper tamper;
    std::string policy;
    std::string text;  // part of the failure; empty when the attempt succeeds
  } cases[] = {
      {"nothing altered", {}, "Basic256Sha256", ""},
      {"SignAndEncrypt stripped",
       [](Endpoints& eps) {
         std::erase_if(eps, [](const auto& e) {
           return e.security_mode == opcua::MessageSecurityMode::SignAndEncrypt;
         });
       },
       "Basic256Sha256", "SignAndEncrypt is in the CreateSession answer but was not advertised"},
      {"user token policies set to None",
       [](Endpoints& eps) {
         for (auto& e : eps)
           for (auto& t : e.user_identity_tokens)
             t.security_policy_uri = opcua::String(kBasePolicy + "None");
       },
       "Basic256Sha256", "comes with other user token policies"},
      {"secured policies paired with the mode None",
       [](Endpoints& eps) {
         for (auto& e : eps)
           if (secured(e)) e.security_mode = opcua::MessageSecurityMode::None;
       },
       "Basic256Sha256",
       "server offers no endpoint with security policy " + kBasePolicy + "Basic256Sha256"},
      // A signed channel does not hide a password sent as it is; the client must not send it so
      // whatever the rest of the attempt would show.
      {"SignAndEncrypt stripped, the Sign endpoints' user token policies set to None",
       [](Endpoints& eps) {
         std::erase_if(eps, [](const auto& e) {
           return e.security_mode == opcua::MessageSecurityMode::SignAndEncrypt;
         });
         for (auto& e : eps)
           for (auto& t : e.user_identity_tokens)
             t.security_policy_uri = opcua::String(kBasePolicy + "None");
       },
       "Basic256Sha256", "would take the password unencrypted"},
      {"every policy paired with a mode that does not go with it",
       [](Endpoints& eps) {
         for (auto& e : eps)
           e.security_mode = secured(e) ? opcua::MessageSecurityMode::None
                                        : opcua::MessageSecurityMode::SignAndEncrypt;
       },
       "None", commands::kNoSoundEndpointText},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    TamperingProxy proxy(static_cast<std::uint16_t>(test::peer_port()), c.tamper);
    auto r = connect(proxy.url(), kBasePolicy + c.policy);
    if (c.text.empty()) {
      ASSERT_TRUE(r.ok()) << r.error();
      EXPECT_EQ((*r)["security_mode"], "SignAndEncrypt");
      run(rt, commands::disconnect(state, (*r)["id"].get<std::string>()));
    } else {
      ASSERT_FALSE(r.ok());
      EXPECT_THAT(r.error(), HasSubstr(c.text));
      // Nothing of the failed attempt was stored.
      EXPECT_EQ(
          state->connections.collect_keys([](const auto&, const auto&) { return true; }).size(),
          1u);
    }
    EXPECT_FALSE(proxy.saw_in_clear(kPassword));
  }
}

// The endpoint list of a saved connection's server names another spelling of its address, or
// another port, where an impostor may listen (another certificate, another application URI,
// logging every password it gets). The list only chooses policy, mode and certificate: the client
// dials the saved address, reaches the right server there and pins nothing new.
TEST_F(Tampering, EndpointUrlsOfTheListNeverChooseWhereTheClientConnects) {
  const auto log = tree.root() / "impostor-passwords.log";
  test::PeerProcess impostor(
      {"--application-uri", "urn:vellora:impostor", "--password-log", log.string()});
  ASSERT_TRUE(impostor.start());
  TamperingProxy proxy(static_cast<std::uint16_t>(test::peer_port()), {});
  const std::string port = std::to_string(proxy.peer().port());
  // The impostor also answers at the IPv6 loopback on the proxy's port.
  std::unique_ptr<FaultPeer> impostor_v6;
  try {
    impostor_v6 = std::make_unique<FaultPeer>(
        FaultPeer::Mode::Forward, impostor.port(), FaultPeer::Rewrite{},
        asio::ip::tcp::endpoint(asio::ip::make_address("::1"), proxy.peer().port()));
  } catch (const std::exception& e) {
    GTEST_SKIP() << "no IPv6 loopback: " << e.what();
  }

  auto saved = connect(proxy.url(), kBasePolicy + "Basic256Sha256");
  ASSERT_TRUE(saved.ok()) << saved.error();
  const std::string id = (*saved)["id"];
  run(rt, commands::disconnect(state, id));
  const auto pins = pinned_files();
  ASSERT_EQ(pins, std::vector<std::string>{"127.0.0.1_" + port + ".der"});

  const struct {
    const char* what;
    std::string advertised;
  } spellings[] = {
      {"the host by name", "opc.tcp://localhost:" + port},
      {"the IPv6 loopback, where the impostor listens", "opc.tcp://[::1]:" + port},
      {"another port, where the impostor listens",
       "opc.tcp://127.0.0.1:" + std::to_string(impostor.port())},
  };
  for (const auto& spelling : spellings) {
    SCOPED_TRACE(spelling.what);
    proxy.peer().set_advertised_url(spelling.advertised);
    auto again = run(rt, commands::reconnect(state, dispatcher, id), std::chrono::seconds(60));
    ASSERT_TRUE(again);
    ASSERT_TRUE(again->ok()) << again->error();
    expect_connected_to_the_peer(id);
    run(rt, commands::disconnect(state, id));
    EXPECT_EQ(pinned_files(), pins);
  }
  std::ifstream got(log);
  std::string line;
  EXPECT_FALSE(std::getline(got, line)) << "the impostor received " << line;
}

// A server behind a forwarding address advertises a name the client cannot reach: connecting
// through the saved address works, for the new connection and again for the saved one.
TEST_F(Tampering, ServerAdvertisingAnUnreachableNameConnectsThroughTheSavedAddress) {
  TamperingProxy proxy(static_cast<std::uint16_t>(test::peer_port()), {});
  proxy.peer().set_advertised_url("opc.tcp://localhost:" + std::to_string(closed_port()));
  auto made = connect(proxy.url(), kBasePolicy + "Basic256Sha256");
  ASSERT_TRUE(made.ok()) << made.error();
  const std::string id = (*made)["id"];
  EXPECT_EQ((*made)["endpoint_url"], proxy.url());
  expect_connected_to_the_peer(id);
  run(rt, commands::disconnect(state, id));

  auto again = run(rt, commands::reconnect(state, dispatcher, id), std::chrono::seconds(60));
  ASSERT_TRUE(again);
  ASSERT_TRUE(again->ok()) << again->error();
  expect_connected_to_the_peer(id);
  EXPECT_EQ(pinned_files(),
            std::vector<std::string>{"127.0.0.1_" + std::to_string(proxy.peer().port()) + ".der"});
}

// The dialog sends the address the user typed as `url` and the chosen endpoint's URL, as the
// server advertised it, as `endpointUrl`. A proxy at the typed address whose endpoint list names
// an impostor on another port chooses nothing: connect, and update_connection of a connection
// already open, dial the typed address and store it, and the impostor is never even contacted.
TEST_F(Tampering, ConnectAndUpdateDialTheAddressGivenNotTheOneAdvertised) {
  // Where the impostor listens: a forwarder to the peer, so an attempt that went there would work
  // and only the count of its connections tells.
  FaultPeer impostor(FaultPeer::Mode::Forward, static_cast<std::uint16_t>(test::peer_port()));
  TamperingProxy proxy(static_cast<std::uint16_t>(test::peer_port()), {});
  const std::string advertised = "opc.tcp://127.0.0.1:" + std::to_string(impostor.port());
  proxy.peer().set_advertised_url(advertised);
  const std::string typed = proxy.url() + "/";

  const struct {
    const char* what;
    std::string policy, mode;
    std::string made_with;  // the endpoint URL of the connect
  } cases[] = {
      {"None, anonymous", "None", "None", advertised},
      {"Basic256Sha256 with the user", "Basic256Sha256", "SignAndEncrypt", advertised},
      {"a connection made on the typed address, then edited", "Basic256Sha256", "SignAndEncrypt",
       typed},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto made = connect(typed, kBasePolicy + c.policy, c.made_with);
    EXPECT_TRUE(made.ok()) << made.error();
    if (!made.ok()) continue;  // the impostor's count below still tells where it went
    const std::string id = (*made)["id"];
    EXPECT_EQ((*made)["url"], typed);
    EXPECT_EQ((*made)["security_mode"], c.mode);
    expect_connected_to_the_peer(id);

    // The open connection edited with the same answer: closed, opened again at the typed address.
    app::ConnectionRecord edit{.id = id,
                               .name = "plant (edited)",
                               .url = typed,
                               .endpoint_url = advertised,
                               .security_policy = kBasePolicy + c.policy,
                               .username = "user1"};
    auto edited =
        run(rt, commands::update_connection(state, dispatcher, edit), std::chrono::seconds(60));
    ASSERT_TRUE(edited);
    ASSERT_TRUE(edited->ok()) << edited->error();
    EXPECT_EQ((**edited)["status"], "connected");
    EXPECT_EQ((**edited)["url"], typed);
    expect_connected_to_the_peer(id);
    state->connections.read(id, [&](const app::ConnectionEntry& e) {
      EXPECT_EQ(e.stored.url, typed);
      EXPECT_EQ(e.stored.endpoint_url, advertised);
    });
    run(rt, commands::remove_connection(state, id));
  }
  EXPECT_EQ(impostor.connections_accepted(), 0) << "connections that reached the impostor";
  EXPECT_FALSE(proxy.saw_in_clear(kPassword));
}

// A certificate that arrives only in the unsigned endpoint list proves nothing: one with a key
// too short for the policy is refused, and nothing of it is trusted or pinned, so the real server
// at that address connects on the next attempt.
TEST_F(Tampering, AWeakCertificateAdvertisedOnceLocksNobodyOut) {
  const auto weak = opcua::pki::create_application_certificate(
                        {"Vellora test peer", "urn:vellora:peer"}, "localhost", 1024)
                        .value()
                        .certificate.der();
  std::atomic<bool> tampering = true;
  TamperingProxy proxy(static_cast<std::uint16_t>(test::peer_port()), [&](Endpoints& eps) {
    if (!tampering) return;
    for (auto& e : eps)
      if (secured(e)) e.server_certificate = opcua::ByteString(weak);
  });
  auto refused = connect(proxy.url(), kBasePolicy + "Basic256Sha256");
  ASSERT_FALSE(refused.ok());
  EXPECT_THAT(refused.error(), HasSubstr("the server's key has 1024 bits"));
  EXPECT_TRUE(pinned_files().empty());
  EXPECT_TRUE(std::filesystem::is_empty(state->pki_dir / "trusted" / "certs"));

  tampering = false;
  auto r = connect(proxy.url(), kBasePolicy + "Basic256Sha256");
  ASSERT_TRUE(r.ok()) << r.error();
  expect_connected_to_the_peer((*r)["id"]);
  EXPECT_EQ(pinned_files().size(), 1u);
}

// An honest server with two host names, the first one the client cannot resolve (behind NAT or in
// a container): asked at the address typed with a "/", it lists its endpoints under both names;
// without it, under the name typed. Whichever listed endpoint is chosen, None anonymous or
// Basic256Sha256 with the user, the connection opens at the typed address, and only that address
// has a pin.
TEST_F(Tampering, AServerWithTwoHostNamesConnectsWhicheverListedEndpointIsChosen) {
  const std::string unresolvable = "plc-17.line4.invalid";
  test::PeerProcess peer({"--advertised-host", unresolvable, "--advertised-host", "127.0.0.1"});
  ASSERT_TRUE(peer.start());
  const std::string port = std::to_string(peer.port());
  auto client = commands::build_client(state->pki_dir, state->settings.get());
  ASSERT_TRUE(client) << client.error();

  const struct {
    std::string typed;
    std::vector<std::string> names;  // the hosts the endpoints listed there name
  } spellings[] = {
      {"opc.tcp://127.0.0.1:" + port + "/", {unresolvable, "127.0.0.1"}},
      {"opc.tcp://127.0.0.1:" + port, {"127.0.0.1"}},
  };
  for (const auto& spelling : spellings) {
    SCOPED_TRACE(spelling.typed);
    auto listed = run(rt, client.value()->get_endpoints(spelling.typed));
    ASSERT_TRUE(listed && *listed) << (listed ? listed->error().text() : "timed out");
    std::vector<std::string> urls;
    for (const auto& e : **listed)
      if (std::find(urls.begin(), urls.end(), e.endpoint_url.str()) == urls.end())
        urls.push_back(e.endpoint_url.str());
    std::vector<std::string> expected;
    for (const auto& name : spelling.names) expected.push_back("opc.tcp://" + name + ":" + port);
    ASSERT_EQ(urls, expected);

    for (const auto& endpoint_url : urls) {
      for (const auto& [policy, mode] :
           {std::pair{"None", "None"}, std::pair{"Basic256Sha256", "SignAndEncrypt"}}) {
        SCOPED_TRACE(endpoint_url + " " + policy);
        auto made = connect(spelling.typed, kBasePolicy + policy, endpoint_url);
        EXPECT_TRUE(made.ok()) << made.error();
        if (!made.ok()) continue;
        const std::string id = (*made)["id"];
        EXPECT_EQ((*made)["url"], spelling.typed);
        EXPECT_EQ((*made)["security_mode"], mode);
        expect_connected_to_the_peer(id);
        run(rt, commands::remove_connection(state, id));
      }
    }
  }
  EXPECT_EQ(pinned_files(), std::vector<std::string>{"127.0.0.1_" + port + ".der"});
}

TEST_F(Tampering, SavedConnectionRoutedToAnImpostorIsRefused) {
  const auto log = tree.root() / "impostor-passwords.log";
  test::PeerProcess impostor(
      {"--application-uri", "urn:vellora:impostor", "--password-log", log.string()});
  ASSERT_TRUE(impostor.start());
  TamperingProxy proxy(static_cast<std::uint16_t>(test::peer_port()), {});

  auto saved = connect(proxy.url(), kBasePolicy + "Basic256Sha256");
  ASSERT_TRUE(saved.ok()) << saved.error();
  const std::string id = (*saved)["id"];
  run(rt, commands::disconnect(state, id));

  // The same address now answers with another certificate and another application URI.
  proxy.peer().set_upstream(impostor.port());
  auto again = run(rt, commands::reconnect(state, dispatcher, id), std::chrono::seconds(60));
  ASSERT_TRUE(again);
  ASSERT_FALSE(again->ok());
  const auto pin =
      state->pki_dir / "pinned" / ("127.0.0.1_" + std::to_string(proxy.peer().port()) + ".der");
  EXPECT_THAT(again->error(), HasSubstr("other than the one pinned for that address"));
  EXPECT_THAT(again->error(), HasSubstr("remove " + pin.string()));
  EXPECT_TRUE(std::filesystem::exists(pin));

  state->connections.read(id, [](const app::ConnectionEntry& e) {
    EXPECT_FALSE(e.live->connected());
    EXPECT_EQ(e.stored.security_mode, "SignAndEncrypt");
  });
  std::ifstream got(log);
  std::string line;
  EXPECT_FALSE(std::getline(got, line)) << "the impostor received " << line;
  EXPECT_FALSE(proxy.saw_in_clear(kPassword));
}

}  // namespace
