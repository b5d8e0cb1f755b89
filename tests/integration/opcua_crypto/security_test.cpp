// Every security policy and mode against the node-opcua peer, with each kind of identity, and
// trust on first use against a second peer that claims the first one's application URI.
#include <gmock/gmock.h>

#include <atomic>
#include <cstring>
#include <set>
#include <thread>

#include "peer_fixture.h"
#include "temp_dir.h"
#include "fault_peer.h"
#include "opcua/crypto/security_policies.h"
#include "opcua/pki/certificate_store.h"
#include "peer_process.h"

using namespace vellora;
using namespace vellora::opcua;
using namespace vellora::opcua::testing;

namespace {

const std::string kPolicyBase = "http://opcfoundation.org/UA/SecurityPolicy#";

// A client with a certificate store of its own, fresh for each test.
class SecurityTest : public ::testing::Test {
 protected:
  void SetUp() override { client = make_client(); }
  std::shared_ptr<Client> make_client() {
    ClientConfig c = test_config();
    c.certificate_store = pki_dir.string();
    c.accept_unknown_server_certificates = true;
    c.session_retry_limit = 0;  // a refused identity ends the attempt at once
    auto created = Client::create(c);
    EXPECT_TRUE(created) << created.error();
    return created ? *created : nullptr;
  }

  // Connects to the endpoint of `url` with this policy and mode; the session when connected, else
  // the error that ended it.
  UaResult<std::shared_ptr<Session>> connect(const std::string& url, const std::string& policy,
                                             MessageSecurityMode mode, UserIdentity identity) {
    auto eps = run(rt, client->get_endpoints(url));
    if (!eps) return UaError{status::BadTimeout, "GetEndpoints timed out"};
    if (!*eps) return eps->error();
    const EndpointDescription* chosen = nullptr;
    for (const auto& e : **eps)
      if (e.security_policy_uri.str() == policy && e.security_mode == mode) chosen = &e;
    if (chosen == nullptr) return UaError{status::BadSecurityPolicyRejected, "no such endpoint"};
    auto session =
        run(rt, client->connect_to_matching_endpoint(rt.executor(), *chosen, std::move(identity)));
    if (!session) return UaError{status::BadTimeout, "connect timed out"};
    if (!*session) return session->error();
    auto s = std::move(**session);
    s->start();
    auto connected = run(rt, s->wait_until_settled());
    if (connected && *connected) return s;
    auto error = s->last_error();
    s->abort();
    run(rt, s->wait_ended());
    return error ? *error : UaError{status::BadTimeout, "the session did not settle"};
  }

