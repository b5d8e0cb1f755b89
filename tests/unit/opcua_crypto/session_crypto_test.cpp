#include "opcua/crypto/session_crypto.h"

#include <gtest/gtest.h>

#include "certs.h"
#include "test_support.h"

namespace vellora::opcua::crypto {
namespace {

const PolicySuite& policy(std::string_view name) {
  return *find_policy(std::string("http://opcfoundation.org/UA/SecurityPolicy#") +
                      std::string(name));
}

const char* secure_policies[] = {"Basic128Rsa15", "Basic256", "Basic256Sha256",
                                 "Aes128_Sha256_RsaOaep", "Aes256_Sha256_RsaPss"};

TEST(ClientSignature, SignsServerCertificateThenNonceWithTheEndpointPolicy) {
  const auto& client = test::client_certificate();
  const auto& server = test::server_certificate();
  const Bytes nonce = random_bytes(32).value();
  for (const char* name : secure_policies) {
    SCOPED_TRACE(name);
    const PolicySuite& s = policy(name);
    auto sig = make_client_signature(s, client.key, server.certificate.der(), nonce);
    ASSERT_TRUE(sig) << sig.error();
    EXPECT_EQ(sig->algorithm, s.asymmetric_signature_uri);
    Bytes data = server.certificate.der();
    append(data, nonce);
    EXPECT_TRUE(rsa_verify(client.key, s.asymmetric_signature, data, sig->signature));
    // A chain from the server: only the leaf is signed.
    Bytes chain = server.certificate.der();
    append(chain, test::large_server_certificate().certificate.der());
    auto leaf_sig = make_client_signature(s, client.key, chain, nonce);
    ASSERT_TRUE(leaf_sig);
    EXPECT_TRUE(rsa_verify(client.key, s.asymmetric_signature, data, leaf_sig->signature));
  }
  auto none = make_client_signature(policy_none(), client.key, {}, nonce);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->algorithm.empty());
  EXPECT_TRUE(none->signature.empty());
}

TEST(ServerSignature, VerifiesClientCertificateThenNonce) {
  const auto& client = test::client_certificate();
  const auto& server = test::server_certificate();
  const Bytes nonce = random_bytes(32).value();
  Bytes data = client.certificate.der();
  append(data, nonce);
  for (const char* name : secure_policies) {
    SCOPED_TRACE(name);
    const PolicySuite& s = policy(name);
    SessionSignature good{std::string(s.asymmetric_signature_uri),
                          rsa_sign(server.key, s.asymmetric_signature, data).value()};
    const ByteView cert = server.certificate.der();
    EXPECT_TRUE(verify_server_signature(s, cert, client.certificate.der(), nonce, good));

    struct Bad {
      const char* what;
      SessionSignature sig;
      Bytes nonce;
    } bad[] = {
        {"other nonce", good, random_bytes(32).value()},
        {"no signature", {good.algorithm, {}}, nonce},
        {"other algorithm", {"http://www.w3.org/2000/09/xmldsig#dsa-sha1", good.signature}, nonce},
        {"flipped bit", good, nonce},
    };
    bad[3].sig.signature[5] ^= 1;
    for (const Bad& b : bad)
      EXPECT_FALSE(verify_server_signature(s, cert, client.certificate.der(), b.nonce, b.sig))
          << b.what;
    // Signed by another key than the certificate's.
    SessionSignature forged{good.algorithm,
                            rsa_sign(client.key, s.asymmetric_signature, data).value()};
    EXPECT_FALSE(verify_server_signature(s, cert, client.certificate.der(), nonce, forged));
  }
  EXPECT_TRUE(verify_server_signature(policy_none(), {}, {}, {}, {}));
}

TEST(PasswordSecret, EncryptedByTheTokenPolicyOrElseTheEndpointPolicy) {
  const auto& server = test::server_certificate();
  const Bytes nonce = random_bytes(32).value();
  const std::string base = "http://opcfoundation.org/UA/SecurityPolicy#";
  struct Case {
    std::string token_policy, endpoint_policy;
    const char* effective;  // nullptr: in clear
    std::string password;
  } cases[] = {
      {"", base + "Basic256Sha256", "Basic256Sha256", "secret"},
      {base + "Basic128Rsa15", base + "Basic256Sha256", "Basic128Rsa15", "secret"},
      {base + "Aes256_Sha256_RsaPss", base + "None", "Aes256_Sha256_RsaPss", "pässwörd"},
      {base + "Basic256", base + "None", "Basic256", std::string(300, 'x')},  // several blocks
      {base + "Aes128_Sha256_RsaOaep", base + "Basic256", "Aes128_Sha256_RsaOaep", ""},
      {base + "None", base + "Basic256Sha256", nullptr, "secret"},
      {"", base + "None", nullptr, "in clear"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.token_policy + " / " + c.endpoint_policy);
    auto secret = encrypt_password(c.token_policy, c.endpoint_policy, server.certificate.der(),
                                   c.password, nonce);
    ASSERT_TRUE(secret) << secret.error();
    if (c.effective == nullptr) {
      EXPECT_FALSE(secret->algorithm.has_value());
      EXPECT_EQ(secret->data, test::bytes_of(c.password));
      continue;
    }
    const PolicySuite& s = policy(c.effective);
    EXPECT_EQ(secret->algorithm, std::string(s.asymmetric_encryption_uri));
    EXPECT_EQ(secret->data.size() % server.key.size(), 0u);
    Bytes plain = rsa_decrypt(server.key, s.asymmetric_encryption, secret->data).value();
    Bytes expected;
    const std::uint32_t length = static_cast<std::uint32_t>(c.password.size() + nonce.size());
    for (int i = 0; i < 4; ++i) expected.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
    append(expected, test::bytes_of(c.password));
    append(expected, nonce);
    EXPECT_EQ(plain, expected);
  }
}

TEST(PasswordSecret, RefusedWithoutUsableCertificateOrPolicy) {
  const std::string b256 = "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256";
  EXPECT_FALSE(encrypt_password("", b256, {}, "pw", Bytes(32, 1)));
  EXPECT_FALSE(encrypt_password("", b256, test::bytes_of("not a certificate"), "pw", Bytes(32, 1)));
  auto unknown = encrypt_password("http://example.invalid/policy", b256,
                                  test::server_certificate().certificate.der(), "pw", {});
  ASSERT_FALSE(unknown);
  EXPECT_NE(unknown.error().find("http://example.invalid/policy"), std::string::npos);
}

}  // namespace
}  // namespace vellora::opcua::crypto
