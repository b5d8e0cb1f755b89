/*
 * Handles RSA keys and runs the asymmetric operations through OpenSSL's EVP_PKEY interface. RsaKey
 * wraps a shared, reference-counted EVP_PKEY, and loading a private key tries PEM first, then DER.
 * Each operation first checks is_rsa, then builds a fresh context, sets the padding through the
 * configure helpers and makes the OpenSSL call. Encryption and decryption walk the data in blocks
 * sized by rsa_plaintext_block_size and by the modulus length. Signing sizes its output with a
 * first call before writing it, and verification returns only true or false with the error queue
 * cleared.
 */
#include "opcua/crypto/rsa.h"

#include <openssl/core_names.h>
#include <openssl/pem.h>
#include <openssl/rsa.h>

#include "opcua/crypto/openssl_util.h"

namespace vellora::opcua::crypto {

namespace {

// Deleter that lets BioPtr free the memory BIO on every return path.
struct BioFree {
  void operator()(BIO* b) const { BIO_free(b); }
};
using BioPtr = std::unique_ptr<BIO, BioFree>;

int padding_of(RsaEncryption p) {
  return p == RsaEncryption::pkcs1_v15 ? RSA_PKCS1_PADDING : RSA_PKCS1_OAEP_PADDING;
}

// Sets the padding (and the OAEP digests) on an encryption or decryption context.
bool configure_encryption(EVP_PKEY_CTX* ctx, RsaEncryption p) {
  if (EVP_PKEY_CTX_set_rsa_padding(ctx, padding_of(p)) <= 0) return false;
  if (p == RsaEncryption::pkcs1_v15) return true;
  const EVP_MD* md = p == RsaEncryption::oaep_sha1 ? EVP_sha1() : EVP_sha256();
  return EVP_PKEY_CTX_set_rsa_oaep_md(ctx, md) > 0 && EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, md) > 0;
}

// Both SHA-256 algorithms, PKCS#1 v1.5 and PSS, map to SHA-256.
const EVP_MD* signature_md(RsaSignature a) {
  return a == RsaSignature::pkcs1_v15_sha1 ? EVP_sha1() : EVP_sha256();
}

bool configure_signature(EVP_PKEY_CTX* ctx, RsaSignature a, bool signing) {
  // Both PKCS#1 v1.5 variants share one padding; their hash was already set by the init call.
  if (a != RsaSignature::pss_sha256)
    return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PADDING) > 0;
  // PSS with MGF1 over the same hash and a salt as long as the hash; a verifier reads the salt
  // length from the signature so that signers with another salt length still pass.
  return EVP_PKEY_CTX_set_rsa_padding(ctx, RSA_PKCS1_PSS_PADDING) > 0 &&
         EVP_PKEY_CTX_set_rsa_mgf1_md(ctx, EVP_sha256()) > 0 &&
         EVP_PKEY_CTX_set_rsa_pss_saltlen(
             ctx, signing ? RSA_PSS_SALTLEN_DIGEST : RSA_PSS_SALTLEN_AUTO) > 0;
}

}  // namespace

// EVP_PKEY_free is the shared_ptr's deleter, so the key is freed when its last copy goes.
RsaKey::RsaKey(EVP_PKEY* key) : key_(key, EVP_PKEY_free) {}

Result<RsaKey> RsaKey::generate(int bits) {
  EVP_PKEY* key = EVP_RSA_gen(static_cast<unsigned int>(bits));
  if (key == nullptr) return make_error(openssl_error("RSA key generation failed"));
  return RsaKey(key);
}

Result<RsaKey> RsaKey::from_private_key(ByteView data) {
  BioPtr bio(BIO_new_mem_buf(data.data(), static_cast<int>(data.size())));
  if (!bio) return make_error(openssl_error("cannot read private key"));
  EVP_PKEY* key = PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr);
  // The failed PEM attempt leaves errors queued; clearing them lets a later error message describe
  // the DER attempt instead.
  if (key == nullptr) {
    ERR_clear_error();
    const unsigned char* p = data.data();
    key = d2i_AutoPrivateKey(nullptr, &p, static_cast<long>(data.size()));
  }
  if (key == nullptr) return make_error(openssl_error("cannot read private key"));
  RsaKey k(key);
  // A key of another type can parse and is still refused here.
  if (!k.is_rsa()) return make_error("private key is not an RSA key");
  return k;
}

Result<std::string> RsaKey::private_key_pem() const {
  BioPtr bio(BIO_new(BIO_s_secmem()));  // cleansed when freed
  if (!bio || !key_ ||
      PEM_write_bio_PKCS8PrivateKey(bio.get(), key_.get(), nullptr, nullptr, 0, nullptr, nullptr) !=
          1)
    return make_error(openssl_error("cannot write private key"));
  char* data = nullptr;
  // The pointer refers into the BIO's own buffer; the string copies it before bio is freed at
  // scope exit.
  long n = BIO_get_mem_data(bio.get(), &data);
  return std::string(data, static_cast<std::size_t>(n));
}

bool RsaKey::is_rsa() const { return key_ && EVP_PKEY_is_a(key_.get(), "RSA"); }

bool RsaKey::has_private() const {
  if (!key_) return false;
  BIGNUM* d = nullptr;
  // A key without a private part fails this query and queues an error, which is then cleared.
  // BN_clear_free zeroes the number and does nothing for null.
  bool has = EVP_PKEY_get_bn_param(key_.get(), OSSL_PKEY_PARAM_RSA_D, &d) == 1 && d != nullptr;
  BN_clear_free(d);
  ERR_clear_error();
  return has;
}

std::size_t RsaKey::size() const {
  // For an RSA key this is the modulus length in bytes; an empty key gives 0.
  return key_ ? static_cast<std::size_t>(EVP_PKEY_get_size(key_.get())) : 0;
}

