// The secure channel and the session under every security policy and mode the peer offers, with
// the policies of the crypto module plugged in through the factory.
#include <unistd.h>

#include "opcua/crypto/security_policies.h"
#include "opcua/pki/certificate_store.h"
#include "opcua/services.h"
#include "peer_fixture.h"
#include "peer_process.h"

using namespace vellora;
using namespace vellora::opcua;
using namespace vellora::opcua::testing;

namespace {

// One test parameter: the policy's name, which endpoint() appends to the OPC Foundation
// SecurityPolicy URI prefix, and the message security mode that endpoint must also have.
struct SecureCase {
  const char* policy;
  MessageSecurityMode mode;
};
// GoogleTest calls this to print the parameter in failure messages, e.g. "Basic256Sha256" followed
// by the mode's name.
void PrintTo(const SecureCase& c, std::ostream* os) {
  *os << c.policy << " " << security_mode_name(c.mode);
}

class SecurePeerTest : public ::testing::TestWithParam<SecureCase> {
 protected:
  void SetUp() override {
    config = test_config();
    // The store path carries the process id, so test processes running side by side get separate
    // stores; TearDown removes it after each test, so each test starts with a fresh store.
    config.certificate_store = (std::filesystem::temp_directory_path() /
                                ("vellora-secure-test-" + std::to_string(getpid())))
                                   .string();
    auto store = pki::CertificateStore::open(config.certificate_store,
                                             {config.application_name, config.application_uri});
    ASSERT_TRUE(store) << store.error();
    // The crypto module's policies are built over this store, so the channel uses the client
    // certificate kept there.
    config.security_policies = make_policy_factory(*store);
    client = Client::create(config).value();
  }
  void TearDown() override { std::filesystem::remove_all(config.certificate_store); }

  // Returns the first endpoint whose policy URI and mode both match the parameter; nullopt on a
  // GetEndpoints timeout, a GetEndpoints error, or no match.
  std::optional<EndpointDescription> endpoint() {
    auto eps = run(rt, client->get_endpoints(url));
    if (!eps || !*eps) return std::nullopt;
    std::string uri =
        std::string("http://opcfoundation.org/UA/SecurityPolicy#") + GetParam().policy;
    for (const auto& e : **eps)
      if (e.security_mode == GetParam().mode && e.security_policy_uri.str() == uri) return e;
    return std::nullopt;
  }

  // Records a non-fatal failure and returns nullptr when there is no endpoint or no session, so
  // callers stop with ASSERT_TRUE; the outer optional being empty means timed out, the inner one
  // holding an error means refused.
  std::shared_ptr<Session> connect(UserIdentity identity) {
    auto ep = endpoint();
    if (!ep) {
      ADD_FAILURE() << "the peer offers no such endpoint";
      return nullptr;
    }
    auto s = run(rt, client->connect_to_matching_endpoint(rt.executor(), *ep, std::move(identity)));
    if (!s || !*s) {
      ADD_FAILURE() << (s ? s->error().text() : "timed out");
      return nullptr;
    }
    (**s)->start();
    return **s;
  }

  // Declared before client, so it is destroyed after the client.
  runtime::Runtime rt{2};
  // RefusedLoginTest reassigns this before its first connect so endpoint() asks its own peer.
  std::string url = url_for(peer_port());
  ClientConfig config;
  std::shared_ptr<Client> client;
};

}  // namespace

TEST_P(SecurePeerTest, ReadsAndWritesLargeValuesOverTheSecuredChannel) {
  auto session = connect(UserIdentity::anonymous());
  ASSERT_TRUE(session);
  auto connected = run(rt, session->wait_until_settled());
  ASSERT_TRUE(connected && *connected)
      << (session->last_error() ? session->last_error()->text() : "");
  // 200000 bytes of i*13 truncated to a byte (i = 20 gives 260, stored as 4), so a byte out of
  // place fails the comparison below.
  std::vector<std::uint8_t> big(200000);
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 13);
  WriteValue w;
  w.node_id = NodeId(1, "Writable.Secure");
  // 13 is the Value attribute.
  w.attribute_id = 13;
  w.value.value = Variant(ByteString(big));
  auto written = run(rt, write(*session, {w}));
  ASSERT_TRUE(written && *written) << (written ? written->error().text() : "timed out");
  EXPECT_TRUE((**written)[0].is_good());
  auto r = run(rt, read(*session, {value_of(NodeId(1, "Big.ByteString")),
                                   value_of(NodeId(1, "Writable.Secure"))}));
  ASSERT_TRUE(r && *r) << (r ? r->error().text() : "timed out");
  // The peer's Big.ByteString node is expected to hold 1 << 20 = 1048576 bytes.
  EXPECT_EQ((**r)[0].value->get_if<ByteString>()->size(), 1u << 20);
  EXPECT_EQ((**r)[1].value->get_if<ByteString>()->bytes(), big);
  run(rt, session->disconnect());
}

