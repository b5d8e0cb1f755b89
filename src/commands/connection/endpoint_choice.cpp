/*
 * Chooses which of a server's endpoints a connection attempt uses. choose_endpoint runs pick over
 * wider and wider tiers, and falls back to URL or position only when no security policy, or the
 * None policy, is asked for.
 */
#include "commands/connection/endpoint_choice.h"

#include <fmt/format.h>

namespace vellora::commands {

namespace {

// Answers the first in-tier endpoint whose mode equals the requested one, else the in-tier
// endpoint with the highest mode; the strict > keeps the earliest on ties, so modes 1,3,3 give
// index 1. An empty tier gives nothing.
template <class Pred>
std::optional<std::size_t> pick(std::span<const EndpointFacts> endpoints, std::optional<int> mode,
                                Pred in_tier) {
  std::optional<std::size_t> strongest;
  for (std::size_t i = 0; i < endpoints.size(); ++i) {
    if (!in_tier(endpoints[i])) continue;
    if (mode && endpoints[i].mode == *mode) return i;
    if (!strongest || endpoints[i].mode > endpoints[*strongest].mode) strongest = i;
  }
  return strongest;
}

}  // namespace

std::optional<int> security_mode_value(std::string_view name) {
  if (name == "None") return 1;
  if (name == "Sign") return 2;
  if (name == "SignAndEncrypt") return 3;
  return std::nullopt;
}

Result<std::size_t> choose_endpoint(std::span<const EndpointFacts> endpoints,
                                    std::string_view endpoint_url, std::string_view policy,
                                    std::optional<int> mode) {
  if (auto i = pick(endpoints, mode, [&](const EndpointFacts& e) {
        return e.url == endpoint_url && e.policy == policy;
      }))
    return *i;
  if (auto i = pick(endpoints, mode, [&](const EndpointFacts& e) { return e.policy == policy; }))
    return *i;
  // An empty policy also reaches the fallback below, the same as the None policy.
  if (!policy.empty() && policy != kNonePolicyUri)
    return Error{fmt::format("server offers no endpoint with security policy {}", policy)};
  for (std::size_t i = 0; i < endpoints.size(); ++i)
    if (endpoints[i].url == endpoint_url) return i;
  return std::size_t{0};
}

}  // namespace vellora::commands
