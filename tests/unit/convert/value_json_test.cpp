/*
 * Tests convert_variant_to_json and write_variant_json against tables of Variant values, each with
 * the exact JSON text expected. scalar_cases and composite_cases rebuild the tables on every call
 * so several tests can share them. Two tests compare the JSON tree's dump with each row's text.
 * The writer test adds two rows of invalid UTF-8 and compares the streamed bytes with the tree's
 * dump instead. Helpers build nested variants, raw extension objects and a data value with every
 * member set.
 */
#include "convert/value_json.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include "opcua/structures.h"

namespace vellora::convert {
namespace {

using namespace opcua;

// One table row: name labels a failed expectation, and value is converted exactly as built.
struct Case {
  const char* name;
  Variant value;
  // The JSON text of the expected result: a dump shows the number kinds (1 versus 1.0, exact 64-bit
  // integers) and the order of object members, which a comparison of parsed values would not.
  const char* json;
};

// Wraps v in depth layers of Variant::nested. Depth 0 returns v unchanged, and -7 wrapped three
// times must still convert to plain -7.
Variant nested(Variant v, int depth) {
  for (int i = 0; i < depth; ++i) v = Variant::nested(std::move(v));
  return v;
}

// Builds an extension object that carries an encoded body rather than a decoded value; the body
// kind defaults to ByteString, and one row passes Body::Xml. The expected text is the type name in
// angle brackets followed by the byte preview. An empty or null body therefore gives two spaces
// before "(0 bytes)".
ExtensionObject raw_extension_object(
    NodeId encoding_id, ByteString body,
    ExtensionObject::Body kind = ExtensionObject::Body::ByteString) {
  ExtensionObject eo;
  eo.encoding_id = std::move(encoding_id);
  eo.body_kind = kind;
  eo.body = std::move(body);
  return eo;
}

// These fields show up as 72962b91-fa75-4ae6-8d28-b404dc7daf63: the first three as plain hex, then
// the eight bytes in order, all lowercase.
const Guid kGuid{0x72962B91, 0xFA75, 0x4AE6, {0x8D, 0x28, 0xB4, 0x04, 0xDC, 0x7D, 0xAF, 0x63}};
// NaN and both infinities must convert to JSON null, both as scalars and inside a double array.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr int64_t kTicks2026 = 134117966451200000;  // 2026-01-02T03:04:05.120 UTC

// Sets every member of a DataValue. The expected text of this value holds only source_timestamp,
// status and value, so the server timestamp and both picosecond counts must stay out of the
// output.
DataValue full_data_value() {
  DataValue dv;
  dv.value = Variant(int32_t{42});
  dv.status = StatusCode(0x40000100);  // Uncertain with the limit Low
  dv.source_timestamp = DateTime{kTicks2026};
  dv.source_picoseconds = 7;
  dv.server_timestamp = DateTime{1};
  dv.server_picoseconds = 9;
  return dv;
}

// Returns a fresh vector on every call, which WriteVariantJson joins with the composite rows. One
// worked row: "abcd" is 4 bytes, so its Base64 ends in two pad characters, "YWJjZA==".
std::vector<Case> scalar_cases() {
  return {
      {"empty", Variant(), "null"},
      {"true", Variant(true), "true"},
      {"false", Variant(false), "false"},
      // Integers of every width, at their extremes, stay exact integers.
      {"sbyte min", Variant(int8_t{-128}), "-128"},
      {"byte max", Variant(uint8_t{255}), "255"},
      {"int16 min", Variant(int16_t{-32768}), "-32768"},
      {"uint16 max", Variant(uint16_t{65535}), "65535"},
      {"int32 min", Variant(std::numeric_limits<int32_t>::min()), "-2147483648"},
      {"uint32 max", Variant(std::numeric_limits<uint32_t>::max()), "4294967295"},
      {"int64 min", Variant(std::numeric_limits<int64_t>::min()), "-9223372036854775808"},
      {"int64 max", Variant(std::numeric_limits<int64_t>::max()), "9223372036854775807"},
      {"uint64 max", Variant(std::numeric_limits<uint64_t>::max()), "18446744073709551615"},
      {"uint64 2^53+1", Variant(uint64_t{9007199254740993}), "9007199254740993"},
      // Floating point: a Float is widened to a double; non-finite values become null.
      {"float 0.1", Variant(0.1f), "0.10000000149011612"},
      {"float nan", Variant(std::numeric_limits<float>::quiet_NaN()), "null"},
      {"float -inf", Variant(-std::numeric_limits<float>::infinity()), "null"},
      {"double", Variant(1.5), "1.5"},
      {"double whole", Variant(5.0), "5.0"},
      {"double -0", Variant(-0.0), "-0.0"},
      {"double max", Variant(std::numeric_limits<double>::max()), "1.7976931348623157e+308"},
      {"double denormal", Variant(5e-324), "5e-324"},
      {"double nan", Variant(kNaN), "null"},
      {"double +inf", Variant(kInf), "null"},
      {"double -inf", Variant(-kInf), "null"},
      // Null and empty texts stay apart.
      {"string null", Variant(String::null()), R"("[null]")"},
      {"string empty", Variant(String("")), R"("")"},
      {"string", Variant(String("Grüße \"x\"")), R"("Grüße \"x\"")"},
      {"date-time null date", Variant(DateTime{0}), R"("1601-01-01T00:00:00+00:00")"},
      {"date-time", Variant(DateTime{kTicks2026}), R"("2026-01-02T03:04:05.120+00:00")"},
      {"date-time max", Variant(DateTime{std::numeric_limits<int64_t>::max()}),
       R"("9999-12-31T23:59:59+00:00")"},
      {"guid", Variant(kGuid), R"("72962b91-fa75-4ae6-8d28-b404dc7daf63")"},
      // Status codes with their flag suffixes in the fixed order.
      {"status 0", Variant(StatusCode(0)), R"("Good")"},
      {"status bad", Variant(StatusCode(0x80340000)), R"("BadNodeIdUnknown")"},
      {"status uncertain", Variant(StatusCode(0x40000000)), R"("Uncertain")"},
      {"status info bits ignored", Variant(StatusCode(0x00000480)), R"("Good, Overflow")"},
      {"status low bits only", Variant(StatusCode(0x00000001)), R"("Good, Calculated")"},
      {"status every flag", Variant(StatusCode(0x8034C39F)),
       R"("BadNodeIdUnknown, StructureChanged, SemanticsChanged, Constant, Overflow, MultiValue, ExtraData, Partial, Undefined")"},
      {"status limit high, interpolated", Variant(StatusCode(0x00000202)),
       R"("Good, High, Interpolated")"},
      {"status undefined code", Variant(StatusCode(0x7FFF0000)), R"("Invalid")"},
      {"status undefined code with flags", Variant(StatusCode(0x7FFF8101)),
       R"("Invalid, StructureChanged, Low, Calculated")"},
      // Byte strings in padded standard Base64; null and empty both give the empty text.
      {"bytes null", Variant(ByteString::null()), R"("")"},
      {"bytes empty", Variant(ByteString::empty_value()), R"("")"},
      {"bytes", Variant(ByteString(std::vector<uint8_t>{0xfb, 0xff})), R"("+/8=")"},
      {"bytes padded", Variant(ByteString::from_text("abcd")), R"("YWJjZA==")"},
      {"xml", Variant(XmlElement{String("<a>secret</a>")}), R"("<xml element>")"},
      {"qualified name ns 0", Variant(QualifiedName{0, String("Objects")}), R"("Objects")"},
      {"qualified name ns 2", Variant(QualifiedName{2, String("Speed")}), R"("2:Speed")"},
      {"qualified name null", Variant(QualifiedName{0, String::null()}), R"("[null]")"},
      {"qualified name ns 3 null", Variant(QualifiedName{3, String::null()}), R"("3:[null]")"},
      {"localized text", Variant(LocalizedText{String("de"), String("Hallo")}), R"("Hallo")"},
      {"localized text null", Variant(LocalizedText{String("en"), String::null()}), R"("[null]")"},
      {"localized text empty", Variant(LocalizedText{String::null(), String("")}), R"("")"},
      {"node id ns 0", Variant(NodeId(85u)), R"("i=85")"},
      {"node id string", Variant(NodeId(2, "Line1.Speed")), R"("ns=2;s=Line1.Speed")"},
      {"node id guid", Variant(NodeId(1, kGuid)),
       R"("ns=1;g=72962b91-fa75-4ae6-8d28-b404dc7daf63")"},
      {"node id bytes", Variant(NodeId(0, ByteString(std::vector<uint8_t>{1, 2}))), R"("b=AQI=")"},
      {"expanded node id", Variant(ExpandedNodeId{NodeId(2, "x"), String::null(), 0}),
       R"("svr=0;ns=2;s=x")"},
      {"expanded node id empty uri", Variant(ExpandedNodeId{NodeId(85u), String(""), 3}),
       R"("svr=3;i=85")"},
      {"expanded node id uri escaped",
       Variant(ExpandedNodeId{NodeId(2, 7u), String("urn:a;b%3b"), 1}),
       R"("svr=1;nsu=urn:a%3bb%253b;i=7")"},
      {"extension object without body", Variant(ExtensionObject{}), R"("<extension object>")"},
      {"extension object raw empty body",
       Variant(raw_extension_object(NodeId(2, 5001u), ByteString::empty_value())),
       R"j("<ns=2;i=5001>  (0 bytes)")j"},
      {"extension object raw null body",
       Variant(raw_extension_object(NodeId(2, 5001u), ByteString::null())),
       R"j("<ns=2;i=5001>  (0 bytes)")j"},
      {"extension object raw body of a named type",
       Variant(raw_extension_object(NodeId(3, "DT_\"Motor\""),
                                    ByteString(std::vector<uint8_t>{0x01, 0xab, 0xff}))),
       R"j("<Motor> 01 ab ff (3 bytes)")j"},
      {"extension object xml body",
       Variant(raw_extension_object(NodeId(4, 9u), ByteString::from_text("<a/>"),
                                    ExtensionObject::Body::Xml)),
       R"j("<ns=4;i=9> 3c 61 2f 3e (4 bytes)")j"},
      {"extension object decoded", Variant(make_extension_object(Range{0.0, 100.0})),
       R"("<i=884>")"},
      {"diagnostic info", Variant(DiagnosticInfo{}), R"("<diagnostic info>")"},
      {"reserved type id", Variant(UnassignedTypeValue{27, ByteString::from_text("abc")}),
       R"("YWJj")"},
  };
}

std::vector<Case> composite_cases() {
  // An Int32, a null String, a UInt64 array and a nested Boolean. Converted, the inner array stays
  // a JSON array and the nested Variant unwraps to plain true, giving
  // [1,"[null]",[18446744073709551615],true].
  std::vector<Variant> mixed;
  mixed.emplace_back(int32_t{1});
  mixed.emplace_back(String::null());
  mixed.push_back(Variant::array_of(std::vector<uint64_t>{std::numeric_limits<uint64_t>::max()}));
  mixed.push_back(Variant::nested(Variant(true)));

  // A default DataValue converts to status Good and value null, with no timestamp members.
  DataValue bare;
  // Its value is itself full_data_value. Its own status is set to 0, so the outer object shows
  // Good while the inner object keeps "Uncertain, Low".
  DataValue holds_data_value;
  holds_data_value.value = Variant(full_data_value());
  holds_data_value.status = StatusCode(0);

  return {
      // Nesting is unwrapped completely.
      {"variant in variant in variant", nested(Variant(int64_t{-7}), 3), "-7"},
      {"nested empty", nested(Variant(), 2), "null"},
      // Arrays are flat JSON arrays whatever their dimensions.
      {"empty array", Variant::array_of(std::vector<int32_t>{}), "[]"},
      {"2 x 3 matrix", Variant::array_of(std::vector<int32_t>{1, 2, 3, 4, 5, 6}, {2, 3}),
       "[1,2,3,4,5,6]"},
      {"double array with non-finite", Variant::array_of(std::vector<double>{kNaN, 2.5, -kInf}),
       "[null,2.5,null]"},
      {"string array null and empty",
       Variant::array_of(std::vector<String>{String::null(), String(""), String("a")}),
       R"(["[null]","","a"])"},
      {"array of variants", Variant::array(BuiltinType::Variant, mixed),
       R"([1,"[null]",[18446744073709551615],true])"},
      // A data value is an object with its members in ascending byte order of their names.
      {"data value bare", Variant(bare), R"({"status":"Good","value":null})"},
      {"data value full", Variant(full_data_value()),
       R"({"source_timestamp":"2026-01-02T03:04:05.120+00:00","status":"Uncertain, Low","value":42})"},
      {"data value in data value", Variant(holds_data_value),
       R"({"status":"Good","value":{"source_timestamp":"2026-01-02T03:04:05.120+00:00","status":"Uncertain, Low","value":42}})"},
      {"array of data values", Variant::array(BuiltinType::DataValue, {Variant(bare)}),
       R"([{"status":"Good","value":null}])"},
  };
}

// Compares dump() text, so 5.0 versus 5, -0.0 and the digits of the 64-bit extremes are checked,
// not just equal values.
TEST(ConvertVariantToJson, Scalars) {
  for (const Case& c : scalar_cases()) {
    EXPECT_EQ(convert_variant_to_json(c.value).dump(), c.json) << c.name;
  }
}

TEST(ConvertVariantToJson, ArraysNestingAndDataValues) {
  for (const Case& c : composite_cases()) {
    EXPECT_EQ(convert_variant_to_json(c.value).dump(), c.json) << c.name;
  }
}

// An empty optional converts to JSON null. An optional that holds a value converts like the value
// itself, here the Byte 3.
TEST(ConvertVariantToJson, AbsentValueIsNull) {
  EXPECT_TRUE(convert_variant_to_json(std::optional<Variant>()).is_null());
  EXPECT_EQ(convert_variant_to_json(std::optional<Variant>(Variant(uint8_t{3}))), 3);
}

// The page reads the JSON text; the 64-bit extremes must come back as integers of the right kind.
TEST(ConvertVariantToJson, IntegersKeepTheirKind) {
  // UInt64 max fits no signed 64-bit integer, so it must be held as unsigned. Int64 min must stay
  // a signed integer rather than become a double.
  const Json u = convert_variant_to_json(Variant(std::numeric_limits<uint64_t>::max()));
  ASSERT_TRUE(u.is_number_unsigned());
  EXPECT_EQ(u.get<uint64_t>(), std::numeric_limits<uint64_t>::max());
  const Json s = convert_variant_to_json(Variant(std::numeric_limits<int64_t>::min()));
  ASSERT_TRUE(s.is_number_integer());
  EXPECT_EQ(s.get<int64_t>(), std::numeric_limits<int64_t>::min());
  // The JSON number kind follows the signedness of the type: an SByte gives a signed integer and a
  // Byte an unsigned one, even for values both could hold.
  EXPECT_TRUE(convert_variant_to_json(Variant(int8_t{-1})).is_number_integer());
  EXPECT_TRUE(convert_variant_to_json(Variant(uint8_t{1})).is_number_unsigned());
}

// The text written element by element is the tree's dump, byte for byte, for every form of value.
TEST(WriteVariantJson, EqualsTheTreesText) {
  // Joins both tables and adds two rows whose strings are not valid UTF-8: a lone 0xff byte and a
  // sequence cut short. Their json field stays empty because this test compares with the tree's
  // dump, not with the row's text.
  std::vector<Case> cases = scalar_cases();
  for (Case& c : composite_cases()) cases.push_back(std::move(c));
  cases.push_back({"invalid UTF-8",
                   Variant(String("ok \xff\xfe"
                                  " cut \xe2\x82")),
                   ""});
  cases.push_back(
      {"array of invalid UTF-8",
       Variant::array(BuiltinType::String, {Variant(String("\xc3")), Variant(String("\x01"))}),
       ""});
  for (const Case& c : cases) {
    // Each case gets a fresh writer, and take() hands back the bytes written into it.
    json::Writer out;
    write_variant_json(out, c.value);
    const auto bytes = out.take();
    EXPECT_EQ(std::string(bytes.begin(), bytes.end()),
              convert_variant_to_json(c.value).dump(-1, ' ', false, Json::error_handler_t::replace))
        << c.name;
  }
  // An absent value must write the bare literal null, matching what AbsentValueIsNull expects of
  // the tree.
  json::Writer absent;
  write_variant_json(absent, std::optional<Variant>());
  const auto bytes = absent.take();
  EXPECT_EQ(std::string(bytes.begin(), bytes.end()), "null");
}

}  // namespace
}  // namespace vellora::convert
