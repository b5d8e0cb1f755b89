// The decoding table of structure fields: readers, short tails, negative lengths, markers and what
// follows them, arrays, optional fields and nested structures.
#include "convert/structure_body.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstring>

using namespace vellora;
using namespace vellora::convert;
using Json = nlohmann::ordered_json;
using opcua::NodeId;

namespace {

std::vector<std::uint8_t> le32(std::int32_t v) {
  std::vector<std::uint8_t> b(4);
  std::memcpy(b.data(), &v, 4);
  return b;
}

std::vector<std::uint8_t> cat(std::initializer_list<std::vector<std::uint8_t>> parts) {
  std::vector<std::uint8_t> out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

FieldLayout field(std::string name, NodeId type) {
  FieldLayout f;
  f.name = std::move(name);
  f.data_type = std::move(type);
  return f;
}

StructureLayout layout(std::vector<FieldLayout> fields) {
  StructureLayout l;
  l.fields = std::move(fields);
  return l;
}

// The values alone, in order.
Json values(const std::vector<std::uint8_t>& body, const StructureLayout& l) {
  Json out = Json::array();
  for (const auto& f : decode_structure_body(body, l)) out.push_back(f["value"]);
  return out;
}

}  // namespace

TEST(StructureBody, FieldsCarryNameTypeAndValue) {
  EXPECT_EQ(
      decode_structure_body(le32(5), layout({field("n", NodeId(6)), field("m", NodeId(2, 7u))})),
      Json::parse(R"([{"name":"n","data_type":"Int32","value":5},
                            {"name":"m","data_type":"ns=2;i=7","value":null}])"));
}

TEST(StructureBody, DecodingTable) {
  struct Case {
    const char* what;
    std::vector<std::uint8_t> body;
    std::vector<NodeId> types;
    const char* values;
  };
  const std::vector<Case> cases = {
      {"scalars",
       {1, 0xFF, 0xFF, 0xFE, 0xFF, 0x34, 0x12},
       {NodeId(1), NodeId(2), NodeId(3), NodeId(4), NodeId(5)},
       "[true,-1,255,-2,4660]"},
      {"64-bit exact",
       cat({std::vector<std::uint8_t>(8, 0xFF),
            std::vector<std::uint8_t>{0, 0, 0, 0, 0, 0, 0, 0x80}}),
       {NodeId(9), NodeId(8)},
       "[18446744073709551615,-9223372036854775808]"},
      {"float widened, NaN null",
       {0xCD, 0xCC, 0xCC, 0x3D, 0, 0, 0xC0, 0x7F},
       {NodeId(10), NodeId(10)},
       "[0.10000000149011612,null]"},
      // A short tail gives null and takes nothing: the next field starts at the same place.
      {"short tail", {1, 2, 3}, {NodeId(6), NodeId(1), NodeId(3)}, "[null,true,2]"},
      {"past the end", {}, {NodeId(6), NodeId(12)}, "[null,null]"},
      {"text", cat({le32(2), {'h', 'i'}, le32(0)}), {NodeId(12), NodeId(16)}, R"(["hi",""])"},
      {"invalid UTF-8 replaced",
       cat({le32(3), {'a', 0xFF, 'b'}}),
       {NodeId(12)},
       "[\"a\xEF\xBF\xBD"
       "b\"]"},
      // A negative length is the null form and takes its 4 bytes; one past the end takes them too.
      {"null string", cat({le32(-1), {1}}), {NodeId(12), NodeId(1)}, "[null,true]"},
      {"truncated string",
       cat({le32(10), {1, 2, 3, 4, 5, 6}}),
       {NodeId(12), NodeId(3)},
       R"(["<truncated>",1])"},
      {"byte string",
       cat({le32(2), {0x0A, 0xFF}, le32(-5)}),
       {NodeId(15), NodeId(15)},
       R"(["0aff",null])"},
      {"guid",
       {0x91, 0x2B, 0x96, 0x72, 0x75, 0xFA, 0xE6, 0x4A, 0x8D, 0x28, 0xB4, 0x04, 0xDC, 0x7D, 0xAF,
        0x63},
       {NodeId(14)},
       R"(["72962b91-fa75-4ae6-8d28-b404dc7daf63"])"},
      {"date-times",
       {0, 0, 0, 0, 0, 0, 0, 0, 0x00, 0x80, 0x3E, 0xD5, 0xDE, 0xB1, 0x9D, 0x01},
       {NodeId(13), NodeId(13)},
       R"(["1601-01-01T00:00:00Z","1970-01-01T00:00:00Z"])"},
      {"status code",
       le32(static_cast<std::int32_t>(0x80340000u)),
       {NodeId(19)},
       R"(["BadNodeIdUnknown"])"},
      {"node id", {0x01, 0x02, 0x07, 0x00}, {NodeId(17)}, R"(["ns=2;i=7"])"},
      {"localized text", cat({{0x02}, le32(2), {'h', 'i'}}), {NodeId(21)}, R"(["hi"])"},
      // Markers take nothing, so nothing after them is read from a guessed place.
      {"unknown type",
       cat({le32(1), le32(2)}),
       {NodeId(1, "T"), NodeId(6)},
       R"(["<unknown type>","<not decoded>"])"},
      {"nested structure",
       cat({le32(1), le32(2)}),
       {NodeId(6), NodeId(3, 5u), NodeId(6)},
       R"([1,"<nested structure>","<not decoded>"])"},
      {"unhandled",
       cat({le32(1)}),
       {NodeId(26), NodeId(6)},
       R"(["<unhandled type i=26>","<not decoded>"])"},
      // ... but a marker at the end of the body answers null like any field there.
      {"marker past the end", le32(1), {NodeId(6), NodeId(3, 5u)}, "[1,null]"},
  };
  for (const auto& c : cases) {
    std::vector<FieldLayout> fields;
    for (std::size_t i = 0; i < c.types.size(); ++i) fields.push_back(field("f", c.types[i]));
    EXPECT_EQ(values(c.body, layout(fields)), Json::parse(c.values)) << c.what;
  }
}

TEST(StructureBody, EncodingsWorkedOutFromTheServer) {
  // An enumeration read as Int32, a subtype of Double, an array of strings, a nested structure.
  StructureLayout point = layout({field("x", NodeId(6)), field("y", NodeId(6))});
  auto e = field("mode", NodeId(1, "Mode"));
  e.encoding.kind = FieldEncoding::Kind::Builtin;
  e.encoding.builtin = 6;
  auto d = field("speed", NodeId(290));
  d.encoding.kind = FieldEncoding::Kind::Builtin;
  d.encoding.builtin = 11;
  auto tags = field("tags", NodeId(12));
  tags.value_rank = 1;
  auto origin = field("origin", NodeId(1, 9u));
  origin.encoding.kind = FieldEncoding::Kind::Structure;
  origin.encoding.nested = std::make_shared<const StructureLayout>(point);
  auto last = field("last", NodeId(3));
  std::vector<std::uint8_t> speed(8);
  const double s = 2.5;
  std::memcpy(speed.data(), &s, 8);
  auto body = cat({le32(4), speed, le32(2), le32(1), {'a'}, le32(0), le32(3), le32(-4), {9}});
  EXPECT_EQ(values(body, layout({e, d, tags, origin, last})),
            Json::parse(R"([4,2.5,["a",""],"<ns=1;i=9>",9])"));

  // Arrays: a null array, one longer than the body, one whose element runs out.
  EXPECT_EQ(values(cat({le32(-1), {7}}), layout({tags, last})), Json::parse("[null,7]"));
  EXPECT_EQ(values(cat({le32(1000), {7}}), layout({tags, last})),
            Json::parse(R"(["<truncated>","<not decoded>"])"));
  EXPECT_EQ(values(cat({le32(1), le32(9)}), layout({tags, last})),
            Json::parse(R"(["<truncated>","<not decoded>"])"));
}

TEST(StructureBody, OptionalFieldsAndUnions) {
  auto optional = layout({field("a", NodeId(6)), field("b", NodeId(6)), field("c", NodeId(3))});
  optional.kind = opcua::StructureType::StructureWithOptionalFields;
  optional.fields[1].is_optional = true;
  optional.fields[2].is_optional = true;
  EXPECT_EQ(values(cat({le32(0b10), le32(5), {7}}), optional), Json::parse("[5,null,7]"));
  EXPECT_EQ(values({1, 2}, optional), Json::parse("[null,null,null]"));  // no room for the mask

  auto choice = layout({field("a", NodeId(6)), field("b", NodeId(3))});
  choice.kind = opcua::StructureType::Union;
  EXPECT_EQ(values(cat({le32(2), {7}}), choice), Json::parse("[null,7]"));
  EXPECT_EQ(values(le32(0), choice), Json::parse("[null,null]"));
}

// The stack's own layouts of namespace-0 structures: each body the codec writes reads back field by
// field under the definition's names, enumerations as their integer, nested structures by name.
TEST(StructureBody, StackLayoutsOfNamespaceZeroStructures) {
  opcua::ServerStatusDataType status;
  status.current_time = opcua::DateTime{116444736000000000};
  status.state = opcua::ServerState::Shutdown;
  status.seconds_till_shutdown = 30;
  status.shutdown_reason = opcua::LocalizedText{opcua::String("en"), opcua::String("maintenance")};
  opcua::Argument argument;
  argument.name = opcua::String("speed");
  argument.data_type = NodeId(11);
  argument.value_rank = 1;
  argument.array_dimensions = {4};
  opcua::ThreeDVector vector;
  vector.x = 1;
  vector.y = -2;
  vector.z = 0.5;
  const struct {
    opcua::ExtensionObject value;
    const char* fields;
  } cases[] = {
      {opcua::make_extension_object(status),
       R"([{"name":"StartTime","data_type":"DateTime","value":"1601-01-01T00:00:00Z"},
           {"name":"CurrentTime","data_type":"DateTime","value":"1970-01-01T00:00:00Z"},
           {"name":"State","data_type":"i=852","value":4},
           {"name":"BuildInfo","data_type":"i=338","value":"<BuildInfo>"},
           {"name":"SecondsTillShutdown","data_type":"UInt32","value":30},
           {"name":"ShutdownReason","data_type":"LocalizedText","value":"maintenance"}])"},
      {opcua::make_extension_object(argument),
       R"([{"name":"Name","data_type":"String","value":"speed"},
           {"name":"DataType","data_type":"NodeId","value":"i=11"},
           {"name":"ValueRank","data_type":"Int32","value":1},
           {"name":"ArrayDimensions","data_type":"UInt32","value":[4]},
           {"name":"Description","data_type":"LocalizedText","value":"[null]"}])"},
      {opcua::make_extension_object(vector),
       R"([{"name":"X","data_type":"Double","value":1.0},{"name":"Y","data_type":"Double","value":-2.0},
           {"name":"Z","data_type":"Double","value":0.5}])"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value.decoded_type->name);
    std::vector<std::uint8_t> body;
    opcua::Encoder e(body);
    c.value.decoded_type->encode(e, c.value.decoded_value.get());
    ASSERT_TRUE(e.ok());
    EXPECT_EQ(decode_structure_body(body, stack_structure_layout(*c.value.decoded_type)),
              Json::parse(c.fields));
  }
}

