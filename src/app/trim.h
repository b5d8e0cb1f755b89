#pragma once
// Trimming and checking of names typed by the user (groups, monitor groups).
#include <optional>
#include <string>
#include <string_view>

namespace vellora::app {

// True for the characters with the Unicode White_Space property.
bool is_white_space(char32_t c);

// `text` (UTF-8) without White_Space characters at either end; inner characters stay.
std::string_view trim_white_space(std::string_view text);

// The first character of `text` (UTF-8) that a name must not hold, as it would act on the text
// around it wherever the name is shown: the C0 and C1 controls, DEL, the line and paragraph
// separators and the bidirectional embeddings, overrides and isolates. Nothing when there is none.
std::optional<char32_t> first_refused_name_char(std::string_view text);

// `text` with each such character written as U+FFFD, for an error text that shows the name.
std::string with_refused_chars_replaced(std::string_view text);

}  // namespace vellora::app