TEST_P(SecurePeerTest, UserNameWithEncryptedPassword) {
  auto session = connect(UserIdentity::user("user1", "password1"));
  ASSERT_TRUE(session);
  auto connected = run(rt, session->wait_until_settled());
  ASSERT_TRUE(connected && *connected)
      << (session->last_error() ? session->last_error()->text() : "");
  run(rt, session->disconnect());

  // A refused password ends the loop at once: with retries left and a minute between them, the
  // state would stay Connecting far beyond the wait's bound if the login were tried again.
  config.session_retry_limit = 1000;
  config.retry_interval = std::chrono::minutes(1);
  // The client made in SetUp took the old config; only a new client sees the retry settings.
  client = Client::create(config).value();
  auto refused = connect(UserIdentity::user("user1", "wrong"));
  ASSERT_TRUE(refused);
  auto settled = run(rt, refused->wait_until_settled());
  // An empty result means run gave up waiting, i.e. the session was still retrying.
  ASSERT_TRUE(settled.has_value()) << "the refused login was tried again";
  EXPECT_FALSE(*settled);
  ASSERT_TRUE(refused->last_error().has_value());
  EXPECT_EQ(refused->last_error()->status.code(), status::BadUserAccessDenied)
      << refused->last_error()->text();
  // Waits for the refused session to finish before the fixture tears down.
  run(rt, refused->wait_ended());
}

// Refused logins against a peer of the test's own, whose count of the sessions it holds no other
// test changes meanwhile.
class RefusedLoginTest : public SecurePeerTest {};

TEST_P(RefusedLoginTest, RefusedLoginsLeaveNoSessionOnTheServer) {
  test::PeerProcess peer;
  ASSERT_TRUE(peer.start());
  url = peer.url();
  auto watcher = connect(UserIdentity::user("user1", "password1"));
  ASSERT_TRUE(watcher);
  auto connected = run(rt, watcher->wait_until_settled());
  ASSERT_TRUE(connected && *connected);
  // The sessions the server holds, as it counts them itself.
  const auto sessions_held = [&]() -> std::optional<std::uint32_t> {
    // This count includes the watcher's own session, which stays open throughout, so it cancels
    // out when compared with before.
    const NodeId count(ids::Server_ServerDiagnostics_ServerDiagnosticsSummary_CurrentSessionCount);
    auto r = run(rt, read(*watcher, {value_of(count)}));
    // Any timeout, error, empty result or missing value yields nullopt, which makes the final
    // comparison fail.
    if (!r || !*r || (*r)->empty() || !(**r)[0].value) return std::nullopt;
    const auto* n = (**r)[0].value->get_if<UInt32>();
    return n ? std::optional(*n) : std::nullopt;
  };
  const auto before = sessions_held();
  ASSERT_TRUE(before);
  // Three refusals, so a leaked session per login would raise the count by three.
  for (int attempt = 0; attempt < 3; ++attempt) {
    SCOPED_TRACE(attempt);
    auto refused = connect(UserIdentity::user("user1", "wrong"));
    ASSERT_TRUE(refused);
    auto settled = run(rt, refused->wait_until_settled());
    ASSERT_TRUE(settled && !*settled);
    EXPECT_EQ(refused->last_error()->status.code(), status::BadUserAccessDenied);
    run(rt, refused->wait_ended());
  }
  // Each refused login closed the session the server had made for it, rather than leaving it to
  // its time-out.
  EXPECT_EQ(sessions_held(), before);
  run(rt, watcher->disconnect());
}

// A single case is enough here, since the test is about sessions left behind rather than about
// policies.
INSTANTIATE_TEST_SUITE_P(OnePolicy, RefusedLoginTest,
                         ::testing::Values(SecureCase{"Basic256Sha256",
                                                      MessageSecurityMode::SignAndEncrypt}));

INSTANTIATE_TEST_SUITE_P(
    Policies, SecurePeerTest,
    ::testing::Values(SecureCase{"Basic256Sha256", MessageSecurityMode::Sign},
                      SecureCase{"Basic256Sha256", MessageSecurityMode::SignAndEncrypt},
                      SecureCase{"Aes128_Sha256_RsaOaep", MessageSecurityMode::SignAndEncrypt},
                      SecureCase{"Aes256_Sha256_RsaPss", MessageSecurityMode::Sign},
                      SecureCase{"Aes256_Sha256_RsaPss", MessageSecurityMode::SignAndEncrypt},
                      SecureCase{"Basic256", MessageSecurityMode::SignAndEncrypt},
                      SecureCase{"Basic128Rsa15", MessageSecurityMode::SignAndEncrypt}),
    [](const auto& info) {
      // Test names may hold only letters, digits and underscores, so the mode becomes a suffix,
      // e.g. "Aes256_Sha256_RsaPss_Sign"; every mode other than Sign is named "_SignAndEncrypt".
      return std::string(info.param.policy) +
             (info.param.mode == MessageSecurityMode::Sign ? "_Sign" : "_SignAndEncrypt");
    });
