/*
 * Picks where releases come from and which key signs them. The built-in source comes from build
 * macros, and with_environment overrides it from environment variables. use_release_source stores
 * a choice under a mutex, and release_source hands out a copy of that choice.
 */
#include "commands/update/release_source.h"

#include <cstdlib>
#include <mutex>
#include <optional>

#ifndef VELLORA_BUILD_RELEASE_URL
#define VELLORA_BUILD_RELEASE_URL ""
#endif
#ifndef VELLORA_BUILD_RELEASE_PUBKEY
#define VELLORA_BUILD_RELEASE_PUBKEY ""
#endif

namespace vellora::commands::update {

namespace {

std::mutex source_mutex;
// Stays empty until use_release_source is called; until then release_source answers built_in().
std::optional<ReleaseSource> chosen;

void take_env(const char* name, std::string& into) {
  // Only a variable that is set replaces the field. A variable that is set to nothing still
  // replaces it.
  if (const char* v = std::getenv(name)) into = v;
}

}  // namespace

ReleaseSource ReleaseSource::built_in() {
  ReleaseSource s;
  s.base_url = VELLORA_BUILD_RELEASE_URL;
  s.signing_key = VELLORA_BUILD_RELEASE_PUBKEY;
  return s;
}

ReleaseSource ReleaseSource::with_environment() {
  ReleaseSource s = built_in();
  take_env("VELLORA_RELEASE_URL", s.base_url);
  take_env("VELLORA_RELEASE_PUBKEY", s.signing_key);
  take_env("VELLORA_RELEASE_CA", s.extra_ca_file);
  return s;
}

void use_release_source(ReleaseSource source) {
  std::lock_guard lk(source_mutex);
  chosen = std::move(source);
}

ReleaseSource release_source() {
  std::lock_guard lk(source_mutex);
  // Returns a copy taken under the lock, so a caller never holds a reference into `chosen`.
  return chosen ? *chosen : ReleaseSource::built_in();
}

}  // namespace vellora::commands::update
