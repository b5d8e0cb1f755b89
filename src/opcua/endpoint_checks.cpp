/*
 * Compares the endpoints a server advertised with those its CreateSession answer lists, and turns
 * an endpoint's security into text for messages. endpoint_list_difference walks both lists in turn
 * and asks missing, for each endpoint, whether some endpoint on the other side agrees with it.
 * Agreement means the same security mode and policy URI, the same user token policies and, where
 * the session side carries a certificate, the same leaf certificate. When none agrees, missing
 * uses the first endpoint with the same security to say which part differed. All URIs go through
 * uri_of, so a null URI and an empty one match.
 */
#include "opcua/endpoint_checks.h"

#include <fmt/format.h>

#include "opcua/client.h"
#include "opcua/crypto/certificate.h"
#include "opcua/secure_channel.h"

namespace vellora::opcua {

namespace {

// A null URI and an empty one both mean "the channel's policy".
std::string_view uri_of(const String& s) { return s.is_null() ? std::string_view() : s.view(); }

// Token policies are compared position by position, so the same policies in another order count as
// a difference.
bool same_token_policies(const EndpointDescription& a, const EndpointDescription& b) {
  const auto& x = a.user_identity_tokens;
  const auto& y = b.user_identity_tokens;
  if (x.size() != y.size()) return false;
  for (std::size_t i = 0; i < x.size(); ++i) {
    if (uri_of(x[i].policy_id) != uri_of(y[i].policy_id) || x[i].token_type != y[i].token_type ||
        uri_of(x[i].security_policy_uri) != uri_of(y[i].security_policy_uri))
      return false;
  }
  return true;
}

bool same_security(const EndpointDescription& a, const EndpointDescription& b) {
  return a.security_mode == b.security_mode &&
         uri_of(a.security_policy_uri) == uri_of(b.security_policy_uri);
}

// `session` may leave its certificate out; one it carries must be `advertised`'s.
bool certificate_agrees(const EndpointDescription& advertised, const EndpointDescription& session) {
  // An empty session certificate agrees with any advertised one, even an empty one.
  if (session.server_certificate.empty()) return true;
  return crypto::same_leaf_certificate(advertised.server_certificate.bytes(),
                                       session.server_certificate.bytes());
}

// Because && short-circuits, the certificate comparison runs only after security and token
// policies already match.
bool agree(const EndpointDescription& advertised, const EndpointDescription& session) {
  return same_security(advertised, session) && same_token_policies(advertised, session) &&
         certificate_agrees(advertised, session);
}

// Why `e` has no counterpart in `others`, or nothing when it has one.
template <class Agree>
std::optional<std::string> missing(const EndpointDescription& e,
                                   std::span<const EndpointDescription> others, Agree agree_with,
                                   std::string_view absent) {
  // The first endpoint with the same mode and policy, kept only to name what differs when no full
  // match turns up. For example, an advertised Basic256Sha256 SignAndEncrypt endpoint whose twin
  // has other token policies gives "Basic256Sha256 SignAndEncrypt comes with other user token
  // policies".
  const EndpointDescription* same = nullptr;
  for (const auto& o : others) {
    if (agree_with(o)) return std::nullopt;
    if (!same && same_security(e, o)) same = &o;
  }
  const std::string what = endpoint_security_text(e);
  if (!same) return fmt::format("{} {}", what, absent);
  // If both security and token policies match but agree_with still failed, only the certificate is
  // left to differ.
  if (!same_token_policies(e, *same))
    return fmt::format("{} comes with other user token policies", what);
  return fmt::format("{} comes with another server certificate", what);
}

}  // namespace

bool sound_security_pairing(const EndpointDescription& endpoint) {
  // Any refusal, whatever its text, makes the pairing unsound.
  return !security_pairing_refusal(uri_of(endpoint.security_policy_uri), endpoint.security_mode);
}

std::string endpoint_security_text(const EndpointDescription& endpoint) {
  std::string_view policy = uri_of(endpoint.security_policy_uri);
  // Keeps only what follows the last '#', so a policy URI ending in "#None" shows as "None". A URI
  // without '#' is shown whole, and an empty one as "[null]".
  if (auto hash = policy.rfind('#'); hash != std::string_view::npos) policy.remove_prefix(hash + 1);
  return fmt::format("{} {}", policy.empty() ? "[null]" : policy,
                     security_mode_name(endpoint.security_mode));
}

std::optional<std::string> endpoint_list_difference(std::span<const EndpointDescription> advertised,
                                                    std::span<const EndpointDescription> in_session,
                                                    const String& session_url) {
  // An empty answer is reported at once, even when nothing was advertised for this URL.
  if (in_session.empty()) return "the CreateSession answer names no endpoints";
  for (const auto& a : advertised) {
    // The answer holds the endpoints for the URL that CreateSession named; a server with several
    // host names lists the others' only when asked under them.
    if (uri_of(a.endpoint_url) != uri_of(session_url)) continue;
    auto why = missing(
        a, in_session, [&](const EndpointDescription& s) { return agree(a, s); },
        "was advertised but is not in the CreateSession answer");
    // The first difference found is returned, and the advertised side is checked before the
    // session side.
    if (why) return why;
  }
  // This direction has no URL filter: every endpoint of the answer, whatever URL it names, must
  // match some advertised endpoint.
  for (const auto& s : in_session) {
    auto why = missing(
        s, advertised, [&](const EndpointDescription& a) { return agree(a, s); },
        "is in the CreateSession answer but was not advertised");
    if (why) return why;
  }
  return std::nullopt;
}

}  // namespace vellora::opcua
