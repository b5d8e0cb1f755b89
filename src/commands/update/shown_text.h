#pragma once
// Texts from the release server that end up in messages, logs and file names: installer names and
// release versions. A character that steers a terminal or reorders what a reader sees is refused in
// names and written out as an escape when shown.
#include <string>
#include <string_view>

namespace vellora::commands::update {

// Whether `text` is valid UTF-8 without control characters (C0, DEL, C1), format characters
// (general category Cf: the bidirectional marks and controls, zero-width characters, U+FEFF, the
// soft hyphen, ...) or line and paragraph separators (U+2028, U+2029).
bool is_shown_as_is(std::string_view text);

// `text` with every character that is_shown_as_is refuses escaped: C0 controls, DEL and bytes that
// are not UTF-8 as \xNN, the others as \uNNNN (\u{NNNNN} past U+FFFF).
std::string shown_text(std::string_view text);

}  // namespace vellora::commands::update
