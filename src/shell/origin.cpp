/*
 * Compares origins by parsing each URI with GLib's GUri and keeping the lower-cased scheme and
 * host and the port. A URI that fails to parse, or that has no host, has no origin, so it never
 * matches.
 */
#include "shell/origin.h"

#include <glib.h>

#include <optional>
#include <string>
#include <tuple>

namespace vellora::shell {

namespace {

struct Origin {
  std::string scheme, host;
  int port = -1;  // -1: the scheme's default
  bool operator==(const Origin&) const = default;
};

std::string lower(const char* s) {
  gchar* l = g_ascii_strdown(s, -1);
  std::string out(l);
  g_free(l);
  return out;
}

std::optional<Origin> origin_of(std::string_view uri) {
  const std::string text(uri);
  // Normalising the scheme drops a port that only repeats the scheme's default.
  GUri* parsed = g_uri_parse(text.c_str(), G_URI_FLAGS_SCHEME_NORMALIZE, nullptr);
  if (!parsed) return std::nullopt;
  std::optional<Origin> out;
  const char* host = g_uri_get_host(parsed);
  if (host && *host)
    out = Origin{lower(g_uri_get_scheme(parsed)), lower(host), g_uri_get_port(parsed)};
  g_uri_unref(parsed);
  return out;
}

}  // namespace

bool is_own_origin(std::string_view uri, std::string_view dev_server_url) {
  const auto origin = origin_of(uri);
  if (!origin) return false;
  if (origin == origin_of(kOwnOrigin)) return true;
  // The development server counts only when one is configured, and its port must match too, so the
  // same host on another port is another origin.
  return !dev_server_url.empty() && origin == origin_of(dev_server_url);
}

}  // namespace vellora::shell
