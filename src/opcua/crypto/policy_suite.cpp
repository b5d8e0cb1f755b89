/*
 * Holds the fixed table of supported security policies and the symmetric arithmetic built on it.
 * Lookup goes by URI through the table, and None is the first row. derive_channel_keys runs the
 * suite's P_hash twice with the nonces swapped and slices each result into a signing key, an
 * encryption key and an IV, and symmetric signing is an HMAC with those keys. The padding helpers
 * compute, write and check the bytes that fill an encrypted chunk to whole blocks, and
 * max_body_size sizes a chunk's body around the same overhead.
 */
#include "opcua/crypto/policy_suite.h"

#include <array>

namespace vellora::opcua::crypto {

namespace {

constexpr std::string_view uri_rsa_sha1 = "http://www.w3.org/2000/09/xmldsig#rsa-sha1";
constexpr std::string_view uri_rsa_sha256 = "http://www.w3.org/2001/04/xmldsig-more#rsa-sha256";
constexpr std::string_view uri_rsa_pss_sha256 =
    "http://opcfoundation.org/UA/security/rsa-pss-sha2-256";
constexpr std::string_view uri_rsa_15 = "http://www.w3.org/2001/04/xmlenc#rsa-1_5";
constexpr std::string_view uri_rsa_oaep = "http://www.w3.org/2001/04/xmlenc#rsa-oaep";
constexpr std::string_view uri_rsa_oaep_sha256 =
    "http://opcfoundation.org/UA/security/rsa-oaep-sha2-256";

// Each row follows the field order of PolicySuite, ending with the allowed RSA key size range in
// bits. None must stay at index 0, because policy_none returns that row and all_policies promises
// None first. Its lengths are zero and its algorithm URIs empty.
constexpr std::array<PolicySuite, 6> policies{{
    {"None", policy_uri_none, false, Hash::sha1, Hash::sha1, 0, 0, 0, 0, RsaEncryption::pkcs1_v15,
     RsaSignature::pkcs1_v15_sha1, "", "", 0, 0},
    {"Basic128Rsa15", "http://opcfoundation.org/UA/SecurityPolicy#Basic128Rsa15", true, Hash::sha1,
     Hash::sha1, 16, 16, 16, 16, RsaEncryption::pkcs1_v15, RsaSignature::pkcs1_v15_sha1, uri_rsa_15,
     uri_rsa_sha1, 1024, 2048},
    {"Basic256", "http://opcfoundation.org/UA/SecurityPolicy#Basic256", true, Hash::sha1,
     Hash::sha1, 24, 32, 16, 32, RsaEncryption::oaep_sha1, RsaSignature::pkcs1_v15_sha1,
     uri_rsa_oaep, uri_rsa_sha1, 1024, 2048},
    {"Basic256Sha256", "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256", true,
     Hash::sha256, Hash::sha256, 32, 32, 16, 32, RsaEncryption::oaep_sha1,
     RsaSignature::pkcs1_v15_sha256, uri_rsa_oaep, uri_rsa_sha256, 2048, 4096},
    {"Aes128_Sha256_RsaOaep", "http://opcfoundation.org/UA/SecurityPolicy#Aes128_Sha256_RsaOaep",
     true, Hash::sha256, Hash::sha256, 32, 16, 16, 32, RsaEncryption::oaep_sha1,
     RsaSignature::pkcs1_v15_sha256, uri_rsa_oaep, uri_rsa_sha256, 2048, 4096},
    {"Aes256_Sha256_RsaPss", "http://opcfoundation.org/UA/SecurityPolicy#Aes256_Sha256_RsaPss",
     true, Hash::sha256, Hash::sha256, 32, 32, 16, 32, RsaEncryption::oaep_sha256,
     RsaSignature::pss_sha256, uri_rsa_oaep_sha256, uri_rsa_pss_sha256, 2048, 4096},
}};

// Takes the three keys in order from the front of the material. For Basic256Sha256, bytes 0-31
// sign, 32-63 encrypt and 64-79 are the IV. derive_channel_keys asks p_hash for exactly the sum of
// the three lengths.
SymmetricKeys slice_keys(const PolicySuite& s, const Bytes& material) {
  auto at = material.begin();
  SymmetricKeys k;
  k.signing_key.assign(at, at + static_cast<std::ptrdiff_t>(s.signing_key_length));
  at += static_cast<std::ptrdiff_t>(s.signing_key_length);
  k.encrypting_key.assign(at, at + static_cast<std::ptrdiff_t>(s.encrypting_key_length));
  at += static_cast<std::ptrdiff_t>(s.encrypting_key_length);
  k.iv.assign(at, at + static_cast<std::ptrdiff_t>(s.iv_length));
  return k;
}

}  // namespace

std::span<const PolicySuite> all_policies() { return policies; }

// Linear search over the table; a URI that matches no row gives null.
const PolicySuite* find_policy(std::string_view uri) {
  for (const PolicySuite& p : policies)
    if (p.uri == uri) return &p;
  return nullptr;
}

const PolicySuite& policy_none() { return policies[0]; }

void wipe_keys(TokenKeys& keys) {
  for (SymmetricKeys* k : {&keys.client, &keys.server}) {
    wipe(k->signing_key);
    wipe(k->encrypting_key);
    wipe(k->iv);
  }
}

// The secret and the seed swap between the two calls, so each direction gets its own keys, and
// both peers derive both sets from the same two nonces. The raw material is wiped once it has been
// sliced.
TokenKeys derive_channel_keys(const PolicySuite& s, ByteView client_nonce, ByteView server_nonce) {
  const std::size_t length = s.signing_key_length + s.encrypting_key_length + s.iv_length;
  Bytes client_material = p_hash(s.key_derivation, server_nonce, client_nonce, length);
  Bytes server_material = p_hash(s.key_derivation, client_nonce, server_nonce, length);
  TokenKeys keys{slice_keys(s, client_material), slice_keys(s, server_material)};
  wipe(client_material);
  wipe(server_material);
  return keys;
}

Bytes symmetric_sign(const PolicySuite& s, const SymmetricKeys& keys, ByteView data) {
  return hmac(s.symmetric_signature, keys.signing_key, data);
}

// Recomputes the HMAC over the data and compares it with the received signature.
bool symmetric_verify(const PolicySuite& s, const SymmetricKeys& keys, ByteView data,
                      ByteView signature) {
  return equal_constant_time(symmetric_sign(s, keys, data), signature);
}

// Counts everything in the encrypted part except the padding: the data, the signature and the one
// or two size bytes. For example, 100 data bytes, a 32-byte signature, a 16-byte block and no
// extra byte use 133 bytes; 133 % 16 = 5, so 11 padding bytes make 144, which is nine blocks. The
// outer % block gives zero padding when the total is already a multiple of the block. A block of 0
// means no padding.
Padding compute_padding(std::size_t bytes_to_pad, std::size_t signature_size, std::size_t block,
                        bool extra_byte) {
  Padding p;
  p.extra_byte = extra_byte;
  std::size_t used = bytes_to_pad + signature_size + 1 + (extra_byte ? 1 : 0);
  p.count = block == 0 ? 0 : (block - used % block) % block;
  return p;
}

// A count of 11 without the extra byte writes twelve bytes, each 0x0B.
void append_padding(Bytes& out, const Padding& p) {
  const auto low = static_cast<std::uint8_t>(p.count & 0xFF);
  out.push_back(low);
  out.insert(out.end(), p.count, low);
  if (p.extra_byte) out.push_back(static_cast<std::uint8_t>(p.count >> 8));
}

// Reads the size from the end of the chunk: the high byte last when there is an extra byte, the
// low byte before it. For example, a final 0x0B with no extra byte means the 11 bytes before it
// must all be 0x0B, so 12 bytes in total are removed.
Result<std::size_t> read_padding(ByteView data, bool extra_byte) {
  if (data.size() < (extra_byte ? 2u : 1u)) return make_error("chunk too short for its padding");
  std::size_t at = data.size() - 1;
  std::size_t count = 0;
  if (extra_byte) {
    count = static_cast<std::size_t>(data[at]) << 8;
    --at;
  }
  const std::uint8_t low = data[at];
  count |= low;
  // The count must fit in the bytes before the size byte, so at - count below cannot underflow.
  if (count > at) return make_error("padding size exceeds the chunk");
  // The padding bytes and the size byte before them all carry the size's low byte.
  std::uint8_t diff = 0;
  // ORs every XOR, so all padding bytes are checked without stopping at the first mismatch.
  for (std::size_t i = at - count; i < at; ++i) diff |= static_cast<std::uint8_t>(data[i] ^ low);
  if (diff != 0) return make_error("padding bytes are inconsistent");
  return count + 1 + (extra_byte ? 1 : 0);
}

// For example, a chunk of 8192 bytes with a 24-byte header, 16-byte blocks on both sides and a
// 32-byte signature gives 8168 / 16 = 510 blocks, or 8160 bytes. Taking off 8 + 32 + 1 leaves a
// body of 8119. When the capacity does not exceed the overhead, the result is 0.
std::size_t max_body_size(std::size_t chunk_size, std::size_t header_size, std::size_t plain_block,
                          std::size_t cipher_block, std::size_t signature_size, bool extra_byte) {
  constexpr std::size_t sequence_header = 8;
  if (chunk_size <= header_size || cipher_block == 0) return 0;
  const std::size_t capacity = (chunk_size - header_size) / cipher_block * plain_block;
  const std::size_t overhead = sequence_header + signature_size + 1 + (extra_byte ? 1 : 0);
  return capacity > overhead ? capacity - overhead : 0;
}

}  // namespace vellora::opcua::crypto
