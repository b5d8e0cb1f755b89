#pragma once
// Texts from the release server that end up in messages, logs and file names: installer names and
// release versions. A character that steers a terminal or reorders what a reader sees is refused in
// names and written out as an escape when shown.
#include <string>
#include <string_view>

namespace vellora::commands::update {

// Whether `text` is valid UTF-8 without control characters (C0, DEL, C1) or the bidirectional
// embeddings, overrides and isolates (U+202A to U+202E, U+2066 to U+2069).
bool is_shown_as_is(std::string_view text);

// `text` with every character that is_shown_as_is refuses escaped: C0 controls, DEL and bytes that
// are not UTF-8 as \xNN, C1 controls and bidirectional controls as \uNNNN.
std::string shown_text(std::string_view text);

}  // namespace vellora::commands::update
