/*
 * Builds a hexadecimal preview of at most 128 bytes, each as two lower-case digits. It appends a
 * cut mark when bytes were left out, then the full byte count.
 */
#include "convert/byte_preview.h"

#include <fmt/format.h>

#include <algorithm>

namespace vellora::convert {

std::string format_byte_preview(std::span<const uint8_t> bytes) {
  constexpr size_t kShown = 128;
  static constexpr char kHex[] = "0123456789abcdef";
  const size_t shown = std::min(bytes.size(), kShown);
  std::string out;
  // Three characters per shown byte plus room for the suffix.
  out.reserve(shown * 3 + 32);
  for (size_t i = 0; i < shown; ++i) {
    if (i != 0) out.push_back(' ');
    out.push_back(kHex[bytes[i] >> 4]);
    out.push_back(kHex[bytes[i] & 0x0f]);
  }
  if (bytes.size() > kShown) out += " \xE2\x80\xA6";
  fmt::format_to(std::back_inserter(out), " ({} bytes)", bytes.size());
  return out;
}

}  // namespace vellora::convert
