/*
 * Wraps OpenSSL's EVP, HMAC and RAND calls and turns library failures into Result errors that
 * carry the queued OpenSSL message. SHA-1 and SHA-256 digests feed HMAC, and p_hash repeats HMAC
 * to stretch a secret into any number of bytes. AES-CBC runs without padding, and the copying
 * encrypt and decrypt calls are both built on the in-place routine. The error helper empties the
 * thread's OpenSSL error queue, so each failing step reports only its own error.
 */
#include "opcua/crypto/primitives.h"

#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

#include <climits>

#include "opcua/crypto/openssl_util.h"

namespace vellora::opcua::crypto {

// OPENSSL_cleanse zeroes the bytes in a way the compiler keeps; clear() alone would leave the
// secret in the released buffer.
void wipe(Bytes& b) {
  if (!b.empty()) OPENSSL_cleanse(b.data(), b.size());
  b.clear();
}

// Only the earliest queued error is formatted; the rest are cleared so that a later failure does
// not report stale entries.
std::string openssl_error(std::string_view what) {
  unsigned long code = ERR_get_error();
  std::string text(what);
  if (code != 0) {
    char buf[256];
    ERR_error_string_n(code, buf, sizeof buf);
    text += ": ";
    text += buf;
  }
  ERR_clear_error();
  return text;
}

namespace {

// Any value other than sha1 selects SHA-256, which matches hash_size.
const EVP_MD* md_of(Hash h) { return h == Hash::sha1 ? EVP_sha1() : EVP_sha256(); }

// A 24-byte key maps to null, and the caller refuses it.
const EVP_CIPHER* aes_cbc_of(std::size_t key_size) {
  switch (key_size) {
    case 16:
      return EVP_aes_128_cbc();
    case 32:
      return EVP_aes_256_cbc();
    default:
      return nullptr;
  }
}

}  // namespace

Result<void> aes_cbc_in_place(bool encrypt, ByteView key, ByteView iv,
                              std::span<std::uint8_t> data) {
  const EVP_CIPHER* cipher = aes_cbc_of(key.size());
  if (cipher == nullptr) return make_error("AES key must be 16 or 32 bytes long");
  if (iv.size() != aes_block_size)
    return make_error("AES initialization vector must be 16 bytes long");
  if (data.size() % aes_block_size != 0)
    return make_error("AES input is not a whole number of blocks");
  // EVP_CipherUpdate takes an int length.
  if (data.size() > INT_MAX) return make_error("AES input too long");
  CipherCtxPtr ctx(EVP_CIPHER_CTX_new());
  if (!ctx ||
      EVP_CipherInit_ex(ctx.get(), cipher, nullptr, key.data(), iv.data(), encrypt ? 1 : 0) != 1)
    return make_error(openssl_error("AES set-up failed"));
  EVP_CIPHER_CTX_set_padding(ctx.get(), 0);
  // CBC without padding writes exactly one output block per input block, so the output may
  // overwrite the input.
  int n = 0;
  // With padding off the final call adds no bytes, so n + tail must equal the input size; any
  // shortfall counts as failure.
  int tail = 0;
  if (EVP_CipherUpdate(ctx.get(), data.data(), &n, data.data(), static_cast<int>(data.size())) !=
          1 ||
      EVP_CipherFinal_ex(ctx.get(), data.data() + n, &tail) != 1 ||
      static_cast<std::size_t>(n + tail) != data.size())
    return make_error(openssl_error(encrypt ? "AES encryption failed" : "AES decryption failed"));
  return {};
}

namespace {

Result<Bytes> aes_cbc(bool encrypt, ByteView key, ByteView iv, ByteView in) {
  Bytes out(in.begin(), in.end());
  VL_TRYV(aes_cbc_in_place(encrypt, key, iv, out));
  return out;
}

}  // namespace

std::size_t hash_size(Hash h) { return h == Hash::sha1 ? 20 : 32; }

Bytes digest(Hash h, ByteView data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  EVP_Digest(data.data(), data.size(), out.data(), &n, md_of(h), nullptr);
  out.resize(n);
  return out;
}

Bytes sha1(ByteView data) { return digest(Hash::sha1, data); }

Bytes hmac(Hash h, ByteView key, ByteView data) {
  Bytes out(EVP_MAX_MD_SIZE);
  unsigned int n = 0;
  // HMAC() takes a null key pointer as "no key"; an empty key must still be a valid pointer.
  static const std::uint8_t empty = 0;
  HMAC(md_of(h), key.empty() ? &empty : key.data(), static_cast<int>(key.size()), data.data(),
       data.size(), out.data(), &n);
  out.resize(n);
  return out;
}

// Example with SHA-256 and a length of 80: three rounds give 96 bytes, which are cut to 80. The
// reserve covers the last whole block, so appending never reallocates. A length of 0 runs no round
// and returns an empty result.
Bytes p_hash(Hash h, ByteView secret, ByteView seed, std::size_t length) {
  Bytes out;
  out.reserve(length + hash_size(h));
  Bytes a = hmac(h, secret, seed);  // A(1)
  Bytes block_input;
  while (out.size() < length) {
    block_input.assign(a.begin(), a.end());
    append(block_input, seed);
    append(out, hmac(h, secret, block_input));
    a = hmac(h, secret, a);
  }
  out.resize(length);
  return out;
}

Result<Bytes> aes_cbc_encrypt(ByteView key, ByteView iv, ByteView plaintext) {
  return aes_cbc(true, key, iv, plaintext);
}

Result<Bytes> aes_cbc_decrypt(ByteView key, ByteView iv, ByteView ciphertext) {
  return aes_cbc(false, key, iv, ciphertext);
}

Result<Bytes> random_bytes(std::size_t n) {
  Bytes out(n);
  // A request for 0 bytes skips RAND_bytes and returns an empty buffer; RAND_bytes takes an int
  // count, hence the INT_MAX bound.
  if (n > INT_MAX || (n > 0 && RAND_bytes(out.data(), static_cast<int>(n)) != 1))
    return make_error(openssl_error("random number generator failed"));
  return out;
}

bool equal_constant_time(ByteView a, ByteView b) {
  // Inputs of different lengths return false at once, so only their length shows in the timing;
  // two empty inputs compare equal without touching their pointers.
  return a.size() == b.size() && (a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0);
}

}  // namespace vellora::opcua::crypto
