#pragma once
// The page's own origin: the embedded scheme's "vellora://localhost", or the development server's
// origin when the page is loaded from one. Navigation and the page bridge are limited to it.
#include <string_view>

namespace vellora::shell {

inline constexpr std::string_view kOwnOrigin = "vellora://localhost";

// Whether `uri` has the own origin: scheme, host and port equal to those of kOwnOrigin, or of
// `dev_server_url` when that is not empty. Anything that does not parse as an absolute URI with a
// host has no origin of ours.
bool is_own_origin(std::string_view uri, std::string_view dev_server_url);

}  // namespace vellora::shell
