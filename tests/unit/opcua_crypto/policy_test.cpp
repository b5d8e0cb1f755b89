/*
 * Tests the cryptography under secure channels: the table of policy suites and their lengths, key
 * derivation from the two nonces, padding that fills encrypted chunks to whole blocks, the largest
 * body a chunk can hold, and RSA SecurityPolicy objects built by make_rsa_policy.
 * secure_asymmetric and open_asymmetric build and open a chunk in channel order. The sequence
 * header, body and padding come first, then a signature over header plus plaintext, then
 * encryption of all but the header. The last test joins policies to the certificate store through
 * make_security_policy and make_policy_factory.
 */
#include <gtest/gtest.h>

#include "certs.h"
#include "opcua/crypto/policy_suite.h"
#include "opcua/crypto/security_policies.h"
#include "test_support.h"

namespace vellora::opcua::crypto {
namespace {

using test::hex;

// Key, nonce and signature lengths are in bytes; the allowed RSA key sizes are in bits.
TEST(PolicySuites, AlgorithmsAndLengthsPerPolicy) {
  struct Row {
    std::string_view name;
    std::size_t sign_key, enc_key, nonce, signature, min_bits, max_bits;
    std::string_view sig_uri, enc_uri;
  } rows[] = {
      {"Basic128Rsa15", 16, 16, 16, 20, 1024, 2048, "http://www.w3.org/2000/09/xmldsig#rsa-sha1",
       "http://www.w3.org/2001/04/xmlenc#rsa-1_5"},
      {"Basic256", 24, 32, 32, 20, 1024, 2048, "http://www.w3.org/2000/09/xmldsig#rsa-sha1",
       "http://www.w3.org/2001/04/xmlenc#rsa-oaep"},
      {"Basic256Sha256", 32, 32, 32, 32, 2048, 4096,
       "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256",
       "http://www.w3.org/2001/04/xmlenc#rsa-oaep"},
      {"Aes128_Sha256_RsaOaep", 32, 16, 32, 32, 2048, 4096,
       "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256",
       "http://www.w3.org/2001/04/xmlenc#rsa-oaep"},
      {"Aes256_Sha256_RsaPss", 32, 32, 32, 32, 2048, 4096,
       "http://opcfoundation.org/UA/security/rsa-pss-sha2-256",
       "http://opcfoundation.org/UA/security/rsa-oaep-sha2-256"},
  };
  // Six suites: None, which is not secure, comes first, followed by the five rows.
  ASSERT_EQ(all_policies().size(), 6u);
  EXPECT_FALSE(all_policies()[0].secure);
  for (const Row& r : rows) {
    SCOPED_TRACE(r.name);
    const PolicySuite* s = find_policy(std::string("http://opcfoundation.org/UA/SecurityPolicy#") +
                                       std::string(r.name));
    ASSERT_NE(s, nullptr);
    EXPECT_EQ(s->name, r.name);
    EXPECT_EQ(s->signing_key_length, r.sign_key);
    EXPECT_EQ(s->encrypting_key_length, r.enc_key);
    EXPECT_EQ(s->iv_length, 16u);
    EXPECT_EQ(s->nonce_length, r.nonce);
    EXPECT_EQ(s->symmetric_signature_size(), r.signature);
    EXPECT_EQ(s->min_key_bits, r.min_bits);
    EXPECT_EQ(s->max_key_bits, r.max_bits);
    EXPECT_EQ(s->asymmetric_signature_uri, r.sig_uri);
    EXPECT_EQ(s->asymmetric_encryption_uri, r.enc_uri);
  }
  // An unknown URI yields nullptr rather than a suite.
  EXPECT_EQ(find_policy("http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha384"), nullptr);
}

TEST(KeyDerivation, EachSideFromTheOthersNonceAsSecret) {
  const Bytes client_nonce =
      hex("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
  const Bytes server_nonce =
      hex("ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100");
  for (const PolicySuite& s : all_policies()) {
    if (!s.secure) continue;
    SCOPED_TRACE(s.name);
    // Each side's key material is p_hash with the other side's nonce as secret and its own as
    // seed, split in order into signing key, encrypting key and IV. For Basic256Sha256 that is 32
    // + 32 + 16 = 80 bytes.
    TokenKeys k = derive_channel_keys(s, client_nonce, server_nonce);
    const std::size_t len = s.signing_key_length + s.encrypting_key_length + s.iv_length;
    const Bytes client_material = p_hash(s.key_derivation, server_nonce, client_nonce, len);
    const Bytes server_material = p_hash(s.key_derivation, client_nonce, server_nonce, len);
    auto join = [](const SymmetricKeys& x) {
      Bytes all = x.signing_key;
      append(all, x.encrypting_key);
      append(all, x.iv);
      return all;
    };
    EXPECT_EQ(join(k.client), client_material);
    EXPECT_EQ(join(k.server), server_material);
    EXPECT_EQ(k.client.signing_key.size(), s.signing_key_length);
    EXPECT_EQ(k.client.encrypting_key.size(), s.encrypting_key_length);
    EXPECT_EQ(k.server.iv.size(), 16u);
  }
}

// count is the padding bytes only, and total() adds the one or two size bytes. Worked case: 108
// bytes + 32 signature + 1 size byte = 141, which rounds up to 144, so count is 3. For the
// 3072-bit key, 108 + 384 + 2 = 494 rounds up to 636, giving 142.
TEST(Padding, FillsTheEncryptedPartToWholeBlocks) {
  struct Case {
    std::size_t bytes, signature, block;
    bool extra;
    std::size_t count;
  } cases[] = {
      {8 + 100, 32, 16, false, 3},     // 108 + 32 + 1 = 141 -> 144
      {8 + 103, 32, 16, false, 0},     // exactly 144
      {8 + 104, 32, 16, false, 15},    // one over: a whole block of padding less one
      {8 + 20, 20, 16, false, 15},     // HMAC-SHA1: 49 -> 64
      {8 + 100, 256, 214, false, 63},  // RSA-OAEP-SHA1 with a 2048-bit key: 365 -> 428
      {8 + 100, 384, 318, true, 142},  // 3072-bit key, two size bytes: 494 -> 636
      {8, 384, 318, true, 242},        // 394 -> 636
  };
  for (const Case& c : cases) {
    Padding p = compute_padding(c.bytes, c.signature, c.block, c.extra);
    EXPECT_EQ(p.count, c.count) << c.bytes << "/" << c.block;
    EXPECT_EQ((c.bytes + p.total() + c.signature) % c.block, 0u);
    Bytes tail(c.bytes, 0xAB);
    append_padding(tail, p);
    EXPECT_EQ(tail.size(), c.bytes + p.total());
    // read_padding finds the padding from its trailing size byte or bytes and returns the same
    // total that was appended.
    auto read = read_padding(tail, c.extra);
    ASSERT_TRUE(read) << read.error();
    EXPECT_EQ(*read, p.total());
  }
}

TEST(Padding, ExtraByteCarriesTheHighByteOfLongPadding) {
  // 300 padding bytes need the extra byte. The size byte and every padding byte hold the low byte
  // 300 & 0xFF, the final byte holds the high byte 1, and the total is 302.
  Padding p{300, true};
  Bytes out(5, 0);
  append_padding(out, p);
  EXPECT_EQ(out.size(), 5u + 300 + 2);
  EXPECT_EQ(out[5], 300 & 0xFF);
  EXPECT_EQ(out[5 + 300], 300 & 0xFF);
  EXPECT_EQ(out.back(), 1);
  EXPECT_EQ(*read_padding(out, true), 302u);
}

TEST(Padding, InconsistentOrOversizedPaddingIsRefused) {
  // Refusals: a padding byte that differs from the size byte, a size larger than the data, empty
  // input, and an extra-byte size of 5 * 256 in five bytes.
  Bytes good = {1, 2, 3, 2, 2, 2};  // size byte 2, padding 2 2
  EXPECT_EQ(*read_padding(good, false), 3u);
  Bytes bad = {1, 2, 3, 7, 2, 2};
  EXPECT_FALSE(read_padding(bad, false));
  Bytes too_long = {9};
  EXPECT_FALSE(read_padding(too_long, false));
  EXPECT_FALSE(read_padding({}, false));
  Bytes extra_too_long = {0, 0, 0, 0, 5};
  EXPECT_FALSE(read_padding(extra_too_long, true));
}

TEST(MaxBodySize, WholeBlocksLessSequenceHeaderSignatureAndPaddingSize) {
  // Symmetric: 8192-byte chunks, 24 bytes of headers, HMAC-SHA256.
  EXPECT_EQ(max_body_size(8192, 24, 16, 16, 32, false), 8119u);
  // Asymmetric: RSA-OAEP-SHA1 with 2048-bit keys, 1000 bytes of headers.
  EXPECT_EQ(max_body_size(8192, 1000, 214, 256, 256, false), 5727u);
  EXPECT_EQ(max_body_size(8192, 1000, 318, 384, 384, true), 18 * 318 - 8 - 384 - 2);
  // A header larger than the chunk leaves room for no body.
  EXPECT_EQ(max_body_size(100, 200, 16, 16, 32, false), 0u);
  for (std::size_t header : {24u, 57u, 1000u}) {
    std::size_t body = max_body_size(8192, header, 214, 256, 256, false);
    Padding p = compute_padding(8 + body, 256, 214, false);
    EXPECT_EQ(p.count, 0u);  // a full chunk needs no padding
    // The plaintext, once encrypted block by block, still fits in the chunk beside the header.
    EXPECT_LE(header + (8 + body + p.total() + 256) / 214 * 256, 8192u);
  }
}

// A chunk as the channel secures it, through the SecurityPolicy interface, opened by a mirror
// policy that plays the server.
struct Pair {
  std::shared_ptr<SecurityPolicy> client, server;
};

// Two mirror policies: each side's own certificate and key, with the other side's DER as the
// remote certificate.
Pair make_pair(const PolicySuite& s, const pki::OwnCertificate& server) {
  const auto& client = test::client_certificate();
  auto c = make_rsa_policy(s, client.certificate, client.key, server.certificate.der(), nullptr);
  auto v = make_rsa_policy(s, server.certificate, server.key, client.certificate.der(), nullptr);
  EXPECT_TRUE(c && v);
  return {c.value(), v.value()};
}

// The signature is made over the header and the padded plaintext; then all but the header is
// encrypted, which needs the plaintext to fill whole plain blocks.
Bytes secure_asymmetric(const SecurityPolicy& p, const Bytes& header, const Bytes& body) {
  SecurityLayout l = p.asymmetric_send_layout();
  Bytes plain(8, 0x5A);  // sequence header
  append(plain, body);
  append_padding(plain, compute_padding(plain.size(), l.signature_size, l.plain_block_size,
                                        l.extra_padding_byte));
  Bytes signed_part = header;
  append(signed_part, plain);
  Bytes sig = p.asymmetric_sign(signed_part).value();
  EXPECT_EQ(sig.size(), l.signature_size);
  append(plain, sig);
  EXPECT_EQ(plain.size() % l.plain_block_size, 0u);
  Bytes chunk = header;
  append(chunk, p.asymmetric_encrypt(plain).value());
  return chunk;
}

// Decrypts, checks the signature before reading the padding, then strips the 8-byte sequence
// header, the padding and the signature.
Result<Bytes> open_asymmetric(const SecurityPolicy& p, const Bytes& chunk,
                              std::size_t header_size) {
  SecurityLayout l = p.asymmetric_receive_layout();
  ByteView cipher = ByteView(chunk).subspan(header_size);
  Bytes plain = VL_TRY(p.asymmetric_decrypt(cipher));
  if (plain.size() < l.signature_size) return make_error("short");
  Bytes signed_part(chunk.begin(), chunk.begin() + static_cast<std::ptrdiff_t>(header_size));
  append(signed_part, ByteView(plain).first(plain.size() - l.signature_size));
  VL_TRYV(p.asymmetric_verify(signed_part, ByteView(plain).last(l.signature_size)));
  std::size_t pad = VL_TRY(
      read_padding(ByteView(plain).first(plain.size() - l.signature_size), l.extra_padding_byte));
  return Bytes(plain.begin() + 8,
               plain.end() - static_cast<std::ptrdiff_t>(l.signature_size + pad));
}

TEST(RsaPolicies, AsymmetricChunksOpenOnTheOtherSideForEveryPolicyAndKeySize) {
  const Bytes header = test::bytes_of("OPNF....header with the security header");
  for (const PolicySuite& s : all_policies()) {
    if (!s.secure) continue;
    for (const auto* server : {&test::server_certificate(), &test::large_server_certificate()}) {
      SCOPED_TRACE(std::string(s.name) + " server key " + std::to_string(server->key.size()));
      // The 3072-bit server key is over the 2048-bit maximum of Basic128Rsa15 and Basic256, which
      // the next test shows are refused.
      if (server->key.size() * 8 > s.max_key_bits) continue;  // refused, see below
      Pair pair = make_pair(s, *server);
      // The extra padding byte is used only when the receiver's key is over 256 bytes.
      EXPECT_EQ(pair.client->asymmetric_send_layout().extra_padding_byte, server->key.size() > 256);
      EXPECT_EQ(pair.client->asymmetric_send_layout().cipher_block_size,
                pair.server->asymmetric_receive_layout().cipher_block_size);
      for (std::size_t len : {0u, 1u, 200u, 1000u}) {
        Bytes body = random_bytes(len).value();
        Bytes chunk = secure_asymmetric(*pair.client, header, body);
        auto opened = open_asymmetric(*pair.server, chunk, header.size());
        ASSERT_TRUE(opened) << opened.error();
        EXPECT_EQ(*opened, body);
        // And back: the server's answer opens on the client.
        auto answer = open_asymmetric(*pair.client, secure_asymmetric(*pair.server, header, body),
                                      header.size());
        ASSERT_TRUE(answer) << answer.error();
        EXPECT_EQ(*answer, body);
      }
      Bytes chunk = secure_asymmetric(*pair.client, header, Bytes(50, 1));
      // The header is covered by the signature, so one flipped bit makes the chunk fail to open.
      chunk[3] ^= 1;  // a header bit changed in transit
      EXPECT_FALSE(open_asymmetric(*pair.server, chunk, header.size()));
    }
  }
}

TEST(RsaPolicies, ServerKeysOutsideThePolicysBoundsAreRefused) {
  // The 1024-bit key is accepted only by the policy whose minimum is 1024 bits.
  const auto small = test::make_certificate("urn:test:small-key", 1024);
  const std::string base = "http://opcfoundation.org/UA/SecurityPolicy#";
  struct Case {
    const char* policy;
    const pki::OwnCertificate* server;
    bool accepted;
  } cases[] = {
      {"Basic256Sha256", &small, false},
      {"Aes256_Sha256_RsaPss", &small, false},
      {"Basic128Rsa15", &small, true},
      {"Basic256", &test::large_server_certificate(), false},
      {"Basic256Sha256", &test::large_server_certificate(), true},
  };
  const auto& client = test::client_certificate();
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.policy) + " " + std::to_string(c.server->key.size() * 8));
    auto policy = make_rsa_policy(*find_policy(base + c.policy), client.certificate, client.key,
                                  c.server->certificate.der(), nullptr);
    EXPECT_EQ(policy.ok(), c.accepted);
    if (!c.accepted) {
      // The refusal message names the key size in bits.
      EXPECT_NE(policy.error().find(std::to_string(c.server->key.size() * 8) + " bits"),
                std::string::npos)
          << policy.error();
    }
  }
}

