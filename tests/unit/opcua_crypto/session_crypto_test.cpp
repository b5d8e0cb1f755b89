/*
 * Tests the session-level uses of a security policy: signing and verifying a certificate followed
 * by a nonce, encrypting a password secret, and choosing which policy protects a password.
 * secure_pairs builds, for each secure policy suite, a client policy and the server's mirror of it
 * from the test certificates. Whatever one side produces is then checked by the other side. Under
 * the None policy, the tests expect empty signatures and passwords sent in clear.
 */
#include "opcua/crypto/session_crypto.h"

#include <gtest/gtest.h>

#include "certs.h"
#include "opcua/crypto/policy_suite.h"
#include "opcua/crypto/security_policies.h"
#include "test_support.h"

namespace vellora::opcua::crypto {
namespace {

// The client's policy for a channel to the test server, and the server's mirror of it.
struct Pair {
  const PolicySuite* suite;
  // The client policy holds the client's certificate and key with the server certificate as its
  // peer; the server policy holds the reverse.
  std::shared_ptr<SecurityPolicy> client, server;
};

std::vector<Pair> secure_pairs() {
  const auto& c = test::client_certificate();
  const auto& s = test::server_certificate();
  std::vector<Pair> pairs;
  for (const PolicySuite& suite : all_policies()) {
    // Insecure suites have nothing to sign or encrypt, so they get no pair.
    if (!suite.secure) continue;
    pairs.push_back(
        {&suite, make_rsa_policy(suite, c.certificate, c.key, s.certificate.der(), nullptr).value(),
         make_rsa_policy(suite, s.certificate, s.key, c.certificate.der(), nullptr).value()});
  }
  return pairs;
}

TEST(ClientSignature, SignsTheServerCertificateLeafThenTheNonce) {
  const Bytes server = test::server_certificate().certificate.der();
  // The chain is the server's leaf certificate followed by a second certificate.
  Bytes chain = server;
  append(chain, test::large_server_certificate().certificate.der());
  const Bytes nonce = random_bytes(32).value();
  // Only the leaf followed by the nonce is expected to be signed, even when the chain is passed.
  Bytes signed_data = server;
  append(signed_data, nonce);
  for (const Pair& p : secure_pairs()) {
    SCOPED_TRACE(p.suite->name);
    // The cast gives both pointers the type const Bytes*, which the braced list needs to deduce a
    // single element type.
    for (const Bytes* cert : {&server, static_cast<const Bytes*>(&chain)}) {
      auto sig = make_client_signature(*p.client, *cert, nonce);
      ASSERT_TRUE(sig) << sig.error();
      EXPECT_EQ(sig->algorithm, p.suite->asymmetric_signature_uri);
      // The server verifies over the leaf and nonce, which shows the extra certificate in the
      // chain was not signed.
      EXPECT_TRUE(p.server->asymmetric_verify(signed_data, sig->signature));
    }
    // Bytes that do not parse as a certificate make signing fail.
    EXPECT_FALSE(make_client_signature(*p.client, test::bytes_of("no certificate"), nonce));
  }
  // Under None, signing succeeds but gives an empty algorithm and an empty signature.
  auto none = make_client_signature(*make_none_policy(), {}, nonce);
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->algorithm.empty());
  EXPECT_TRUE(none->signature.empty());
}

TEST(ServerSignature, VerifiesClientCertificateThenNonce) {
  const Bytes client = test::client_certificate().certificate.der();
  const Bytes nonce = random_bytes(32).value();
  Bytes data = client;
  append(data, nonce);
  for (const Pair& p : secure_pairs()) {
    SCOPED_TRACE(p.suite->name);
    // The server signs the client's certificate followed by the nonce.
    SessionSignature good{std::string(p.suite->asymmetric_signature_uri),
                          p.server->asymmetric_sign(data).value()};
    EXPECT_TRUE(verify_server_signature(*p.client, client, nonce, good));

    struct Bad {
      const char* what;
      SessionSignature sig;
      Bytes nonce;
    } bad[] = {
        {"other nonce", good, random_bytes(32).value()},
        {"no signature", {good.algorithm, {}}, nonce},
        {"other algorithm", {"http://www.w3.org/2000/09/xmldsig#dsa-sha1", good.signature}, nonce},
        {"flipped bit", good, nonce},
        {"signed by the client's key",
         {good.algorithm, p.client->asymmetric_sign(data).value()},
         nonce},
    };
    // The "flipped bit" entry starts as a copy of the good signature and is damaged here, after
    // the array is built.
    bad[3].sig.signature[5] ^= 1;
    for (const Bad& b : bad)
      EXPECT_FALSE(verify_server_signature(*p.client, client, b.nonce, b.sig)) << b.what;
  }
  // Under None, an empty certificate, nonce and signature are accepted.
  EXPECT_TRUE(verify_server_signature(*make_none_policy(), {}, {}, {}));
}

TEST(PasswordSecret, LengthPasswordAndNonceEncryptedForTheServer) {
  const Bytes nonce = random_bytes(32).value();
  for (const Pair& p : secure_pairs()) {
    SCOPED_TRACE(p.suite->name);
    for (const std::string& password :
         {std::string("secret"), std::string("pässwörd"), std::string(),
          std::string(300, 'x')}) {  // the last spans several blocks
      auto secret = encrypt_password(*p.client, password, nonce);
      ASSERT_TRUE(secret) << secret.error();
      EXPECT_EQ(secret->algorithm, std::string(p.suite->asymmetric_encryption_uri));
      // The secret must be a whole number of 256-byte RSA blocks, the size of the test server
      // key's modulus.
      EXPECT_EQ(secret->data.size() % 256, 0u);
      Bytes expected;
      // The four-byte little-endian prefix counts the password bytes plus the nonce bytes. For
      // example, "secret" with a 32-byte nonce gives 38, which is written as 26 00 00 00.
      const auto length = static_cast<std::uint32_t>(password.size() + nonce.size());
      for (int i = 0; i < 4; ++i) expected.push_back(static_cast<std::uint8_t>(length >> (8 * i)));
      append(expected, test::bytes_of(password));
      append(expected, nonce);
      // Only the server's private key can recover the length, password and nonce.
      EXPECT_EQ(p.server->asymmetric_decrypt(secret->data).value(), expected);
    }
  }
}

TEST(PasswordSecret, InClearUnderNone) {
  auto secret = encrypt_password(*make_none_policy(), "in clear", random_bytes(32).value());
  ASSERT_TRUE(secret);
  // Under None, no algorithm is set and the data is the bare password, with no length prefix or
  // nonce.
  EXPECT_FALSE(secret->algorithm);
  EXPECT_EQ(secret->data, test::bytes_of("in clear"));
}

TEST(PasswordProtection, NeverInClearOnTheWire) {
  const std::string none(policy_uri_none);
  const std::string b256 = "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256";
  const std::string aes = "http://opcfoundation.org/UA/SecurityPolicy#Aes256_Sha256_RsaPss";
  const std::string clear = "in clear", refused = "refused";
  // A result with no value means the password relies on the channel's encryption. An empty token
  // policy means the token falls back to the channel's policy. A refusal happens when nothing
  // would encrypt the password.
  struct Case {
    const char* what;
    bool channel_encrypts;
    std::string channel, token, expected;
  } cases[] = {
      {"SignAndEncrypt, token None", true, b256, none, clear},
      {"SignAndEncrypt, token names none", true, b256, "", b256},
      {"SignAndEncrypt, token's own policy", true, b256, aes, aes},
      {"Sign, token None", false, b256, none, refused},
      {"Sign, token names none", false, b256, "", b256},
      {"Sign, token's own policy", false, b256, aes, aes},
      {"channel None, token None", false, none, none, refused},
      {"channel None, token names none", false, none, "", refused},
      {"channel None, token's own policy", false, none, b256, b256},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto p = password_protection(c.channel_encrypts, c.channel, c.token);
    if (c.expected == refused) {
      ASSERT_FALSE(p);
      // Every refusal must explain itself with a message that mentions "unencrypted".
      EXPECT_NE(p.error().find("unencrypted"), std::string::npos) << p.error();
      continue;
    }
    ASSERT_TRUE(p) << p.error();
    // value_or maps the empty result to "in clear", so it can be compared with the expected URI.
    EXPECT_EQ(p->value_or(clear), c.expected);
  }
}

}  // namespace
}  // namespace vellora::opcua::crypto
