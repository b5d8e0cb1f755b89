#pragma once
// Release signatures. The ".sig" asset beside an installer holds a short manifest naming the
// release version, the installer's file name and its SHA-256, followed by the Ed25519 signature of
// that manifest; keys and signatures are standard Base64. Signing the version keeps an old
// installer from being offered again under a newer tag.
#include <array>
#include <string>
#include <string_view>

#include "runtime/result.h"

namespace vellora::commands::update {

// Whether `key` is standard Base64 of a 32-byte Ed25519 public key; the error says what is wrong.
Result<void> check_signing_key(std::string_view key);

using Sha256 = std::array<unsigned char, 32>;

// What a verified manifest vouches for, as signed.
struct SignedInstaller {
  std::string version;
  std::string file;
  Sha256 sha256{};
};

// Reads and verifies the text of a ".sig" asset against `key`: exactly the four lines
//   vellora-release
//   version <version>
//   file <installer file name>
//   sha256 <64 lower-case hexadecimal digits>
// each ending in "\n", then "signature " and the Base64 signature of those four lines (white space
// after it is ignored). Nothing of the manifest is believed before its signature holds. The error
// says what is wrong.
Result<SignedInstaller> verify_release_manifest(std::string_view text, std::string_view key);

// Whether the whole regular file open as `fd` has the SHA-256 `expected`.
Result<void> check_file_digest(int fd, const Sha256& expected);

}  // namespace vellora::commands::update