// The work of a decode is bounded by field values, not by bytes: every field of every element,
// of nested structures and every element of an array field takes one from the budget the elements
// share. Exactly enough decodes everything; one less fails the decode, however few bytes there are.
TEST(StructureBody, DecodeBudgetBoundsTheWorkOfAllElements) {
  // A definition of many fields over empty bodies: nothing on the wire, a value per field each.
  std::vector<FieldLayout> many;
  for (int i = 0; i < 50; ++i) many.push_back(field(fmt::format("f{}", i), NodeId(6)));
  const StructureLayout wide = layout(many);

  // An array of structures that each hold 20 empty structures and a Byte: each element takes one
  // byte and 1 + 21 + 20 × 0 values (the nested empty ones have no fields).
  auto empty = std::make_shared<const StructureLayout>();
  std::vector<FieldLayout> inner_fields;
  for (int i = 0; i < 20; ++i) {
    FieldLayout f = field(fmt::format("e{}", i), NodeId(3, 1u));
    f.encoding.kind = FieldEncoding::Kind::Structure;
    f.encoding.nested = empty;
    inner_fields.push_back(std::move(f));
  }
  inner_fields.push_back(field("b", NodeId(3)));
  FieldLayout items = field("items", NodeId(3, 2u));
  items.value_rank = 1;
  items.encoding.kind = FieldEncoding::Kind::Structure;
  items.encoding.nested = std::make_shared<const StructureLayout>(layout(inner_fields));
  const StructureLayout nested = layout({items});
  std::vector<std::uint8_t> hundred_bytes = le32(100);
  hundred_bytes.resize(104, 7);

  struct Case {
    const char* what;
    const StructureLayout& layout;
    std::vector<std::uint8_t> body;
    std::size_t elements;
    std::size_t values;  // what a full decode of all elements takes
  };
  const Case cases[] = {
      {"many fields over many empty bodies", wide, {}, 40, 40 * 50},
      {"an array of nested structures", nested, hundred_bytes, 3, 3 * (1 + 100 * 22)},
  };
  for (const auto& c : cases) {
    for (std::size_t budget_of : {c.values, c.values - 1}) {
      SCOPED_TRACE(std::string(c.what) + (budget_of == c.values ? " (enough)" : " (one short)"));
      DecodeBudget budget(budget_of);
      std::size_t decoded = 0;
      for (std::size_t i = 0; i < c.elements; ++i) {
        auto fields = decode_structure_body(c.body, c.layout, budget);
        if (!fields) break;
        EXPECT_EQ(*fields, decode_structure_body(c.body, c.layout));
        ++decoded;
      }
      EXPECT_EQ(decoded, budget_of == c.values ? c.elements : c.elements - 1);
      EXPECT_EQ(budget.spent(), budget_of != c.values);
    }
  }
}
