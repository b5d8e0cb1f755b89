// The page's JSON into variants for writing: the fifteen types, their messages, byte texts and
// RFC 3339 date-times.
#include "convert/write_value.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "convert/date_time.h"
#include "convert/value_json.h"
#include "opcua/binary.h"

using namespace vellora;
using namespace vellora::convert;
using Json = nlohmann::ordered_json;

namespace {

// The written variant as the page would read it back, or "ERR: " and the message.
Json written(std::string_view type, const char* json) {
  // The JSON text is parsed and converted for the named type; a failure carries only its message,
  // so errors and values can share one expected column.
  auto v = convert_json_to_variant(type, Json::parse(json));
  if (!v) return Json("ERR: " + v.error());
  // Pairing the built-in type id with the read-back form checks both which type was chosen and
  // what it holds; Byte 255, for example, gives [3, 255].
  return Json::array({v->type_id(), convert_variant_to_json(*v)});
}

}  // namespace

// The ids shown run from 1 for Boolean to 15 for ByteString. The read-back shows each rounding:
// 16777217 (2^24 + 1) becomes 16777216 as a Float, 9007199254740993 (2^53 + 1) becomes 2^53 as a
// Double, and 1e300 overflows Float to an infinity that reads back as JSON null.
TEST(WriteValue, ConversionTable) {
  // Up to 32 bits, a whole number past the range is named as out of range, while 1.0, 1e2 and
  // strings are not integers at all. For Int64 and UInt64, the rows outside the type, -1 for
  // UInt64 included, get the not-an-integer text.
  struct Case {
    const char* type;
    const char* value;
    // ByteStrings read back as Base64: "0x0A 0B" is the bytes 0A 0B, "AAAA" is the hex bytes AA
    // AA, and only text that is not hex, like "AAA=", is taken as Base64. A run of 0x or 0X
    // prefixes is skipped.
    Json expected;  // [built-in type id, value as read back] or "ERR: message"
  };
  // Offsets are moved into UTC: +02:00 takes two hours off and -00:30 adds half an hour. A
  // lower-case t and z and a space separator are accepted, and the fraction is kept to 100 ns, so
  // .123456789 reads back as .123456700. Text with no offset ends prematurely, and GUIDs read back
  // in lower case.
  const Case cases[] = {
      {"Boolean", "true", Json::array({1, true})},
      {"Boolean", R"("true")", "ERR: expected a boolean (true or false)"},
      {"Boolean", "1", "ERR: expected a boolean (true or false)"},
      {"SByte", "-128", Json::array({2, -128})},
      {"SByte", "128", "ERR: value 128 is out of range for SByte"},
      {"Byte", "-1", "ERR: value -1 is out of range for Byte"},
      {"Byte", "255", Json::array({3, 255})},
      {"Int16", "1.5", "ERR: expected an integer for Int16"},
      {"Int16", "1e2", "ERR: expected an integer for Int16"},
      {"Int16", "1.0", "ERR: expected an integer for Int16"},
      {"UInt16", R"("5")", "ERR: expected an integer for UInt16"},
      {"UInt16", "65536", "ERR: value 65536 is out of range for UInt16"},
      {"Int32", "3000000000", "ERR: value 3000000000 is out of range for Int32"},
      {"UInt32", "4294967295", Json::array({7, 4294967295u})},
      {"Int64", "-9223372036854775808", Json::array({8, Json::parse("-9223372036854775808")})},
      {"Int64", "9223372036854775807", Json::array({8, Json::parse("9223372036854775807")})},
      // Beyond the signed range is no integer for Int64, and never rounded through a double.
      {"Int64", "9223372036854775808", "ERR: expected an integer for Int64"},
      {"UInt64", "18446744073709551615", Json::array({9, Json::parse("18446744073709551615")})},
      {"UInt64", "18446744073709551616", "ERR: expected an integer for UInt64"},
      {"UInt64", "-1", "ERR: expected an integer for UInt64"},
      {"UInt64", "2.0", "ERR: expected an integer for UInt64"},
      {"Float", "16777217", Json::array({10, 16777216.0})},
      {"Float", "0.1", Json::array({10, 0.10000000149011612})},
      {"Float", "1e300", Json::array({10, nullptr})},  // an infinity
      {"Float", "null", "ERR: expected a number"},
      {"Double", "9007199254740993", Json::array({11, 9007199254740992.0})},
      {"Double", R"("1")", "ERR: expected a number"},
      {"String", R"("")", Json::array({12, ""})},
      {"String", "1", "ERR: expected a string"},
      {"DateTime", R"("2026-01-02T03:04:05+02:00")",
       Json::array({13, "2026-01-02T01:04:05+00:00"})},
      {"DateTime", R"("2026-01-02t03:04:05.123456789z")",
       Json::array({13, "2026-01-02T03:04:05.123456700+00:00"})},
      {"DateTime", R"("2026-01-02 03:04:05-00:30")",
       Json::array({13, "2026-01-02T03:34:05+00:00"})},
      {"DateTime", R"("2026-01-02T03:04:05")",
       "ERR: invalid date/time '2026-01-02T03:04:05': premature end of input"},
      {"DateTime", R"("2026-02-30T00:00:00Z")",
       "ERR: invalid date/time '2026-02-30T00:00:00Z': input is out of range"},
      {"DateTime", "0", "ERR: expected a date/time string (RFC 3339, e.g. 2026-01-02T03:04:05Z)"},
      {"Guid", R"("72962B91-FA75-4AE6-8D28-B404DC7DAF63")",
       Json::array({14, "72962b91-fa75-4ae6-8d28-b404dc7daf63"})},
      {"Guid", R"("72962b91")", "ERR: invalid GUID '72962b91': expected 36 characters"},
      {"Guid", "1", "ERR: expected a GUID string"},
      {"ByteString", R"("0x0A 0B")", Json::array({15, "Cgs="})},
      {"ByteString", R"("")", Json::array({15, ""})},
      {"ByteString", R"("AAAA")", Json::array({15, "qqo="})},  // hexadecimal wins
      {"ByteString", R"("AAA=")", Json::array({15, "AAA="})},  // then Base64
      {"ByteString", R"("0x0x0X0A")", Json::array({15, "Cg=="})},
      {"ByteString", R"("A")", "ERR: 'A' is neither valid hex nor base64"},
      {"ByteString", "[]", "ERR: array values are not supported for writing"},
      {"ByteString", "{}", "ERR: expected a hex or base64 string"},
      {"boolean", "true", "ERR: type 'boolean' is not supported for writing"},
      {"XmlElement", R"("<a/>")", "ERR: type 'XmlElement' is not supported for writing"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(written(c.type, c.value), c.expected) << c.type << " " << c.value;
}

// 64-bit integers beyond a double's 53 bits reach the wire exact: the encoded Variant is the type
// byte and the eight little-endian bytes of the number as written.
TEST(WriteValue, SixtyFourBitIntegersAreEncodedExactly) {
  // Each row gives the expected type byte and the number's 64 bits as unsigned, so the negative
  // Int64 rows hold their two's-complement pattern.
  struct Case {
    const char* type;
    const char* value;
    uint8_t type_id;
    uint64_t bits;
  };
  // 9007199254740993 is 2^53 + 1, which a double would round to 2^53, so its lowest byte 01 shows
  // the number never passed through a double; the other rows are the ends of each range.
  const Case cases[] = {
      {"Int64", "9007199254740993", 8, 9007199254740993u},
      {"Int64", "-9007199254740993", 8, static_cast<uint64_t>(int64_t{-9007199254740993})},
      {"Int64", "9223372036854775807", 8, uint64_t{INT64_MAX}},
      {"Int64", "-9223372036854775808", 8, static_cast<uint64_t>(INT64_MIN)},
      {"UInt64", "9007199254740993", 9, 9007199254740993u},
      {"UInt64", "18446744073709551615", 9, UINT64_MAX},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.type) + " " + c.value);
    auto v = convert_json_to_variant(c.type, Json::parse(c.value));
    ASSERT_TRUE(v) << v.error();
    auto wire = opcua::encode_value(*v);
    ASSERT_TRUE(wire.ok()) << wire.error().text();
    std::vector<uint8_t> expected{c.type_id};
    expected.resize(9);
    std::memcpy(expected.data() + 1, &c.bits, 8);
    EXPECT_EQ(*wire, expected);
  }
}

