#pragma once
// Trimming and checking of names typed by the user (connections, groups, monitor groups).
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace vellora::app {

// True for the characters with the Unicode White_Space property.
bool is_white_space(char32_t c);

// `text` (UTF-8) without White_Space characters at either end; inner characters stay.
std::string_view trim_white_space(std::string_view text);

// The longest name of a connection, a group or a monitor group, in characters: far more than a
// list or a title shows, and a bound on what every listing repeats.
inline constexpr std::size_t kMaxNameChars = 256;

// Why a name for a stored thing of `kind` ("connection", "group", "monitor") cannot be stored, or
// nothing when it can: "invalid {kind} name: longer than 256 characters" past kMaxNameChars,
// else "invalid {kind} name '{}': control and text-direction characters are not allowed
// (U+XXXX)" for the first character that would act on the text around the name wherever it is
// shown: the C0 and C1 controls, DEL, the line and paragraph separators and the bidirectional
// embeddings, overrides and isolates (each written as U+FFFD in the name shown). Names stored
// before these checks still load.
std::optional<std::string> refused_name(std::string_view kind, std::string_view name);

}  // namespace vellora::app