bool RsaKey::same_public_key(const RsaKey& other) const {
  return key_ && other.key_ && EVP_PKEY_eq(key_.get(), other.key_.get()) == 1;
}

std::size_t rsa_plaintext_block_size(RsaEncryption padding, std::size_t key_size) {
  std::size_t overhead = 0;
  switch (padding) {
    case RsaEncryption::pkcs1_v15:
      overhead = 11;
      break;
    case RsaEncryption::oaep_sha1:
      overhead = 2 * 20 + 2;
      break;
    case RsaEncryption::oaep_sha256:
      overhead = 2 * 32 + 2;
      break;
  }
  // Example for a 256-byte (2048-bit) key: 245 bytes with PKCS#1 v1.5, 214 with OAEP-SHA1 and 190
  // with OAEP-SHA256. A key no longer than the overhead gives 0, which rsa_encrypt refuses.
  return key_size > overhead ? key_size - overhead : 0;
}

Result<Bytes> rsa_encrypt(const RsaKey& key, RsaEncryption padding, ByteView plaintext) {
  if (!key.is_rsa()) return make_error("RSA encryption needs an RSA public key");
  const std::size_t block = rsa_plaintext_block_size(padding, key.size());
  if (block == 0) return make_error("RSA key too small for the padding");
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!ctx || EVP_PKEY_encrypt_init(ctx.get()) <= 0 || !configure_encryption(ctx.get(), padding))
    return make_error(openssl_error("RSA encryption set-up failed"));
  Bytes out;
  // Example: 500 bytes under OAEP-SHA1 with a 256-byte key split into parts of 214, 214 and 72
  // bytes, giving three 256-byte blocks, or 768 bytes. An empty plaintext runs no block and
  // returns empty output.
  out.reserve((plaintext.size() + block - 1) / block * key.size());
  for (std::size_t pos = 0; pos < plaintext.size(); pos += block) {
    ByteView part = plaintext.subspan(pos, std::min(block, plaintext.size() - pos));
    std::size_t n = key.size();
    std::size_t at = out.size();
    out.resize(at + n);
    // n goes in as the room available and comes back as the bytes written, hence the resize that
    // follows.
    if (EVP_PKEY_encrypt(ctx.get(), out.data() + at, &n, part.data(), part.size()) <= 0)
      return make_error(openssl_error("RSA encryption failed"));
    out.resize(at + n);
  }
  return out;
}

Result<Bytes> rsa_decrypt(const RsaKey& key, RsaEncryption padding, ByteView ciphertext) {
  if (!key.is_rsa()) return make_error("RSA decryption needs an RSA private key");
  // Each ciphertext block is exactly one modulus long.
  const std::size_t block = key.size();
  if (ciphertext.size() % block != 0)
    return make_error("RSA ciphertext is not a whole number of key-sized blocks");
  PkeyCtxPtr ctx(EVP_PKEY_CTX_new_from_pkey(nullptr, key.get(), nullptr));
  if (!ctx || EVP_PKEY_decrypt_init(ctx.get()) <= 0 || !configure_encryption(ctx.get(), padding))
    return make_error(openssl_error("RSA decryption set-up failed"));
  Bytes out;
  out.reserve(ciphertext.size());
  for (std::size_t pos = 0; pos < ciphertext.size(); pos += block) {
    std::size_t n = block;
    std::size_t at = out.size();
    out.resize(at + n);
    // Each block yields at most block bytes of plaintext once the padding is stripped; the resize
    // below trims the output to what was recovered.
    if (EVP_PKEY_decrypt(ctx.get(), out.data() + at, &n, ciphertext.data() + pos, block) <= 0)
      return make_error(openssl_error("RSA decryption failed"));
    out.resize(at + n);
  }
  return out;
}

Result<Bytes> rsa_sign(const RsaKey& key, RsaSignature algorithm, ByteView data) {
  if (!key.is_rsa()) return make_error("RSA signing needs an RSA private key");
  MdCtxPtr md(EVP_MD_CTX_new());
  // EVP_DigestSignInit sets this to a context that md owns, so it is not freed here; the padding
  // can be set only after the init.
  EVP_PKEY_CTX* pctx = nullptr;  // owned by md
  if (!md ||
      EVP_DigestSignInit(md.get(), &pctx, signature_md(algorithm), nullptr, key.get()) != 1 ||
      !configure_signature(pctx, algorithm, true))
    return make_error(openssl_error("RSA signature set-up failed"));
  std::size_t n = 0;
  // The first call, with a null buffer, only reports the maximum signature length.
  if (EVP_DigestSign(md.get(), nullptr, &n, data.data(), data.size()) != 1)
    return make_error(openssl_error("RSA signing failed"));
  Bytes sig(n);
  if (EVP_DigestSign(md.get(), sig.data(), &n, data.data(), data.size()) != 1)
    return make_error(openssl_error("RSA signing failed"));
  sig.resize(n);
  return sig;
}

bool rsa_verify(const RsaKey& key, RsaSignature algorithm, ByteView data, ByteView signature) {
  if (!key.is_rsa()) return false;
  MdCtxPtr md(EVP_MD_CTX_new());
  EVP_PKEY_CTX* pctx = nullptr;
  bool ok =
      md &&
      EVP_DigestVerifyInit(md.get(), &pctx, signature_md(algorithm), nullptr, key.get()) == 1 &&
      configure_signature(pctx, algorithm, false) &&
      EVP_DigestVerify(md.get(), signature.data(), signature.size(), data.data(), data.size()) == 1;
  // Any set-up or verification failure reads as false; clearing the queue keeps those entries out
  // of the next openssl_error.
  ERR_clear_error();
  return ok;
}

}  // namespace vellora::opcua::crypto
