#include "commands/update/shown_text.h"

#include <fmt/format.h>

#include <optional>

namespace vellora::commands::update {

namespace {

struct Decoded {
  char32_t code_point;
  std::size_t length;
};

// The UTF-8 sequence at the start of `s`, or nothing when it is not one (overlong forms, surrogates
// and values past U+10FFFF included).
std::optional<Decoded> decode(std::string_view s) {
  const auto byte = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  const unsigned char lead = byte(0);
  if (lead < 0x80) return Decoded{lead, 1};
  std::size_t length;
  char32_t c;
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
    c = lead & 0x1F;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    c = lead & 0x0F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    c = lead & 0x07;
  } else {
    return std::nullopt;
  }
  if (s.size() < length) return std::nullopt;
  for (std::size_t i = 1; i < length; ++i) {
    if ((byte(i) & 0xC0) != 0x80) return std::nullopt;
    c = (c << 6) | (byte(i) & 0x3F);
  }
  const bool overlong = (length == 3 && c < 0x800) || (length == 4 && c < 0x10000);
  if (overlong || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) return std::nullopt;
  return Decoded{c, length};
}

bool is_control(char32_t c) {
  const bool c0 = c < 0x20 || c == 0x7F;
  const bool c1 = c >= 0x80 && c <= 0x9F;
  const bool bidi = (c >= 0x202A && c <= 0x202E) || (c >= 0x2066 && c <= 0x2069);
  return c0 || c1 || bidi;
}

}  // namespace

bool is_shown_as_is(std::string_view text) {
  while (!text.empty()) {
    const auto d = decode(text);
    if (!d || is_control(d->code_point)) return false;
    text.remove_prefix(d->length);
  }
  return true;
}

std::string shown_text(std::string_view text) {
  std::string out;
  while (!text.empty()) {
    const auto d = decode(text);
    if (!d || d->code_point < 0x80) {
      const auto c = static_cast<unsigned char>(text.front());
      if (!d || is_control(c))
        out += fmt::format("\\x{:02x}", c);
      else
        out += text.front();
      text.remove_prefix(1);
      continue;
    }
    if (is_control(d->code_point))
      out += fmt::format("\\u{:04x}", static_cast<std::uint32_t>(d->code_point));
    else
      out += text.substr(0, d->length);
    text.remove_prefix(d->length);
  }
  return out;
}

}  // namespace vellora::commands::update
