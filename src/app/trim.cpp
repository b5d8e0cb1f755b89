#include "app/trim.h"

#include <fmt/format.h>

#include <cstddef>
#include <cstdint>

namespace vellora::app {

namespace {

// Decodes the UTF-8 sequence starting at `i` into `c` and answers its length; a malformed byte is
// taken as one character that is never white space.
std::size_t decode_at(std::string_view s, std::size_t i, char32_t& c) {
  auto b = static_cast<unsigned char>(s[i]);
  std::size_t len = b < 0x80           ? 1
                    : (b >> 5) == 0x6  ? 2
                    : (b >> 4) == 0xE  ? 3
                    : (b >> 3) == 0x1E ? 4
                                       : 0;
  if (len == 0 || i + len > s.size()) {
    c = 0xFFFD;
    return 1;
  }
  c = len == 1 ? b : len == 2 ? (b & 0x1F) : len == 3 ? (b & 0x0F) : (b & 0x07);
  for (std::size_t k = 1; k < len; ++k) {
    auto cb = static_cast<unsigned char>(s[i + k]);
    if ((cb & 0xC0) != 0x80) {
      c = 0xFFFD;
      return 1;
    }
    c = (c << 6) | (cb & 0x3F);
  }
  return len;
}

// The start of the character that ends just before `end`.
std::size_t start_before(std::string_view s, std::size_t end) {
  std::size_t i = end - 1;
  while (i > 0 && end - i < 4 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80) --i;
  return i;
}

}  // namespace

bool is_white_space(char32_t c) {
  return (c >= 0x09 && c <= 0x0D) || c == 0x20 || c == 0x85 || c == 0xA0 || c == 0x1680 ||
         (c >= 0x2000 && c <= 0x200A) || c == 0x2028 || c == 0x2029 || c == 0x202F || c == 0x205F ||
         c == 0x3000;
}

std::string_view trim_white_space(std::string_view text) {
  std::size_t begin = 0;
  while (begin < text.size()) {
    char32_t c;
    auto len = decode_at(text, begin, c);
    if (!is_white_space(c)) break;
    begin += len;
  }
  std::size_t end = text.size();
  while (end > begin) {
    auto start = start_before(text, end);
    char32_t c;
    // A sequence that does not reach exactly to `end` is malformed: not white space.
    if (start < begin || start + decode_at(text, start, c) != end || !is_white_space(c)) break;
    end = start;
  }
  return text.substr(begin, end - begin);
}

namespace {

bool refused_in_name(char32_t c) {
  return c < 0x20 || (c >= 0x7F && c <= 0x9F) || c == 0x2028 || c == 0x2029 ||
         (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
}

// `text` with each character refused in names written as U+FFFD, for an error text that shows
// the name.
std::string with_refused_chars_replaced(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (std::size_t i = 0; i < text.size();) {
    char32_t c;
    const std::size_t len = decode_at(text, i, c);
    if (refused_in_name(c))
      out += "\xEF\xBF\xBD";  // U+FFFD
    else
      out.append(text.substr(i, len));
    i += len;
  }
  return out;
}

}  // namespace

std::optional<std::string> refused_name(std::string_view kind, std::string_view name) {
  std::size_t chars = 0;
  std::optional<char32_t> refused;
  for (std::size_t i = 0; i < name.size(); ++chars) {
    char32_t c;
    i += decode_at(name, i, c);
    if (!refused && refused_in_name(c)) refused = c;
  }
  // A name too long is not shown back.
  if (chars > kMaxNameChars)
    return fmt::format("invalid {} name: longer than {} characters", kind, kMaxNameChars);
  if (refused)
    return fmt::format(
        "invalid {} name '{}': control and text-direction characters are not allowed (U+{:04X})",
        kind, with_refused_chars_replaced(name), static_cast<std::uint32_t>(*refused));
  return std::nullopt;
}

}  // namespace vellora::app
