/*
 * Checks the hash, HMAC, P_hash, AES-CBC, random and constant-time-compare primitives against
 * published test vectors. For P_hash it also checks against OpenSSL's TLS1-PRF key derivation,
 * which acts as a second, independent implementation. Inputs are built as hex or text by the test
 * helpers, and whole byte strings are compared, so any difference in length or content fails. The
 * AES tests also fix the size rules: a wrong key, IV or data length gives an error result, while
 * empty input gives empty ciphertext.
 */
#include "opcua/crypto/primitives.h"

#include <gtest/gtest.h>
#include <openssl/core_names.h>
#include <openssl/kdf.h>
#include <openssl/params.h>

#include "test_support.h"

namespace vellora::opcua::crypto {
namespace {

using test::bytes_of;
using test::hex;

// OpenSSL's TLS1-PRF with a plain digest is P_hash over (secret, seed): an independent reference.
Bytes reference_p_hash(Hash h, ByteView secret, ByteView seed, std::size_t length) {
  // The KDF is fetched by name from the default library context. It and its context are freed
  // after the derive, context first.
  EVP_KDF* kdf = EVP_KDF_fetch(nullptr, "TLS1-PRF", nullptr);
  EVP_KDF_CTX* ctx = EVP_KDF_CTX_new(kdf);
  // The digest names sit in writable arrays because OSSL_PARAM_construct_utf8_string takes a
  // non-const char*. The size of 0 lets OpenSSL measure the string up to its terminator.
  char digest[] = "SHA1";
  char digest256[] = "SHA256";
  OSSL_PARAM params[] = {
      OSSL_PARAM_construct_utf8_string(OSSL_KDF_PARAM_DIGEST, h == Hash::sha1 ? digest : digest256,
                                       0),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SECRET,
                                        const_cast<std::uint8_t*>(secret.data()), secret.size()),
      OSSL_PARAM_construct_octet_string(OSSL_KDF_PARAM_SEED, const_cast<std::uint8_t*>(seed.data()),
                                        seed.size()),
      OSSL_PARAM_construct_end()};
  // The buffer holds exactly the requested length. TLS1-PRF fills any length by cutting the last
  // HMAC block short.
  Bytes out(length);
  // EXPECT rather than ASSERT, since gtest's ASSERT cannot be used in a function that returns a
  // value. A failed derive still returns the zero-filled buffer, so the caller's comparison fails
  // as well.
  EXPECT_EQ(EVP_KDF_derive(ctx, out.data(), out.size(), params), 1);
  EVP_KDF_CTX_free(ctx);
  EVP_KDF_free(kdf);
  return out;
}

TEST(PHash, KnownAnswers) {
  // The TLS 1.2 PRF test vector (secret, "test label" + seed) and one P_SHA1 answer of OpenSSL.
  Bytes seed = bytes_of("test label");
  // The TLS PRF feeds P_hash the label followed by the seed, so both are joined into one seed
  // here.
  append(seed, hex("a0ba9f936cda311827a6f796ffd5198c"));
  // With SHA-256, 100 bytes take four HMAC blocks (4 × 32 = 128 bytes), and the fourth is cut to 4
  // bytes.
  EXPECT_EQ(p_hash(Hash::sha256, hex("9bbe436ba940f017b17652849a71db35"), seed, 100),
            hex("e3f229ba727be17b8d122620557cd453c2aab21d07c3d495329b52d4e61edb5a6b301791e90d35c9c9"
                "a46b4e14baf9af0fa022f7077def17abfd3797c0564bab4fbc91666e9def9b97fce34f796789baa480"
                "82d122ee42c5a72e5a5110fff70187347b66"));
  // With SHA-1, 40 bytes are exactly two 20-byte blocks.
  EXPECT_EQ(
      p_hash(Hash::sha1, hex("0102030405"), hex("0a0b0c"), 40),
      hex("ddc2f2f979d548a80d91f029bc14869a8f7a35311ce7c2d244af1f02a55ed7ba0a7d5161b8799393"));
}

TEST(PHash, MatchesOpenSslForEveryLengthAroundTheHashSize) {
  const Bytes secret = hex("00112233445566778899aabbccddeeff00112233445566778899aabbccddeeff");
  const Bytes seed = hex("fedcba98765432100123456789abcdef");
  // The lengths straddle the 20-byte SHA-1 and 32-byte SHA-256 outputs. For example, 33 with
  // SHA-256 takes two blocks and keeps one byte of the second, while 20 with SHA-1 is exactly one
  // block.
  for (Hash h : {Hash::sha1, Hash::sha256})
    for (std::size_t len : {1u, 19u, 20u, 21u, 32u, 33u, 64u, 80u, 97u})
      EXPECT_EQ(p_hash(h, secret, seed, len), reference_p_hash(h, secret, seed, len))
          << "hash " << int(h) << " length " << len;
}

TEST(Hmac, Rfc4231AndRfc2202) {
  // RFC 4231 test case 2 and RFC 2202 test case 2 ("Jefe").
  EXPECT_EQ(hmac(Hash::sha256, bytes_of("Jefe"), bytes_of("what do ya want for nothing?")),
            hex("5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843"));
  EXPECT_EQ(hmac(Hash::sha1, bytes_of("Jefe"), bytes_of("what do ya want for nothing?")),
            hex("effcdf6ae5eb2fa2d27416d5f184df9c259a7c79"));
  // An empty key and empty data still give a full 20-byte SHA-1 MAC.
  EXPECT_EQ(hmac(Hash::sha1, {}, {}).size(), 20u);
}

TEST(Digest, Sha1AndSha256) {
  EXPECT_EQ(sha1(bytes_of("abc")), hex("a9993e364706816aba3e25717850c26c9cd0d89d"));
  EXPECT_EQ(digest(Hash::sha256, bytes_of("abc")),
            hex("ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"));
}

TEST(AesCbc, Sp800_38aVectorsBothWays) {
  struct Case {
    const char* key;
    const char* cipher;
  } cases[] = {
      {"2b7e151628aed2a6abf7158809cf4f3c",
       "7649abac8119b246cee98e9b12e9197d5086cb9b507219ee95db113a917678b2"},
      {"603deb1015ca71be2b73aef0857d77811f352c073b6108d72d9810a30914dff4",
       "f58c4c04d6e5f1ba779eabfb5f7bfbd69cfc4e967edb808d679f777bc6702c7d"},
  };
  const Bytes iv = hex("000102030405060708090a0b0c0d0e0f");
  const Bytes plain = hex("6bc1bee22e409f96e93d7e117393172aae2d8a571e03ac9c9eb76fac45af8e51");
  for (const Case& c : cases) {
    auto enc = aes_cbc_encrypt(hex(c.key), iv, plain);
    ASSERT_TRUE(enc) << enc.error();
    // The 32-byte plaintext is two whole AES blocks, and the ciphertext is also 32 bytes.
    EXPECT_EQ(*enc, hex(c.cipher));  // no padding block appended
    auto dec = aes_cbc_decrypt(hex(c.key), iv, *enc);
    ASSERT_TRUE(dec) << dec.error();
    EXPECT_EQ(*dec, plain);
  }
}

TEST(AesCbc, RefusesBadSizes) {
  const Bytes iv(16, 0);
  // A 24-byte key is refused even though the data and IV sizes are valid.
  EXPECT_FALSE(aes_cbc_encrypt(Bytes(24, 1), iv, Bytes(16, 0)));  // AES-192 is in no policy
  // The IV must be exactly 16 bytes.
  EXPECT_FALSE(aes_cbc_encrypt(Bytes(16, 1), Bytes(8, 0), Bytes(16, 0)));
  // The plaintext length must be a multiple of 16, since no padding is added.
  EXPECT_FALSE(aes_cbc_encrypt(Bytes(16, 1), iv, Bytes(17, 0)));
  // A ciphertext that is not a whole number of blocks is refused on decrypt.
  EXPECT_FALSE(aes_cbc_decrypt(Bytes(32, 1), iv, Bytes(15, 0)));
  // Zero bytes count as a multiple of 16, so empty input succeeds and gives empty output.
  auto empty = aes_cbc_encrypt(Bytes(16, 1), iv, {});
  ASSERT_TRUE(empty);
  EXPECT_TRUE(empty->empty());
}

TEST(Random, LengthsAndDistinctValues) {
  auto a = random_bytes(32);
  auto b = random_bytes(32);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->size(), 32u);
  // Two independent 32-byte draws match with a probability of 2^-256, so equality here means the
  // generator repeated itself.
  EXPECT_NE(*a, *b);
  // The result is dereferenced without a check, so a zero length must succeed, not report an
  // error.
  EXPECT_TRUE(random_bytes(0)->empty());
}

TEST(ConstantTimeCompare, SizesAndContents) {
  EXPECT_TRUE(equal_constant_time(hex("0102"), hex("0102")));
  EXPECT_FALSE(equal_constant_time(hex("0102"), hex("0103")));
  // Views of different lengths compare unequal rather than comparing only their common prefix.
  EXPECT_FALSE(equal_constant_time(hex("0102"), hex("01")));
  // Two empty views compare equal.
  EXPECT_TRUE(equal_constant_time({}, {}));
}

}  // namespace
}  // namespace vellora::opcua::crypto