TEST(RsaPolicies, SymmetricChunksWithDerivedKeysForEveryPolicy) {
  for (const PolicySuite& s : all_policies()) {
    if (!s.secure) continue;
    SCOPED_TRACE(s.name);
    Pair pair = make_pair(s, test::server_certificate());
    Bytes cn = pair.client->make_nonce().value();
    Bytes sn = pair.server->make_nonce().value();
    EXPECT_EQ(cn.size(), s.nonce_length);
    TokenKeys ck = pair.client->derive_keys(cn, sn).value();
    TokenKeys sk = pair.server->derive_keys(cn, sn).value();
    // Both sides derive the same client keys, while the client and server signing keys differ.
    EXPECT_EQ(ck.client.encrypting_key, sk.client.encrypting_key);
    EXPECT_NE(ck.client.signing_key, ck.server.signing_key);
    // A nonce one byte short of nonce_length is refused.
    EXPECT_FALSE(pair.client->derive_keys(Bytes(cn.begin(), cn.end() - 1), sn));

    SecurityLayout l = pair.client->symmetric_layout();
    const Bytes header = test::bytes_of("MSGF....header");
    Bytes plain(8, 7);
    append(plain, test::bytes_of("a service request body"));
    append_padding(plain,
                   compute_padding(plain.size(), l.signature_size, l.plain_block_size, false));
    Bytes signed_part = header;
    append(signed_part, plain);
    append(plain, pair.client->symmetric_sign(ck.client, signed_part).value());
    // symmetric_encrypt works on plain in place, and symmetric_decrypt below restores it.
    ASSERT_TRUE(pair.client->symmetric_encrypt(ck.client, plain));

    // The server receives with the client's keys.
    ASSERT_TRUE(pair.server->symmetric_decrypt(sk.client, plain));
    ByteView sig = ByteView(plain).last(l.signature_size);
    EXPECT_TRUE(pair.server->symmetric_verify(sk.client, signed_part, sig));
    // The server's own keys do not verify what the client signed.
    EXPECT_FALSE(pair.server->symmetric_verify(sk.server, signed_part, sig));
    // After decryption, the plaintext less its signature equals the signed bytes after the header.
    EXPECT_EQ(
        Bytes(plain.begin(), plain.end() - static_cast<std::ptrdiff_t>(l.signature_size)),
        Bytes(signed_part.begin() + static_cast<std::ptrdiff_t>(header.size()), signed_part.end()));
  }
}

