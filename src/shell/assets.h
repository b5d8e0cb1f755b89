#pragma once
// Run-time look-up in the embedded page files: a request path in, the decompressed bytes out.
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vellora::shell {

// Decompresses the file stored under `path` ("/index.html", ...); nothing for any other path.
std::optional<std::string> load_asset(std::string_view path);

// The request paths of the table, in table order.
std::vector<std::string_view> asset_paths();

// "'sha256-<base64>'" of the decompressed script.
std::string_view script_hash();

// Content type from the extension: HTML, CSS and script; anything else is opaque bytes.
std::string_view content_type_for(std::string_view path);

// The policy under which the embedded page runs: nothing but its own files, the script admitted by
// its recorded hash.
std::string content_security_policy();

}  // namespace vellora::shell
