#pragma once
// RSA keys and the RSA operations of the security policies: encryption block by block with
// PKCS#1 v1.5 or OAEP padding, and PKCS#1 v1.5 or PSS signatures.
#include <cstddef>
#include <memory>
#include <string>

#include "opcua/crypto/bytes.h"
#include "runtime/result.h"

typedef struct evp_pkey_st EVP_PKEY;

namespace vellora::opcua::crypto {

enum class RsaEncryption { pkcs1_v15, oaep_sha1, oaep_sha256 };
enum class RsaSignature { pkcs1_v15_sha1, pkcs1_v15_sha256, pss_sha256 };

// A public or private RSA key; copies share the key.
class RsaKey {
 public:
  RsaKey() = default;
  // Takes ownership of `key`.
  explicit RsaKey(EVP_PKEY* key);

  static Result<RsaKey> generate(int bits);
  // A private key in PEM (PKCS#8 or traditional) or DER (PKCS#8) form.
  static Result<RsaKey> from_private_key(ByteView pem_or_der);
  // The private key as unencrypted PKCS#8 PEM.
  Result<std::string> private_key_pem() const;

  bool empty() const { return !key_; }
  bool is_rsa() const;
  bool has_private() const;
  // Modulus length in bytes (256 for a 2048-bit key).
  std::size_t size() const;
  EVP_PKEY* get() const { return key_.get(); }
  bool same_public_key(const RsaKey& other) const;

 private:
  std::shared_ptr<EVP_PKEY> key_;
};

// Bytes of plaintext that fit one RSA block of a key of `key_size` bytes.
std::size_t rsa_plaintext_block_size(RsaEncryption padding, std::size_t key_size);

// Splits the plaintext into blocks of the plaintext block size and encrypts each into one
// key-sized block.
Result<Bytes> rsa_encrypt(const RsaKey& public_key, RsaEncryption padding, ByteView plaintext);
// The reverse; the input must be a whole number of key-sized blocks.
Result<Bytes> rsa_decrypt(const RsaKey& private_key, RsaEncryption padding, ByteView ciphertext);

Result<Bytes> rsa_sign(const RsaKey& private_key, RsaSignature algorithm, ByteView data);
bool rsa_verify(const RsaKey& public_key, RsaSignature algorithm, ByteView data,
                ByteView signature);

}  // namespace vellora::opcua::crypto