TEST(WriteValue, ByteTextsWithUnicodeBlanks) {
  // U+00A0 and U+3000 count as blanks anywhere, like tab and line feed.
  auto bytes = parse_byte_text(
      "\xC2\xA0"
      "0a\t0b\n"
      "\xE3\x80\x80"
      "ff");
  ASSERT_TRUE(bytes);
  EXPECT_EQ(*bytes, (std::vector<std::uint8_t>{0x0a, 0x0b, 0xff}));
  // Three hex digits leave half a byte over, and three characters are no whole Base64 group, so
  // this text is refused.
  EXPECT_FALSE(parse_byte_text("0a0"));
  EXPECT_FALSE(parse_byte_text("AAA"));  // Base64 needs its padding
}

TEST(WriteValue, FloatRoundingAtTheEdgeOfItsRange) {
  // Below the halfway point to 2^128 rounds down to the largest Float; the halfway point rounds to
  // even, which is infinity.
  EXPECT_EQ(nearest_float(3.4028235677973362e38), 3.4028234663852886e38f);
  EXPECT_TRUE(std::isinf(nearest_float(3.4028235677973366e38)));
  EXPECT_TRUE(std::isinf(nearest_float(-1e39)));
}

// DateTime ticks count 100 ns from 1601-01-01 UTC. Times from 9999-12-31T23:59:59 on are written
// as the largest int64, and times before 1601 are written as 0.
TEST(WriteValue, DateTimesOutsideTheWireRangeAreWrittenAsItsEnds) {
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  // 23:59:58.9999999 is the last tick below 2650467743990000000, which the text test below shows
  // to be 23:59:59, so it is kept exact; the +00:01 row lies a minute before 1601 in UTC.
  const struct {
    const char* text;
    int64_t ticks;
  } cases[] = {
      {"9999-12-31T23:59:59Z", kMax},
      {"9999-12-31T23:59:59.5Z", kMax},
      {"9999-12-31T23:59:59-05:00", kMax},  // 10000-01-01 in UTC
      {"9999-12-31T23:59:58.9999999Z", 2650467743989999999},
      {"1601-01-01T00:00:00.0000001Z", 1},
      {"1601-01-01T00:00:00Z", 0},
      {"1601-01-01T00:00:00+00:01", 0},
      {"0001-01-01T00:00:00Z", 0},
  };
  for (const auto& c : cases) {
    auto v = convert_json_to_variant("DateTime", Json(c.text));
    ASSERT_TRUE(v) << c.text << ": " << v.error();
    const auto* written = v->get_if<opcua::DateTime>();
    ASSERT_NE(written, nullptr) << c.text;
    EXPECT_EQ(written->ticks, c.ticks) << c.text;
  }
}

// 116444736000000000 ticks is 11644473600 s, the Unix epoch; 116444736019999999 is 1.9999999 s
// later and is cut to one second.
TEST(DateTimeText, SecondsWithZ) {
  EXPECT_EQ(format_date_time_seconds_z(0), "1601-01-01T00:00:00Z");
  EXPECT_EQ(format_date_time_seconds_z(116444736000000000), "1970-01-01T00:00:00Z");
  EXPECT_EQ(format_date_time_seconds_z(116444736019999999), "1970-01-01T00:00:01Z");
  // The division truncates towards zero: -1.5 s is written as one second before the epoch of 1601.
  EXPECT_EQ(format_date_time_seconds_z(-15'000'000), "1600-12-31T23:59:59Z");
  // From 2650467743990000000 on, the largest int64 included, the text is 23:59:59, the same second
  // that the written DateTime is clamped to.
  EXPECT_EQ(format_date_time_seconds_z(2650467743989999999), "9999-12-31T23:59:58Z");
  EXPECT_EQ(format_date_time_seconds_z(2650467743990000000), "9999-12-31T23:59:59Z");
  EXPECT_EQ(format_date_time_seconds_z(std::numeric_limits<int64_t>::max()),
            "9999-12-31T23:59:59Z");
}
