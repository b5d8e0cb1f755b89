/*
 * Tests RSA encryption, signatures and PEM key export, checking each against the library's own
 * inverse and against the openssl command-line tool. The paddings and signatures tables pair each
 * enum value with a trace name and the command-line options for the same scheme. Because of this,
 * the round-trip tests and the command-line tests walk the same cases. other_key_2048 serves
 * throughout as the mismatched key whose results must be refused.
 */
#include "opcua/crypto/rsa.h"

#include <gtest/gtest.h>

#include "keys.h"
#include "opcua/crypto/primitives.h"
#include "test_support.h"

namespace vellora::opcua::crypto {
namespace {

using test::key_2048;
using test::key_3072;
using test::other_key_2048;

struct PaddingCase {
  RsaEncryption padding;
  const char* name;
  // For a 256-byte modulus: PKCS#1 v1.5 gives 256 − 11 = 245; OAEP with SHA-1 gives 256 − 2·20 − 2
  // = 214; OAEP with SHA-256 gives 256 − 2·32 − 2 = 190.
  std::size_t block_2048;        // plaintext bytes per block of a 2048-bit key
  std::vector<std::string> cli;  // pkeyutl options that select the same padding
};

const PaddingCase paddings[] = {
    {RsaEncryption::pkcs1_v15, "pkcs1", 245, {"-pkeyopt", "rsa_padding_mode:pkcs1"}},
    {RsaEncryption::oaep_sha1,
     "oaep-sha1",
     214,
     {"-pkeyopt", "rsa_padding_mode:oaep", "-pkeyopt", "rsa_oaep_md:sha1"}},
    {RsaEncryption::oaep_sha256,
     "oaep-sha256",
     190,
     {"-pkeyopt", "rsa_padding_mode:oaep", "-pkeyopt", "rsa_oaep_md:sha256", "-pkeyopt",
      "rsa_mgf1_md:sha256"}},
};

TEST(RsaEncryption, BlockSizesAndBlockwiseRoundTrips) {
  for (const PaddingCase& c : paddings) {
    SCOPED_TRACE(c.name);
    // The key size is given in bytes, so 256 here means a 2048-bit key.
    EXPECT_EQ(rsa_plaintext_block_size(c.padding, 256), c.block_2048);
    for (const RsaKey* key : {&key_2048(), &key_3072()}) {
      const std::size_t block = rsa_plaintext_block_size(c.padding, key->size());
      // The lengths cover one partial block, a full block, one byte past a block (two blocks) and
      // 3·block+7 (four blocks).
      for (std::size_t len : {std::size_t{1}, block - 1, block, block + 1, 3 * block + 7}) {
        Bytes plain = random_bytes(len).value();
        auto enc = rsa_encrypt(*key, c.padding, plain);
        ASSERT_TRUE(enc) << enc.error();
        // Each started plaintext block becomes one modulus-sized ciphertext block. For example,
        // OAEP-SHA256 with a 2048-bit key and length 191 gives (191+189)/190 = 2 blocks, which is
        // 512 bytes.
        EXPECT_EQ(enc->size(), (len + block - 1) / block * key->size()) << len;
        auto dec = rsa_decrypt(*key, c.padding, *enc);
        ASSERT_TRUE(dec) << dec.error();
        EXPECT_EQ(*dec, plain) << len;
      }
    }
  }
}

TEST(RsaEncryption, WrongKeyOrPaddingOrLengthIsRefused) {
  Bytes plain = test::bytes_of("secret");
  auto enc = rsa_encrypt(key_2048(), RsaEncryption::oaep_sha256, plain);
  ASSERT_TRUE(enc);
  // Only the matching private key may decrypt.
  EXPECT_FALSE(rsa_decrypt(other_key_2048(), RsaEncryption::oaep_sha256, *enc));
  // Decrypting with the wrong OAEP digest must fail, not return garbage.
  EXPECT_FALSE(rsa_decrypt(key_2048(), RsaEncryption::oaep_sha1, *enc));
  // Dropping one byte leaves a ciphertext that is no longer a whole number of modulus-sized
  // blocks.
  Bytes cut(enc->begin(), enc->end() - 1);
  EXPECT_FALSE(rsa_decrypt(key_2048(), RsaEncryption::oaep_sha256, cut));
  // A default-constructed RsaKey has no key material, so encryption must report an error.
  EXPECT_FALSE(rsa_encrypt(RsaKey{}, RsaEncryption::pkcs1_v15, plain));
}

TEST(RsaEncryption, OpenSslCommandLineDecryptsWhatWeEncrypt) {
  test::TempDir dir;
  // The private key is exported as PEM so the command line can decrypt with the same key.
  auto pem = key_2048().private_key_pem();
  ASSERT_TRUE(pem);
  const auto key_file = dir.path() / "key.pem";
  test::write_bytes(key_file, as_bytes(*pem));
  for (const PaddingCase& c : paddings) {
    SCOPED_TRACE(c.name);
    // This plaintext fits in a single block for every padding, because pkeyutl performs only one
    // RSA operation.
    Bytes plain = test::bytes_of("one block of plaintext for the openssl command line");
    auto enc = rsa_encrypt(key_2048(), c.padding, plain);
    ASSERT_TRUE(enc);
    test::write_bytes(dir.path() / "in.bin", *enc);
    std::vector<std::string> args = {"pkeyutl", "-decrypt",
                                     "-inkey",  key_file.string(),
                                     "-in",     (dir.path() / "in.bin").string()};
    // The padding options go after the key and input options.
    args.insert(args.end(), c.cli.begin(), c.cli.end());
    auto r = test::run_openssl(args);
    ASSERT_EQ(r.status, 0);
    // pkeyutl writes the recovered plaintext to standard output, so it must match byte for byte.
    EXPECT_EQ(r.out, std::string(plain.begin(), plain.end()));
  }
}

struct SignatureCase {
  RsaSignature algorithm;
  const char* name;
  std::vector<std::string> cli;  // dgst options for the same algorithm
};

// The PSS options set a salt length of 32, the SHA-256 digest size, with MGF1 over SHA-256.
const SignatureCase signatures[] = {
    {RsaSignature::pkcs1_v15_sha1, "pkcs1-sha1", {"-sha1"}},
    {RsaSignature::pkcs1_v15_sha256, "pkcs1-sha256", {"-sha256"}},
    {RsaSignature::pss_sha256,
     "pss-sha256",
     {"-sha256", "-sigopt", "rsa_padding_mode:pss", "-sigopt", "rsa_pss_saltlen:32", "-sigopt",
      "rsa_mgf1_md:sha256"}},
};

TEST(RsaSignature, SignVerifyAndTamperTable) {
  const Bytes data = test::bytes_of("certificate bytes followed by a nonce");
  for (const SignatureCase& c : signatures) {
    SCOPED_TRACE(c.name);
    for (const RsaKey* key : {&key_2048(), &key_3072()}) {
      auto sig = rsa_sign(*key, c.algorithm, data);
      ASSERT_TRUE(sig) << sig.error();
      // A signature is always exactly as long as the modulus.
      EXPECT_EQ(sig->size(), key->size());
      EXPECT_TRUE(rsa_verify(*key, c.algorithm, data, *sig));
      Bytes tampered = data;
      // Flipping one bit of the signed data must break verification.
      tampered.back() ^= 1;
      EXPECT_FALSE(rsa_verify(*key, c.algorithm, tampered, *sig));
      Bytes bad_sig = *sig;
      // Flipping one bit inside the signature must also break verification.
      bad_sig[10] ^= 0x40;
      EXPECT_FALSE(rsa_verify(*key, c.algorithm, data, bad_sig));
      EXPECT_FALSE(rsa_verify(other_key_2048(), c.algorithm, data, *sig));
    }
  }
  // The result is dereferenced without a check. A SHA-1 signature must not pass when verified as
  // SHA-256 or PSS, so the verifier does not fall back to another scheme.
  auto sha1_sig = rsa_sign(key_2048(), RsaSignature::pkcs1_v15_sha1, data);
  EXPECT_FALSE(rsa_verify(key_2048(), RsaSignature::pkcs1_v15_sha256, data, *sha1_sig));
  EXPECT_FALSE(rsa_verify(key_2048(), RsaSignature::pss_sha256, data, *sha1_sig));
}

TEST(RsaSignature, OpenSslCommandLineVerifiesWhatWeSign) {
  test::TempDir dir;
  const auto key_file = dir.path() / "key.pem";
  test::write_bytes(key_file, as_bytes(key_2048().private_key_pem().value()));
  const Bytes data = test::bytes_of("signed by us, verified by the command line");
  test::write_bytes(dir.path() / "data.bin", data);
  for (const SignatureCase& c : signatures) {
    SCOPED_TRACE(c.name);
    auto sig = rsa_sign(key_2048(), c.algorithm, data);
    ASSERT_TRUE(sig);
    test::write_bytes(dir.path() / "sig.bin", *sig);
    std::vector<std::string> args = {"dgst"};
    args.insert(args.end(), c.cli.begin(), c.cli.end());
    // -prverify derives the public key from the private key file. The data file is the final
    // positional argument.
    args.insert(args.end(),
                {"-prverify", key_file.string(), "-signature", (dir.path() / "sig.bin").string(),
                 (dir.path() / "data.bin").string()});
    auto r = test::run_openssl(args);
    // dgst exits with 0 only when the signature verifies, and its output is printed if it does
    // not.
    EXPECT_EQ(r.status, 0) << r.out;
  }
}

TEST(RsaKeyTest, PemRoundTripKeepsTheKey) {
  auto pem = key_2048().private_key_pem();
  ASSERT_TRUE(pem);
  // The export uses the unencrypted PKCS#8 PEM form, not the RSA-specific "BEGIN RSA PRIVATE KEY"
  // form.
  EXPECT_NE(pem->find("BEGIN PRIVATE KEY"), std::string::npos);
  auto back = RsaKey::from_private_key(as_bytes(*pem));
  ASSERT_TRUE(back) << back.error();
  EXPECT_TRUE(back->has_private());
  // The re-imported key keeps its private part and matches only its own public key.
  EXPECT_TRUE(back->same_public_key(key_2048()));
  EXPECT_FALSE(back->same_public_key(other_key_2048()));
  // Input that is not a key is refused, not accepted as an empty key.
  EXPECT_FALSE(RsaKey::from_private_key(test::bytes_of("not a key")));
}

}  // namespace
}  // namespace vellora::opcua::crypto
