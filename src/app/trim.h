#pragma once
// Trimming of names typed by the user (groups, monitor groups).
#include <string_view>

namespace vellora::app {

// True for the characters with the Unicode White_Space property.
bool is_white_space(char32_t c);

// `text` (UTF-8) without White_Space characters at either end; inner characters stay.
std::string_view trim_white_space(std::string_view text);

}  // namespace vellora::app