TEST(RsaPolicies, HeaderCheckWantsTheEndpointCertificateAndOurThumbprint) {
  const PolicySuite& s = *find_policy("http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256");
  Pair pair = make_pair(s, test::server_certificate());
  const Bytes own_thumb = test::client_certificate().certificate.thumbprint();
  EXPECT_EQ(pair.client->remote_thumbprint(), test::server_certificate().certificate.thumbprint());
  // The header check passes only for the endpoint's certificate paired with our own thumbprint:
  // another certificate or a zero thumbprint fails.
  EXPECT_TRUE(pair.client->check_asymmetric_header(test::server_certificate().certificate.der(),
                                                   own_thumb));
  EXPECT_FALSE(pair.client->check_asymmetric_header(
      test::large_server_certificate().certificate.der(), own_thumb));
  EXPECT_FALSE(pair.client->check_asymmetric_header(test::server_certificate().certificate.der(),
                                                    Bytes(20, 0)));
  EXPECT_EQ(pair.client->asymmetric_signature_algorithm(), s.asymmetric_signature_uri);
}

TEST(SecurityPolicyFactory, NoneUnknownMissingCertificateAndTrust) {
  test::TempDir dir;
  const std::string b256 = "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256";
  const Bytes server = test::server_certificate().certificate.der();
  // The None policy needs no certificate.
  auto none = make_security_policy({std::string(policy_uri_none), {}, dir.path().string()});
  ASSERT_TRUE(none);
  EXPECT_EQ((*none)->uri(), policy_uri_none);
  EXPECT_FALSE(make_security_policy({"http://example.invalid#X", {}, dir.path().string()}));
  // The client creates its certificate when it is built; a channel does not.
  EXPECT_FALSE(make_security_policy({b256, server, dir.path().string()}));

  auto store = pki::CertificateStore::open(dir.path(), {});
  ASSERT_TRUE(store);
  // A secure policy needs the server certificate.
  EXPECT_FALSE(make_security_policy({b256, {}, dir.path().string()}));  // no server certificate
  auto ok = make_security_policy({b256, server, dir.path().string()});
  ASSERT_TRUE(ok) << ok.error();
  EXPECT_EQ(Bytes((*ok)->local_certificate().begin(), (*ok)->local_certificate().end()),
            (*store)->own_certificate().der());
  // Kept as trusted only once the server has proved itself on the channel (the session says so).
  EXPECT_TRUE(std::filesystem::is_empty((*store)->trusted_dir()));
  // trust_server is the step that writes the server into the trusted folder.
  auto trusted = (*ok)->trust_server();
  ASSERT_TRUE(trusted) << trusted.error();
  EXPECT_FALSE(std::filesystem::is_empty((*store)->trusted_dir()));

  // A store that accepts no unknown server: the factory over it refuses a new one.
  auto strict = pki::CertificateStore::open(dir.path(), {}, {.accept_unknown_servers = false});
  ASSERT_TRUE(strict);
  auto factory = make_policy_factory(*strict);
  // The server kept as trusted above passes, while an unknown one is refused with a message
  // containing "not trusted".
  EXPECT_TRUE(factory({b256, server, {}}));  // trusted above
  auto refused = factory({b256, test::large_server_certificate().certificate.der(), {}});
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().find("not trusted"), std::string::npos) << refused.error();
}

}  // namespace
}  // namespace vellora::opcua::crypto
