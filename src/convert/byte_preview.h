#pragma once
#include <cstdint>
#include <span>
#include <string>

namespace vellora::convert {

// A short hexadecimal look at raw bytes: the first 128 as lower-case pairs joined by blanks, then
// the total count, e.g. "0a ff (2 bytes)"; longer input gets " … " before the count.
std::string format_byte_preview(std::span<const uint8_t> bytes);

}  // namespace vellora::convert
