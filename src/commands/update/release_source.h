#pragma once
// Where releases come from and whom they must be signed by. The shipped program uses the build
// settings only; the test binaries may replace them through the environment.
#include <string>

namespace vellora::commands::update {

struct ReleaseSource {
  std::string base_url;       // "https://host[:port][/prefix]"; "" when the build names none
  std::string signing_key;    // standard Base64 of the 32-byte Ed25519 public key; "" when none
  std::string extra_ca_file;  // PEM file of further trusted certificates; "" for none

  // The build settings VELLORA_RELEASE_URL and VELLORA_RELEASE_PUBKEY.
  static ReleaseSource built_in();
  // The build settings, each replaced by the environment variable of the same name when it is set,
  // and VELLORA_RELEASE_CA. For vellora-driver and the test app only.
  static ReleaseSource with_environment();
};

// The source every later check and install uses; set once at start, before the first command.
void use_release_source(ReleaseSource source);
ReleaseSource release_source();

}  // namespace vellora::commands::update
