#pragma once
// The page's JSON values turned into OPC UA values for writing: one type name of fifteen, one JSON
// value, one variant or the message why not. 64-bit integers never pass through a double.
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "opcua/types.h"
#include "runtime/result.h"

namespace vellora::convert {

// The variant of `data_type` ("Boolean" ... "ByteString", matched exactly) for `value`, or the
// message: "array values are not supported for writing", "type '{}' is not supported for
// writing", or the type's own ("expected an integer for Int16", "value 300 is out of range for
// Byte", "invalid date/time '{}': {}", ...).
Result<opcua::Variant> convert_json_to_variant(std::string_view data_type,
                                               const nlohmann::ordered_json& value);

// Bytes from text: hexadecimal first (blanks anywhere, leading "0x"/"0X" prefixes), then padded
// Base64 (blanks anywhere); nothing when it is neither.
std::optional<std::vector<std::uint8_t>> parse_byte_text(std::string_view text);

// The single-precision value nearest to `d`; beyond the range of Float an infinity.
float nearest_float(double d);

}  // namespace vellora::convert
