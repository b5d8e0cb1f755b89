/*
 * Tests format_byte_preview. It writes space-separated lowercase hex pairs, cuts them after 128
 * bytes with a marker, and always ends with the full byte count in parentheses.
 */
#include "convert/byte_preview.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

namespace vellora::convert {
namespace {

std::vector<uint8_t> counting_bytes(size_t n) {
  std::vector<uint8_t> bytes(n);
  for (size_t i = 0; i < n; ++i) bytes[i] = static_cast<uint8_t>(i);
  return bytes;
}

// Builds the expected text for counting_bytes(n): pair i is i mod 256 in two hex digits, so i=171
// gives "ab" and i=256 gives "00".
std::string counting_pairs(size_t n) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string s;
  for (size_t i = 0; i < n; ++i) {
    if (i) s += ' ';
    s += kHex[(i & 0xff) >> 4];
    s += kHex[i & 0x0f];
  }
  return s;
}

TEST(BytePreview, ShortInputShowsEveryByte) {
  // Empty input still keeps the space before the count, since the count always follows a space.
  EXPECT_EQ(format_byte_preview({}), " (0 bytes)");
  const std::vector<uint8_t> bytes = {0x00, 0x0a, 0xff, 0x7f};
  EXPECT_EQ(format_byte_preview(bytes), "00 0a ff 7f (4 bytes)");
}

TEST(BytePreview, CutsAfter128BytesAndKeepsTheTotal) {
  EXPECT_EQ(format_byte_preview(counting_bytes(128)), counting_pairs(128) + " (128 bytes)");
  EXPECT_EQ(format_byte_preview(counting_bytes(129)),
            counting_pairs(128) + " \xE2\x80\xA6 (129 bytes)");
  EXPECT_EQ(format_byte_preview(counting_bytes(100000)),
            counting_pairs(128) + " \xE2\x80\xA6 (100000 bytes)");
}

}  // namespace
}  // namespace vellora::convert
