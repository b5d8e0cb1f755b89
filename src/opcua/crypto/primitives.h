#pragma once
// Hashes, HMAC, the P_SHA pseudo-random function, AES-CBC without padding and random nonces.
#include <cstddef>

#include "opcua/crypto/bytes.h"
#include "runtime/result.h"

namespace vellora::opcua::crypto {

enum class Hash { sha1, sha256 };

std::size_t hash_size(Hash h);

Bytes digest(Hash h, ByteView data);
Bytes sha1(ByteView data);

Bytes hmac(Hash h, ByteView key, ByteView data);

// The P_hash function of TLS (RFC 5246, 5): the first `length` bytes of
// HMAC(secret, A(1) + seed) | HMAC(secret, A(2) + seed) | ... with A(0) = seed, A(i) =
// HMAC(A(i-1)).
Bytes p_hash(Hash h, ByteView secret, ByteView seed, std::size_t length);

// AES-CBC with a 16- or 32-byte key and a 16-byte IV; the input must be a whole number of blocks
// (the secure channel pads the message itself).
Result<Bytes> aes_cbc_encrypt(ByteView key, ByteView iv, ByteView plaintext);
Result<Bytes> aes_cbc_decrypt(ByteView key, ByteView iv, ByteView ciphertext);
// The same, overwriting `data`.
Result<void> aes_cbc_in_place(bool encrypt, ByteView key, ByteView iv,
                              std::span<std::uint8_t> data);

constexpr std::size_t aes_block_size = 16;

// Cryptographically strong random bytes.
Result<Bytes> random_bytes(std::size_t n);

// Compares two byte strings in time that does not depend on where they differ.
bool equal_constant_time(ByteView a, ByteView b);

}  // namespace vellora::opcua::crypto
