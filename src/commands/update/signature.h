#pragma once
// Release signatures: Ed25519 over the installer's bytes, keys and signatures as standard Base64.
#include <string_view>

#include "runtime/result.h"

namespace vellora::commands::update {

// Whether `key` is standard Base64 of a 32-byte Ed25519 public key; the error says what is wrong.
Result<void> check_signing_key(std::string_view key);

// Verifies the Base64 `signature` (64 bytes; white space around it is ignored) of the whole regular
// file open as `fd` against `key`. The error says why it does not hold.
Result<void> verify_file_signature(int fd, std::string_view signature, std::string_view key);

}  // namespace vellora::commands::update
