/*
 * Turns a JSON value from the page, together with a data type name, into a Variant to write, or
 * into an Error with a message for the user. convert_json_to_variant matches the type name exactly
 * and accepts only scalars. Integers are range-checked through an Int64, and floats go through a
 * double, with an overflow becoming infinity. Date-times are parsed as RFC 3339 and clamped to the
 * wire range, and GUIDs are parsed from text. Byte strings are read as hexadecimal or Base64, with
 * Unicode white space stripped by the helpers at the top.
 */
#include "convert/write_value.h"

#include <fmt/format.h>

#include <cmath>
#include <limits>
#include <variant>

#include "convert/date_time.h"
#include "opcua/node_id_text.h"

namespace vellora::convert {
namespace {

using Json = nlohmann::ordered_json;
using opcua::Variant;

// The length of the Unicode white-space character at the start of `s` (UTF-8), or 0.
std::size_t whitespace_length(std::string_view s) {
  const auto b = [&](std::size_t i) { return static_cast<unsigned char>(s[i]); };
  if (s.empty()) return 0;
  const unsigned char c = b(0);
  // This covers ASCII space, tab, LF, VT, FF and CR.
  if (c == ' ' || (c >= 0x09 && c <= 0x0D)) return 1;
  // These are U+0085 and U+00A0, both encoded as two bytes.
  if (c == 0xC2 && s.size() >= 2 && (b(1) == 0x85 || b(1) == 0xA0)) return 2;
  if (c == 0xE1 && s.size() >= 3 && b(1) == 0x9A && b(2) == 0x80) return 3;  // U+1680
  if (c == 0xE2 && s.size() >= 3) {
    if (b(1) == 0x80 &&
        ((b(2) >= 0x80 && b(2) <= 0x8A) || b(2) == 0xA8 || b(2) == 0xA9 || b(2) == 0xAF))
      return 3;                                  // U+2000..U+200A, U+2028, U+2029, U+202F
    if (b(1) == 0x81 && b(2) == 0x9F) return 3;  // U+205F
  }
  if (c == 0xE3 && s.size() >= 3 && b(1) == 0x80 && b(2) == 0x80) return 3;  // U+3000
  return 0;
}

// White space is removed anywhere in the text, e.g. "de ad\nbe ef" becomes "deadbeef".
std::string without_whitespace(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  while (!s.empty()) {
    if (std::size_t n = whitespace_length(s)) {
      s.remove_prefix(n);
    } else {
      out.push_back(s.front());
      s.remove_prefix(1);
    }
  }
  return out;
}

std::string_view trimmed(std::string_view s) {
  while (std::size_t n = whitespace_length(s)) s.remove_prefix(n);
  // From the end: step back over whole characters.
  for (bool again = true; again && !s.empty();) {
    again = false;
    // A suffix of n bytes is dropped only when it is exactly one white-space character. The ASCII
    // case (n = 1) is tried first.
    for (std::size_t n = 1; n <= 3 && n <= s.size(); ++n) {
      if (whitespace_length(s.substr(s.size() - n)) == n) {
        s.remove_suffix(n);
        again = true;
        break;
      }
    }
  }
  return s;
}

int hex_value(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::optional<std::vector<std::uint8_t>> parse_hex(std::string_view text) {
  // After trimming, any repeated "0x" or "0X" prefixes are removed and inner white space is
  // dropped. For example, " 0xDE AD " becomes "DEAD", then {0xDE, 0xAD}. A text that is empty or
  // all white space gives zero bytes.
  std::string_view t = trimmed(text);
  while (t.starts_with("0x")) t.remove_prefix(2);
  while (t.starts_with("0X")) t.remove_prefix(2);
  const std::string digits = without_whitespace(t);
  // An odd number of digits or any non-hex character gives nullopt, so the caller tries Base64
  // next.
  if (digits.size() % 2 != 0) return std::nullopt;
  std::vector<std::uint8_t> out;
  out.reserve(digits.size() / 2);
  for (std::size_t i = 0; i < digits.size(); i += 2) {
    const int hi = hex_value(digits[i]), lo = hex_value(digits[i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
  }
  return out;
}

// A JSON number written without fraction or exponent that fits in a signed 64-bit integer.
std::optional<std::int64_t> as_int64(const Json& v) {
  // Signed integers are taken as they are, and unsigned ones only up to INT64_MAX. Numbers stored
  // as floating point, such as 3.0 or 1e3, give nullopt.
  if (v.is_number_integer() && !v.is_number_unsigned()) return v.get<std::int64_t>();
  if (v.is_number_unsigned()) {
    const auto u = v.get<std::uint64_t>();
    if (u <= static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()))
      return static_cast<std::int64_t>(u);
  }
  return std::nullopt;
}

template <class T>
Result<Variant> integer_of(const Json& v, std::string_view name) {
  auto n = as_int64(v);
  if (!n) return Error{fmt::format("expected an integer for {}", name)};
  // The check is made on the Int64. For example, Byte with 256 or -1 gives "value 256 is out of
  // range for Byte".
  if (*n < std::numeric_limits<T>::min() || *n > std::numeric_limits<T>::max())
    return Error{fmt::format("value {} is out of range for {}", *n, name)};
  return Variant(static_cast<T>(*n));
}

// UInt64 is handled apart from the rest because as_int64 refuses values above INT64_MAX. Any
// unsigned value and any non-negative signed value is accepted.
Result<Variant> uint64_of(const Json& v) {
  if (v.is_number_unsigned()) return Variant(v.get<std::uint64_t>());
  if (v.is_number_integer() && v.get<std::int64_t>() >= 0)
    return Variant(static_cast<std::uint64_t>(v.get<std::int64_t>()));
  return Error{"expected an integer for UInt64"};
}

Result<Variant> date_time_of(const Json& v) {
  if (!v.is_string())
    return Error{"expected a date/time string (RFC 3339, e.g. 2026-01-02T03:04:05Z)"};
  const auto& text = v.get_ref<const std::string&>();
  auto parsed = parse_rfc3339_ticks(text);
  if (auto* reason = std::get_if<std::string>(&parsed))
    return Error{fmt::format("invalid date/time '{}': {}", text, *reason)};
  // Instants at or after 9999-12-31T23:59:59 are written as the largest Int64, and instants at or
  // before 1601-01-01 as 0.
  return Variant(opcua::DateTime{date_time_wire_ticks(std::get<std::int64_t>(parsed))});
}

Result<Variant> guid_of(const Json& v) {
  if (!v.is_string()) return Error{"expected a GUID string"};
  const auto& text = v.get_ref<const std::string&>();
  if (auto g = opcua::parse_guid(text)) return Variant(*g);
  // The reason depends on the length alone: any 36-character text that fails to parse is reported
  // as having bad digits.
  const char* reason = text.size() != 36 ? "expected 36 characters"
                                         : "expected hexadecimal digits in the groups 8-4-4-4-12";
  return Error{fmt::format("invalid GUID '{}': {}", text, reason)};
}

Result<Variant> byte_string_of(const Json& v) {
  if (!v.is_string()) return Error{"expected a hex or base64 string"};
  const auto& text = v.get_ref<const std::string&>();
  if (auto bytes = parse_byte_text(text)) return Variant(opcua::ByteString(std::move(*bytes)));
  return Error{fmt::format("'{}' is neither valid hex nor base64", text)};
}

}  // namespace

float nearest_float(double d) {
  // Halfway between the largest Float and the next power of two, and beyond, rounds to infinity;
  // converting such a double directly would be undefined.
  constexpr double kOverflow = 0x1.ffffffp127;
  // For example, 3.5e38 gives infinity, while 3.4e38 gives the nearest finite float.
  if (d >= kOverflow) return std::numeric_limits<float>::infinity();
  if (d <= -kOverflow) return -std::numeric_limits<float>::infinity();
  return static_cast<float>(d);
}

std::optional<std::vector<std::uint8_t>> parse_byte_text(std::string_view text) {
  // Hexadecimal is tried first, so a text that is valid both ways, such as "abcd", is read as the
  // bytes 0xAB 0xCD and not as Base64.
  if (auto hex = parse_hex(text)) return hex;
  return opcua::base64_decode(without_whitespace(text));
}

Result<Variant> convert_json_to_variant(std::string_view data_type, const Json& value) {
  // Arrays are refused before the type name is looked at. Objects and null fall through to each
  // type's own check.
  if (value.is_array()) return Error{"array values are not supported for writing"};
  if (data_type == "Boolean") {
    if (!value.is_boolean()) return Error{"expected a boolean (true or false)"};
    return Variant(value.get<bool>());
  }
  if (data_type == "SByte") return integer_of<opcua::SByte>(value, data_type);
  if (data_type == "Byte") return integer_of<opcua::Byte>(value, data_type);
  if (data_type == "Int16") return integer_of<opcua::Int16>(value, data_type);
  if (data_type == "UInt16") return integer_of<opcua::UInt16>(value, data_type);
  if (data_type == "Int32") return integer_of<opcua::Int32>(value, data_type);
  if (data_type == "UInt32") return integer_of<opcua::UInt32>(value, data_type);
  if (data_type == "Int64") return integer_of<opcua::Int64>(value, data_type);
  if (data_type == "UInt64") return uint64_of(value);
  if (data_type == "Float" || data_type == "Double") {
    // Both integers and floating-point JSON numbers are accepted.
    if (!value.is_number()) return Error{"expected a number"};
    // Integers go to double by the compiler's exact-or-nearest conversion, not through text.
    const double d = value.get<double>();
    if (data_type == "Float") return Variant(nearest_float(d));
    return Variant(d);
  }
  if (data_type == "String") {
    if (!value.is_string()) return Error{"expected a string"};
    return Variant(opcua::String(value.get<std::string>()));
  }
  if (data_type == "DateTime") return date_time_of(value);
  if (data_type == "Guid") return guid_of(value);
  if (data_type == "ByteString") return byte_string_of(value);
  // Type names are matched exactly and with case, so "int32" lands here.
  return Error{fmt::format("type '{}' is not supported for writing", data_type)};
}

}  // namespace vellora::convert