  runtime::Runtime rt{2};
  vellora::test::TempDir pki{"vellora-security"};
  const std::filesystem::path pki_dir = pki.path();
  std::shared_ptr<Client> client;
};

TEST_F(SecurityTest, EveryPolicyModeAndIdentity) {
  struct Identity {
    const char* name;
    std::string user, password;
    bool accepted;
  } identities[] = {
      {"anonymous", "", "", true},
      {"right password", "user1", "password1", true},
      {"wrong password", "user1", "not the password", false},
  };
  struct Channel {
    const char* policy;
    MessageSecurityMode mode;
  };
  std::vector<Channel> channels = {{"None", MessageSecurityMode::None}};
  for (const char* p : {"Basic128Rsa15", "Basic256", "Basic256Sha256", "Aes128_Sha256_RsaOaep",
                        "Aes256_Sha256_RsaPss"})
    for (auto m : {MessageSecurityMode::Sign, MessageSecurityMode::SignAndEncrypt})
      channels.push_back({p, m});

  const std::string url = url_for(peer_port());
  for (const Channel& ch : channels) {
    for (const Identity& id : identities) {
      SCOPED_TRACE(std::string(ch.policy) + " " + std::string(security_mode_name(ch.mode)) + " " +
                   id.name);
      UserIdentity identity =
          id.user.empty() ? UserIdentity::anonymous() : UserIdentity::user(id.user, id.password);
      auto session = connect(url, kPolicyBase + ch.policy, ch.mode, std::move(identity));
      if (!id.accepted) {
        ASSERT_FALSE(session);
        // The server's own refusal reaches the caller.
        EXPECT_THAT(session.error().text(),
                    ::testing::AnyOf(::testing::StartsWith("BadUserAccessDenied"),
                                     ::testing::StartsWith("BadIdentityTokenRejected"),
                                     ::testing::StartsWith("BadIdentityTokenInvalid")));
        continue;
      }
      ASSERT_TRUE(session) << session.error().text();
      // Traffic both ways under the channel's keys: a read of a changing value, twice.
      for (int i = 0; i < 2; ++i) {
        auto r = run(
            rt, read(**session, {value_of(NodeId(1, "Dynamic.Counter")), value_of(NodeId(2259))}));
        ASSERT_TRUE(r && *r) << (r ? r->error().text() : "timed out");
        EXPECT_EQ((*r)->size(), 2u);
      }
      run(rt, (*session)->disconnect());
    }
  }
  // The server's certificate was kept once, under trusted/.
  std::size_t trusted = 0;
  for (const auto& e : std::filesystem::directory_iterator(pki_dir / "trusted" / "certs"))
    trusted += e.is_regular_file();
  EXPECT_EQ(trusted, 1u);
}

TEST_F(SecurityTest, SecondServerUnderTheSameApplicationUriIsRefusedTheFirstStillConnects) {
  const std::string policy = kPolicyBase + "Basic256Sha256";
  const auto mode = MessageSecurityMode::SignAndEncrypt;
  auto first = connect(url_for(peer_port()), policy, mode, UserIdentity::anonymous());
  ASSERT_TRUE(first) << first.error().text();
  run(rt, (*first)->disconnect());

  test::PeerProcess impostor;
  ASSERT_TRUE(impostor.start());
  auto second = connect(url_for(impostor.port()), policy, mode, UserIdentity::anonymous());
  ASSERT_FALSE(second);
  const std::string text = second.error().text();
  EXPECT_THAT(text, ::testing::HasSubstr("presents a certificate other than the trusted one"));
  EXPECT_THAT(text, ::testing::HasSubstr((pki_dir / "trusted" / "certs").string()));
  std::size_t rejected = 0;
  for (const auto& e : std::filesystem::directory_iterator(pki_dir / "rejected" / "certs"))
    rejected += e.is_regular_file();
  EXPECT_EQ(rejected, 1u);

  auto again = connect(url_for(peer_port()), policy, mode, UserIdentity::anonymous());
  ASSERT_TRUE(again) << again.error().text();
  run(rt, (*again)->disconnect());
}

TEST_F(SecurityTest, TrafficContinuesAcrossTokenRenewals) {
  // A short channel lifetime makes the channel renew its token every two seconds or so (the peer
  // raises it to 2.5 s); requests in flight around each renewal must pass under the old keys or
  // the new ones. The proxy counts the server's OpenSecureChannel answers, whose header is clear.
  auto opens = std::make_shared<std::atomic<int>>(0);
  auto proxy = FaultPeer::in_front_of(
      static_cast<std::uint16_t>(peer_port()), [opens](std::vector<std::uint8_t> chunk) {
        if (chunk.size() >= 3 && std::memcmp(chunk.data(), "OPN", 3) == 0) ++*opens;
        return std::optional(std::move(chunk));
      });
  ClientConfig c = test_config();
  c.certificate_store = pki_dir.string();
  c.accept_unknown_server_certificates = true;
  c.secure_channel_lifetime_ms = 1500;
  client = Client::create(c).value();
  for (const char* policy : {"Basic128Rsa15", "Aes256_Sha256_RsaPss"}) {
    SCOPED_TRACE(policy);
    auto session =
        connect(url_for(proxy->port()), kPolicyBase + policy, MessageSecurityMode::SignAndEncrypt,
                UserIdentity::user("user2", "password2"));
    ASSERT_TRUE(session) << session.error().text();
    const int connections = proxy->connections_accepted();
    const int opened = *opens;
    // Reads go on until two renewals passed, however slowly the machine runs; every one succeeds.
    int reads = 0;
    EXPECT_TRUE(eventually(
        [&] {
          auto r = run(rt, read(**session, {value_of(NodeId(1, "Dynamic.Counter"))}));
          EXPECT_TRUE(r && *r) << (r ? r->error().text() : "timed out") << " after " << reads
                               << " reads";
          ++reads;
          return *opens - opened >= 2 || !(r && *r);
        },
        60s));
    EXPECT_GE(*opens - opened, 2);
    // Renewed on the same connection, not replaced by a reconnection.
    EXPECT_EQ(proxy->connections_accepted(), connections);
    EXPECT_EQ((*session)->state(), SessionState::Connected);
    run(rt, (*session)->disconnect());
  }
}

TEST_F(SecurityTest, OwnCertificateIsCreatedOnceWhenClientsAreBuiltAtOnce) {
  std::filesystem::remove_all(pki_dir / "own");
  std::vector<std::thread> threads;
  for (int i = 0; i < 6; ++i) threads.emplace_back([this] { make_client(); });
  for (auto& t : threads) t.join();
  std::size_t certs = 0;
  for (const auto& e : std::filesystem::directory_iterator(pki_dir / "own" / "certs"))
    certs += e.is_regular_file();
  EXPECT_EQ(certs, 1u);
  EXPECT_TRUE(std::filesystem::exists(pki_dir / "own" / "private" / "client_key.pem"));
}

}  // namespace
