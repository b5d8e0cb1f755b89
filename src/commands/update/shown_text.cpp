#include "commands/update/shown_text.h"

#include <fmt/format.h>

#include <optional>
#include <utility>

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

// The format characters (general category Cf, Unicode 15.1: invisible, among them the bidirectional
// marks, embeddings, overrides and isolates, the zero-width characters, the byte-order mark, the
// soft hyphen and the tag characters) and the line and paragraph separators (Zl, Zp).
constexpr std::pair<char32_t, char32_t> kFormatOrSeparator[] = {
    {0x00AD, 0x00AD},   {0x0600, 0x0605},   {0x061C, 0x061C},   {0x06DD, 0x06DD},
    {0x070F, 0x070F},   {0x0890, 0x0891},   {0x08E2, 0x08E2},   {0x180E, 0x180E},
    {0x200B, 0x200F},   {0x2028, 0x202E},   {0x2060, 0x2064},   {0x2066, 0x206F},
    {0xFEFF, 0xFEFF},   {0xFFF9, 0xFFFB},   {0x110BD, 0x110BD}, {0x110CD, 0x110CD},
    {0x13430, 0x1343F}, {0x1BCA0, 0x1BCA3}, {0x1D173, 0x1D17A}, {0xE0001, 0xE0001},
    {0xE0020, 0xE007F},
};

bool is_control(char32_t c) {
  const bool c0 = c < 0x20 || c == 0x7F;
  const bool c1 = c >= 0x80 && c <= 0x9F;
  if (c0 || c1) return true;
  for (const auto& [first, last] : kFormatOrSeparator)
    if (c >= first && c <= last) return true;
  return false;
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
      out += d->code_point > 0xFFFF
                 ? fmt::format("\\u{{{:x}}}", static_cast<std::uint32_t>(d->code_point))
                 : fmt::format("\\u{:04x}", static_cast<std::uint32_t>(d->code_point));
    else
      out += text.substr(0, d->length);
    text.remove_prefix(d->length);
  }
  return out;
}

}  // namespace vellora::commands::update
