#pragma once
// The security policies as data: which algorithms each uses and with what lengths, the key
// derivation of the secure channel and the arithmetic of padding and block sizes.
#include <cstddef>
#include <span>
#include <string_view>

#include "opcua/crypto/bytes.h"
#include "opcua/crypto/primitives.h"
#include "opcua/crypto/rsa.h"
#include "opcua/security_policy.h"
#include "runtime/result.h"

namespace vellora::opcua::crypto {

inline constexpr std::string_view policy_uri_none =
    "http://opcfoundation.org/UA/SecurityPolicy#None";

struct PolicySuite {
  std::string_view name;  // "Basic256Sha256"
  std::string_view uri;
  bool secure;                        // false for None: no signatures, no encryption, no nonces
  Hash key_derivation;                // P_SHA1 or P_SHA256
  Hash symmetric_signature;           // HMAC hash
  std::size_t signing_key_length;     // derived signature key, bytes
  std::size_t encrypting_key_length;  // AES key, bytes
  std::size_t iv_length;              // AES block
  std::size_t nonce_length;           // secure channel nonce
  RsaEncryption asymmetric_encryption;
  RsaSignature asymmetric_signature;
  std::string_view asymmetric_encryption_uri;
  std::string_view asymmetric_signature_uri;
  std::size_t min_key_bits;
  std::size_t max_key_bits;

  std::size_t symmetric_signature_size() const { return hash_size(symmetric_signature); }
};

// All policies this stack speaks, None first.
std::span<const PolicySuite> all_policies();
// The suite of a policy URI, or null when the URI names no policy this stack knows.
const PolicySuite* find_policy(std::string_view uri);
const PolicySuite& policy_none();

// Keys from the nonces of an OpenSecureChannel exchange: the client's keys come from
// PRF(secret = server nonce, seed = client nonce), the server's from PRF(client nonce, server
// nonce).
TokenKeys derive_channel_keys(const PolicySuite& suite, ByteView client_nonce,
                              ByteView server_nonce);

void wipe_keys(TokenKeys& keys);

// HMAC over `data` with the direction's signing key.
Bytes symmetric_sign(const PolicySuite& suite, const SymmetricKeys& keys, ByteView data);
bool symmetric_verify(const PolicySuite& suite, const SymmetricKeys& keys, ByteView data,
                      ByteView signature);

// Padding of one chunk: `bytes_to_pad` is what precedes the padding inside the encrypted part
// (sequence header and body), `signature_size` what follows it. The padding fills the encrypted
// part, including the padding-size byte(s) and the signature, to a whole number of blocks.
struct Padding {
  std::size_t count = 0;    // padding bytes, each of value (count & 0xFF)
  bool extra_byte = false;  // a second size byte follows for keys longer than 2048 bits
  std::size_t total() const { return count + 1 + (extra_byte ? 1 : 0); }
};
Padding compute_padding(std::size_t bytes_to_pad, std::size_t signature_size,
                        std::size_t plaintext_block_size, bool extra_byte);
// Appends the padding: the size byte, `count` bytes of the size's low byte, then the extra byte.
void append_padding(Bytes& out, const Padding& p);
// Reads the padding back from the end of a decrypted chunk without its signature; gives the
// number of bytes the padding took, or an error when it is inconsistent.
Result<std::size_t> read_padding(ByteView without_signature, bool extra_byte);

// Whether a key of `key_size` bytes needs the extra padding byte (more than 2048 bits).
inline bool needs_extra_padding_byte(std::size_t key_size) { return key_size > 256; }

// The largest body that fits a chunk of `chunk_size` bytes whose headers before the encrypted
// part take `header_size` bytes: whole cipher blocks, minus the sequence header, the signature and
// the padding size byte(s).
std::size_t max_body_size(std::size_t chunk_size, std::size_t header_size,
                          std::size_t plaintext_block_size, std::size_t ciphertext_block_size,
                          std::size_t signature_size, bool extra_byte);

}  // namespace vellora::opcua::crypto
