#pragma once
// Which of a server's endpoints a connection attempt uses.
#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "runtime/result.h"

namespace vellora::commands {

inline constexpr std::string_view kNonePolicyUri =
    "http://opcfoundation.org/UA/SecurityPolicy#None";

// What the choice looks at in one endpoint; absent texts are given as "[null]".
struct EndpointFacts {
  std::string_view url;
  std::string_view policy;
  int mode =
      0;  // the standard's message security mode: 0 Invalid, 1 None, 2 Sign, 3 SignAndEncrypt
};

// The mode value of a mode name ("None", "Sign", "SignAndEncrypt"); nothing for other texts.
std::optional<int> security_mode_value(std::string_view name);

// Picks an endpoint, keeping the server's order for ties:
//  1. endpoints with the requested URL and policy: the requested mode when known and offered,
//     else the strongest mode (SignAndEncrypt, Sign, None);
//  2. endpoints with the requested policy, chosen the same way;
//  3. only for an empty or None policy: the first endpoint with the requested URL, else the first.
// A policy that no endpoint offers is never quietly replaced by a weaker one: it fails with
// "server offers no endpoint with security policy {}". The list must not be empty.
Result<std::size_t> choose_endpoint(std::span<const EndpointFacts> endpoints,
                                    std::string_view endpoint_url, std::string_view policy,
                                    std::optional<int> mode);

}  // namespace vellora::commands
