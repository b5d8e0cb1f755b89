/*
 * Exercises the OPC UA binary codec. Values are encoded with encode_value or an Encoder and
 * decoded with decode_value, decode_response or a Decoder. The tests check round trips, exact wire
 * bytes, refusal of malformed or oversized input, and limits on nesting depth and decoded memory.
 * DecodeLimits caps each message on its own, while an AnswerBudget is shared across the messages
 * of one command and is charged only by messages that decode. Helpers build edge-case values and
 * raw byte buffers, such as arrays whose counts outrun the bytes after them.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "opcua/binary.h"
#include "opcua/structures.h"

namespace vellora::opcua {
namespace {

using Bytes = std::vector<uint8_t>;

// Records an encoding failure in the test instead of aborting. It returns empty bytes so that the
// caller's comparison fails visibly too.
template <class T>
Bytes encoded(const T& v) {
  auto r = encode_value(v);
  EXPECT_TRUE(r.ok()) << (r.ok() ? "" : r.error().text());
  return r.ok() ? *r : Bytes{};
}

// Encodes, decodes and encodes again: the decoder must consume everything and the second
// encoding must equal the first. Values without NaN must also compare equal.
template <class T>
T round_trip(const T& v, bool comparable = true) {
  Bytes first = encoded(v);
  Decoder d(first);
  T back{};
  // Decodes into a default-constructed T. Checking position() against the encoded size afterwards
  // proves that no bytes were left unread.
  decode(d, back);
  EXPECT_TRUE(d.ok()) << d.error().text();
  EXPECT_EQ(d.position(), first.size());
  // Re-encoding compares bytes rather than values. This still holds for NaN, where == on the
  // values would fail.
  EXPECT_EQ(encoded(back), first);
  if (comparable) {
    EXPECT_EQ(back, v);
  }
  return back;
}

// Six elements with dimensions 2 and 3, whose product matches the element count. It is reused
// below as an element of a Variant array, so a matrix sits inside another array.
Variant matrix_2x3() { return Variant::array_of(std::vector<int32_t>{1, 2, 3, 4, 5, 6}, {2, 3}); }

// Sets every optional field with one nested DiagnosticInfo. The inner one has an empty
// additional_info and the outer one a null one, so the round trip must keep null and empty apart
// at two levels.
DiagnosticInfo deep_diagnostics() {
  DiagnosticInfo inner;
  inner.symbolic_id = -1;
  inner.additional_info = String("");
  DiagnosticInfo outer;
  outer.namespace_uri = 3;
  outer.locale = 4;
  outer.localized_text = 5;
  outer.additional_info = String();
  outer.inner_status_code = status::BadTimeout;
  outer.inner_diagnostic_info = inner;
  return outer;
}

TEST(Codec, VariantRoundTripsEdgeValues) {
  // A DataValue with all optional parts set. Its timestamps sit at zero and at the int64 maximum,
  // and its picoseconds at 9999 and 0.
  DataValue full;
  full.value = Variant(int16_t{-7});
  full.status = StatusCode(0x80340480);
  full.source_timestamp = DateTime{0};
  full.source_picoseconds = 9999;
  full.server_timestamp = DateTime{std::numeric_limits<int64_t>::max()};
  full.server_picoseconds = 0;

  // The NodeId cases sit either side of 255 and 65535 in namespace and numeric id, where the wire
  // forms labelled two-byte, four-byte and numeric in the wire-forms test take over. Other cases
  // cover null versus empty String and ByteString, a Variant nested twice, an empty array with
  // dimensions 0 by 3, and arrays whose elements are Variants or DataValues.
  std::vector<Variant> cases = {
      Variant(),
      Variant(true),
      Variant(false),
      Variant(std::numeric_limits<int8_t>::min()),
      Variant(std::numeric_limits<uint8_t>::max()),
      Variant(std::numeric_limits<int16_t>::min()),
      Variant(std::numeric_limits<uint16_t>::max()),
      Variant(std::numeric_limits<int32_t>::min()),
      Variant(std::numeric_limits<uint32_t>::max()),
      Variant(std::numeric_limits<int64_t>::min()),
      Variant(std::numeric_limits<uint64_t>::max()),
      Variant(-0.0f),
      Variant(std::numeric_limits<double>::infinity()),
      Variant(std::numeric_limits<double>::denorm_min()),
      Variant(String()),
      Variant(String("")),
      Variant(String("grüße \0 inside")),
      Variant(DateTime{std::numeric_limits<int64_t>::min()}),
      Variant(Guid{1, 2, 3, {4, 5, 6, 7, 8, 9, 10, 11}}),
      Variant(ByteString()),
      Variant(ByteString::empty_value()),
      Variant(ByteString(Bytes{0, 255, 1})),
      Variant(XmlElement{String("<a/>")}),
      Variant(NodeId(0, 255u)),
      Variant(NodeId(0, 256u)),
      Variant(NodeId(255, 65535u)),
      Variant(NodeId(256, 1u)),
      Variant(NodeId(1, 65536u)),
      Variant(NodeId(2, String())),
      Variant(NodeId(2, "s")),
      Variant(NodeId(2, Guid{9, 8, 7, {}})),
      Variant(NodeId(2, ByteString())),
      Variant(ExpandedNodeId{NodeId(0, 1u), String("urn:x"), 7}),
      Variant(ExpandedNodeId{NodeId(3, "a"), String(), 0}),
      Variant(StatusCode(0xFFFFFFFF)),
      Variant(QualifiedName{0, String()}),
      Variant(QualifiedName{65535, String("")}),
      Variant(LocalizedText{String(), String()}),
      Variant(LocalizedText{String(""), String()}),
      Variant(LocalizedText{String(), String("")}),
      Variant(LocalizedText{String("de"), String("Wert")}),
      Variant(full),
      Variant(DataValue{}),
      Variant(deep_diagnostics()),
      Variant(DiagnosticInfo{}),
      Variant::nested(Variant::nested(Variant(int32_t{42}))),
      matrix_2x3(),
      Variant::array_of(std::vector<int32_t>{}, {0, 3}),
      Variant::array_of(std::vector<bool>{true, false, true}),
      Variant::array_of(std::vector<String>{String(), String(""), String("x")}),
      Variant::array(BuiltinType::Variant, {Variant(), Variant(1.5), matrix_2x3()}),
      Variant::array(BuiltinType::DataValue, {Variant(full), Variant(DataValue{})}),
      Variant::array(BuiltinType::Double, {}),
  };
  for (size_t i = 0; i < cases.size(); ++i) {
    // The index appears in any failure so that the failing entry can be found in the list.
    SCOPED_TRACE(i);
    round_trip(cases[i]);
  }
}

TEST(Codec, NaNSurvivesBitForBit) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  // NaN never compares equal, so the value comparison is turned off. round_trip still requires the
  // second encoding to equal the first byte for byte.
  Variant back = round_trip(Variant(nan), false);
  ASSERT_NE(back.get_if<double>(), nullptr);
  EXPECT_TRUE(std::isnan(*back.get_if<double>()));
  // A float signaling NaN goes through the same path and must come back as a float that is still
  // NaN.
  Variant f = round_trip(Variant(std::numeric_limits<float>::signaling_NaN()), false);
  EXPECT_TRUE(std::isnan(*f.get_if<float>()));
}

TEST(Codec, WireFormsAreTheStandards) {
  struct Case {
    Bytes bytes;
    Variant value;
  };
  const Case cases[] = {
      {{0x00}, Variant()},
      {{0x0C, 0xFF, 0xFF, 0xFF, 0xFF}, Variant(String())},
      {{0x0C, 0x00, 0x00, 0x00, 0x00}, Variant(String(""))},
      {{0x11, 0x00, 0x55}, Variant(NodeId(85))},                                     // two-byte
      {{0x11, 0x01, 0x02, 0x34, 0x12}, Variant(NodeId(2, 0x1234u))},                 // four-byte
      {{0x11, 0x02, 0x00, 0x01, 0x01, 0x00, 0x00, 0x00}, Variant(NodeId(256, 1u))},  // numeric
      {{0x11, 0x03, 0x02, 0x00, 0x01, 0x00, 0x00, 0x00, 'a'}, Variant(NodeId(2, "a"))},
      {{0x15, 0x02, 0x00, 0x00, 0x00, 0x00}, Variant(LocalizedText{String(), String("")})},
      {{0x86, 0x02, 0x00, 0x00, 0x00, 0x01, 0x00, 0x00, 0x00, 0x02, 0x00, 0x00, 0x00},
       Variant::array_of(std::vector<int32_t>{1, 2})},
      {{0x17, 0x06, 0x00, 0x00, 0x00, 0x80, 0, 0, 0, 0, 0, 0, 0, 0},
       Variant(DataValue{std::nullopt, StatusCode(0x80000000), DateTime{0}})},
  };
  // Each case is checked both ways: the value must encode to exactly these bytes, and these bytes
  // must decode to a value equal to it.
  for (const auto& c : cases) {
    EXPECT_EQ(encoded(c.value), c.bytes);
    auto back = decode_value<Variant>(c.bytes);
    ASSERT_TRUE(back.ok());
    EXPECT_EQ(*back, c.value);
  }
}

TEST(Codec, DecoderWorksAtAnyOffsetAndReportsConsumedBytes) {
  Bytes buf = {0xAA, 0xBB};
  Bytes v = encoded(Variant(String("abc")));
  buf.insert(buf.end(), v.begin(), v.end());
  buf.push_back(0xCC);
  // The encoded Variant starts two bytes into buf and is followed by one extra byte. The subspan
  // hides the prefix, so position() counts from the span's start and equals v.size(), while the
  // trailing byte is left in remaining().
  Decoder d(std::span<const uint8_t>(buf).subspan(2));
  Variant out;
  decode(d, out);
  ASSERT_TRUE(d.ok());
  EXPECT_EQ(d.position(), v.size());
  EXPECT_EQ(d.remaining(), 1u);
  EXPECT_EQ(out, Variant(String("abc")));
}

TEST(Codec, UnknownExtensionObjectKeptByteExact) {
  Bytes body = {1, 2, 3, 0xFF, 0};
  ExtensionObject eo;
  // An encoding id in namespace 3 that the codec has no structure for. The body must come back
  // undecoded, with its bytes untouched, including the zero and 0xFF ones.
  eo.encoding_id = NodeId(3, "vendor.Type");
  eo.body_kind = ExtensionObject::Body::ByteString;
  eo.body = ByteString(body);
  Bytes wire = encoded(Variant(eo));
  auto back = decode_value<Variant>(wire);
  ASSERT_TRUE(back.ok());
  const ExtensionObject* got = back->get_if<ExtensionObject>();
  ASSERT_NE(got, nullptr);
  EXPECT_FALSE(got->is_decoded());
  EXPECT_EQ(got->encoding_id, eo.encoding_id);
  EXPECT_EQ(got->body.bytes(), body);
  // Encoding the decoded value again must give the original wire unchanged.
  EXPECT_EQ(encoded(*back), wire);

  // An XML body and a missing body pass through as well.
  ExtensionObject xml{NodeId(4, 1u), ExtensionObject::Body::Xml, ByteString::from_text("<x/>")};
  // An XML body and an object with only an encoding id and no body must both survive the round
  // trip.
  round_trip(Variant(xml));
  round_trip(Variant(ExtensionObject{NodeId(4, 2u)}));
}

TEST(Codec, KnownExtensionObjectIsDecodedAndKeepsItsBody) {
  ReadValueId item;
  item.node_id = NodeId(2, "Speed");
  item.attribute_id = attribute_ids::Value;
  item.index_range = String("1:2");
  // make_extension_object fills in the encoding id and the decoded content from a known structure,
  // so the object is decoded before any wire is involved.
  ExtensionObject made = make_extension_object(item);
  ASSERT_TRUE(made.is_decoded());
  Bytes wire = encoded(made);

  auto back = decode_value<ExtensionObject>(wire);
  ASSERT_TRUE(back.ok());
  ASSERT_TRUE(back->is_decoded());
  // data_type_id() names the structure type, while encoding_id names its binary encoding; the two
  // differ.
  EXPECT_EQ(back->data_type_id(), NodeId(ids::ReadValueId));
  EXPECT_EQ(back->encoding_id, NodeId(ids::ReadValueId_Encoding_DefaultBinary));
  ASSERT_NE(back->get<ReadValueId>(), nullptr);
  EXPECT_EQ(*back->get<ReadValueId>(), item);
  // Asking for a different structure type gives null rather than reinterpreting the body.
  EXPECT_EQ(back->get<WriteValue>(), nullptr);
  // Even once decoded, the object keeps its raw body, equal to the structure's own encoding. That
  // is why encoding it again reproduces the wire.
  EXPECT_EQ(back->body.bytes(), encoded(item));
  EXPECT_EQ(encoded(*back), wire);

  // A body that does not decode as its type stays raw instead of failing the message.
  ExtensionObject broken{NodeId(ids::ReadValueId_Encoding_DefaultBinary),
                         ExtensionObject::Body::ByteString, ByteString(Bytes{1})};
  // A one-byte body cannot be decoded as a ReadValueId. Decoding keeps it raw, and the decode as a
  // whole still succeeds.
  auto raw = decode_value<ExtensionObject>(encoded(broken));
  ASSERT_TRUE(raw.ok());
  EXPECT_FALSE(raw->is_decoded());
  EXPECT_EQ(raw->body.bytes(), Bytes{1});
}

TEST(Codec, ServiceMessagesByEncodingId) {
  ReadResponse response;
  response.response_header.request_handle = 7;
  response.results.push_back(DataValue{Variant(3.5)});
  response.results.push_back(DataValue{std::nullopt, status::BadNodeIdUnknown});
  std::vector<uint8_t> wire;
  Encoder e(wire);
  // encode_message writes the response together with its encoding id. decode_message uses that id
  // to pick the type without being told.
  encode_message(e, response);
  ASSERT_TRUE(e.ok());

  auto read = decode_response<ReadResponse>(wire);
  ASSERT_TRUE(read.ok()) << read.error().text();
  EXPECT_EQ(*read, response);

  auto any = decode_message(wire);
  ASSERT_TRUE(any.ok());
  ASSERT_NE(any->get<ReadResponse>(), nullptr);
  EXPECT_EQ(*any->get<ReadResponse>(), response);

  // Asking for another response type is refused with BadUnknownResponse instead of misreading the
  // bytes.
  auto wrong = decode_response<BrowseResponse>(wire);
  ASSERT_FALSE(wrong.ok());
  EXPECT_EQ(wrong.error().status, status::BadUnknownResponse);

  ServiceFault fault;
  fault.response_header.service_result = status::BadSessionIdInvalid;
  wire.clear();
  Encoder fe(wire);
  encode_message(fe, fault);
  // A ServiceFault read as a ReadResponse fails with the fault's own service result as the error
  // status. The caller sees the server's reason, not a type mismatch.
  auto faulted = decode_response<ReadResponse>(wire);
  ASSERT_FALSE(faulted.ok());
  EXPECT_EQ(faulted.error().status, status::BadSessionIdInvalid);
}

TEST(Codec, EveryGeneratedStructureRoundTripsDefaultValues) {
  // structure_codecs() gives one codec per structure, each with decode, encode and equal working
  // on type-erased values.
  for (const StructureCodec& type : structure_codecs()) {
    SCOPED_TRACE(std::string(type.name));
    Bytes wire;
    Encoder e(wire);
    // Decoding an all-zero body gives the default value of every structure.
    Bytes zeros(4096, 0);
    Decoder d(zeros);
    auto value = type.decode(d);
    ASSERT_NE(value, nullptr);
    type.encode(e, value.get());
    ASSERT_TRUE(e.ok());
    Decoder again(wire);
    auto back = type.decode(again);
    ASSERT_NE(back, nullptr);
    // The re-encoded bytes must be consumed exactly, a stricter check than on the zero buffer,
    // where trailing zeros stay unread.
    EXPECT_EQ(again.position(), wire.size());
    EXPECT_TRUE(type.equal(value.get(), back.get()));
  }
}

// One malformed input: a label for failure messages, the bytes, and the status the decoder must
// end with.
struct Refusal {
  const char* what;
  Bytes bytes;
  uint32_t status;
};

TEST(Codec, DecoderRefusesMalformedAndOversizedInput) {
  const uint32_t bad = status::BadDecodingError.value;
  const uint32_t limit = status::BadEncodingLimitsExceeded.value;
  // The limits are lowered to 1000 in the loop. A length prefix above them is refused as
  // BadEncodingLimitsExceeded, while a length within them that runs past the data is
  // BadDecodingError.
  const Refusal cases[] = {
      {"empty input", {}, bad},
      {"truncated Int32", {0x06, 0x01, 0x02}, bad},
      {"string longer than the data", {0x0C, 0x05, 0x00, 0x00, 0x00, 'a'}, bad},
      {"string length below -1", {0x0C, 0xFE, 0xFF, 0xFF, 0xFF}, bad},
      {"string over the limit", {0x0C, 0x00, 0x00, 0x00, 0x40}, limit},
      {"array over the limit", {0x86, 0x00, 0x00, 0x00, 0x40}, limit},
      {"array longer than the data", {0x86, 0x10, 0x00, 0x00, 0x00, 1, 0, 0, 0}, bad},
      {"negative array length", {0x86, 0xF0, 0xFF, 0xFF, 0xFF}, bad},
      {"unknown built-in type", {0x20}, bad},
      {"dimensions without array", {0x46, 0, 0, 0, 0}, bad},
      {"null with array flag", {0x80, 0, 0, 0, 0}, bad},
      {"dimensions that do not match",
       {0xC6, 0x02, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0, 0x02, 0, 0, 0, 3, 0, 0, 0, 1, 0, 0, 0},
       bad},
      {"unknown NodeId form", {0x11, 0x06, 0x00}, bad},
      {"NodeId with expanded flags", {0x11, 0x80, 0x00}, bad},
      {"unknown ExtensionObject body", {0x16, 0x00, 0x00, 0x03}, bad},
  };
  for (const auto& c : cases) {
    DecodeLimits limits;
    limits.max_string_length = 1000;
    limits.max_array_length = 1000;
    Decoder d(c.bytes, limits);
    Variant v;
    decode(d, v);
    EXPECT_FALSE(d.ok()) << c.what;
    EXPECT_EQ(d.status().value, c.status) << c.what;
    // Every refusal must carry a message as well as a status.
    EXPECT_FALSE(d.error().message.empty()) << c.what;
  }
}

TEST(Codec, EveryTruncationOfAMessageIsRefused) {
  BrowseResponse response;
  BrowseResult result;
  result.continuation_point = ByteString::empty_value();
  ReferenceDescription ref;
  ref.node_id = ExpandedNodeId{NodeId(2, "Motor"), String("urn:a"), 1};
  ref.browse_name = QualifiedName{2, String("Motor")};
  ref.display_name = LocalizedText{String("en"), String("Motor")};
  result.references = {ref, ref};
  response.results = {result};
  response.diagnostic_infos = {deep_diagnostics()};
  Bytes wire = encoded(response);
  // Every prefix length from zero up to one short of the full message is tried. Each must fail
  // with BadDecodingError, never succeed and never report a limit.
  for (size_t n = 0; n < wire.size(); ++n) {
    Decoder d(std::span<const uint8_t>(wire.data(), n));
    BrowseResponse out;
    decode(d, out);
    EXPECT_FALSE(d.ok()) << n;
    EXPECT_EQ(d.status(), status::BadDecodingError) << n;
  }
  // An empty continuation point, as opposed to a null one, must still be empty after the round
  // trip.
  EXPECT_EQ(round_trip(response).results[0].continuation_point, ByteString::empty_value());
}

// levels wrapper bytes followed by one terminating byte. For example, nested_variants(10) is 11
// bytes.
Bytes nested_variants(int levels) {
  Bytes b(static_cast<size_t>(levels), 0x18);  // each a Variant holding a Variant
  b.push_back(0x00);
  return b;
}

TEST(Codec, NestingDepthIsBounded) {
  DecodeLimits limits;
  limits.max_depth = 10;
  // With max_depth 10, ten wrappers decode and eleven are refused with BadEncodingLimitsExceeded.
  // The boundary is therefore exactly at the limit.
  EXPECT_TRUE(decode_value<Variant>(nested_variants(10), limits).ok());
  auto deep = decode_value<Variant>(nested_variants(11), limits);
  ASSERT_FALSE(deep.ok());
  EXPECT_EQ(deep.error().status, status::BadEncodingLimitsExceeded);
  // The default supports the standard's 100 levels and stops a hostile depth without overflow.
  EXPECT_TRUE(decode_value<Variant>(nested_variants(100)).ok());
  EXPECT_FALSE(decode_value<Variant>(nested_variants(100000)).ok());

  // DataValue -> Variant -> DataValue ... counts both; so do DiagnosticInfo chains.
  Bytes dv;
  // Six pairs give twelve alternating levels. This passes a limit of 10 only if both kinds of
  // level are counted.
  for (int i = 0; i < 6; ++i) {
    dv.push_back(0x01);
    dv.push_back(0x17);
  }
  dv.push_back(0x00);
  EXPECT_FALSE(decode_value<DataValue>(dv, limits).ok());
  Bytes diag(10, 0x40);  // 11 levels
  diag.push_back(0x00);
  EXPECT_FALSE(decode_value<DiagnosticInfo>(diag, limits).ok());
  // Removing one wrapper byte leaves ten levels, which is within the limit.
  diag.erase(diag.begin());
  EXPECT_TRUE(decode_value<DiagnosticInfo>(diag, limits).ok());
}

TEST(Codec, DepthInsideExtensionObjectBodiesCounts) {
  // A known structure (KeyValuePair) holding a Variant that holds the same ExtensionObject ...
  Variant v(int32_t{1});
  // Eight wrappings, each a KeyValuePair in an ExtensionObject in a Variant. They are refused
  // under a limit of 10 only if the depth reached while decoding the bodies is counted along with
  // the outer levels.
  for (int i = 0; i < 8; ++i) {
    KeyValuePair kv;
    kv.key = QualifiedName{0, String("k")};
    kv.value = v;
    v = Variant(make_extension_object(kv));
  }
  Bytes wire = encoded(v);
  DecodeLimits limits;
  limits.max_depth = 10;
  auto r = decode_value<Variant>(wire, limits);
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(r.error().status, status::BadEncodingLimitsExceeded);
  // The same bytes decode under the default limit, so the refusal above comes from the lowered
  // depth alone.
  EXPECT_TRUE(decode_value<Variant>(wire).ok());
}

// The smallest wire form of one element of each built-in type (1..25, then a reserved id) in a
// Variant array: that many zero bytes decode as an empty or null value of the type.
struct SmallestForm {
  uint8_t type;
  size_t bytes;
};
constexpr SmallestForm kSmallestForms[] = {
    {1, 1},  {2, 1},  {3, 1},  {4, 2},  {5, 2},   {6, 4},  {7, 4},  {8, 8},  {9, 8},
    {10, 4}, {11, 8}, {12, 4}, {13, 8}, {14, 16}, {15, 4}, {16, 4}, {17, 2}, {18, 2},
    {19, 4}, {20, 6}, {21, 1}, {22, 3}, {23, 1},  {24, 1}, {25, 1}, {26, 4},
};

// A Variant array of `n` elements of built-in type `type`, each `element_bytes` zero bytes.
Bytes zero_elements(uint8_t type, size_t n, size_t element_bytes) {
  // The type byte with the array bit or-ed in, then the four bytes of count copied from memory,
  // then n times element_bytes zero bytes.
  Bytes b{static_cast<uint8_t>(type | 0x80)};
  const auto count = static_cast<int32_t>(n);
  b.insert(b.end(), reinterpret_cast<const uint8_t*>(&count),
           reinterpret_cast<const uint8_t*>(&count) + 4);
  b.resize(b.size() + n * element_bytes, 0);
  return b;
}

// An answer of any size that an honest server may send decodes: arrays of every built-in type at
// its densest encoding fit the default budget.
TEST(Codec, LargeArraysOfEveryBuiltInTypeDecode) {
  // A hundred thousand elements of each type. For the 16-byte type that is 1,600,005 wire bytes,
  // counting the 5 header bytes.
  constexpr size_t n = 100000;
  for (const SmallestForm& f : kSmallestForms) {
    SCOPED_TRACE(static_cast<int>(f.type));
    auto v = decode_value<Variant>(zero_elements(f.type, n, f.bytes));
    ASSERT_TRUE(v.ok()) << v.error().text();
    ASSERT_TRUE(v->is_array());
    EXPECT_EQ(v->array()->elements.size(), n);
    // type_id() of an array reports the element type without the array bit.
    EXPECT_EQ(v->type_id(), f.type);
  }
}

// A GetEndpoints answer whose endpoint count claims `n` elements, followed by n zero bytes: far
// more elements than those bytes can carry.
Bytes endpoint_count_beyond_the_data(size_t n) {
  // Overwrites the last four bytes of an empty response, where its endpoint count sits, with n. It
  // then appends n zero bytes, far too few for n endpoints.
  Bytes b = encoded(GetEndpointsResponse{});
  const auto count = static_cast<int32_t>(n);
  std::memcpy(b.data() + b.size() - 4, &count, 4);
  b.resize(b.size() + n, 0);
  return b;
}

TEST(Codec, DecodeBudgetBoundsWhatOneMessageMayClaim) {
  constexpr size_t n = 300000;
  DecodeLimits capped;
  // A 1 MiB absolute cap on what one message may decode. The 300000 Booleans pass the default
  // budget but not this cap.
  capped.max_decoded_bytes = 1u << 20;
  DecodeLimits lower_rate;
  // Allows 64 decoded bytes per wire byte, below the default rate, so that one-byte elements with
  // large in-memory forms exceed it.
  lower_rate.decoded_bytes_per_wire_byte = 64;
  struct Case {
    const char* what;
    Bytes wire;
    DecodeLimits limits;
    bool decodes;
  } cases[] = {
      // The densest honest encodings fit the default budget.
      {"Booleans", zero_elements(1, n, 1), {}, true},
      {"null Variants", zero_elements(24, n, 1), {}, true},
      {"empty DataValues", zero_elements(23, n, 1), {}, true},
      {"empty DiagnosticInfos", zero_elements(25, n, 1), {}, true},
      {"empty LocalizedTexts", zero_elements(21, n, 1), {}, true},
      {"empty DataValues within the smallest budget", zero_elements(23, 400, 1), lower_rate, true},
      // One-byte elements that decode to more than a caller's lower rate allows.
      {"empty DataValues over a lower rate", zero_elements(23, n, 1), lower_rate, false},
      {"empty DiagnosticInfos over a lower rate", zero_elements(25, n, 1), lower_rate, false},
      {"Booleans over the absolute cap", zero_elements(1, n, 1), capped, false},
  };
  // Each case decodes the same kind of array under different limits. Only the limits decide
  // whether it fits, and every refusal must name the memory budget.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto v = decode_value<Variant>(c.wire, c.limits);
    EXPECT_EQ(v.ok(), c.decodes) << (v.ok() ? "" : v.error().text());
    // The error is read only when the decode failed as expected, so a wrongly successful decode
    // reports only the first mismatch.
    if (!c.decodes && !v.ok()) {
      EXPECT_EQ(v.error().status, status::BadEncodingLimitsExceeded);
      EXPECT_NE(v.error().message.find("memory budget"), std::string::npos);
    }
  }
  // A count of large structures beyond what the bytes after it can carry is refused before the
  // elements are reserved.
  auto endpoints = decode_value<GetEndpointsResponse>(endpoint_count_beyond_the_data(n));
  ASSERT_FALSE(endpoints.ok());
  EXPECT_EQ(endpoints.error().status, status::BadEncodingLimitsExceeded);
  EXPECT_NE(endpoints.error().message.find("memory budget"), std::string::npos);
}

// Whatever a structure of the stack takes decoded at its smallest wire form (zero bytes read as
// empty strings, null ids, empty arrays) stays within the default rate, so honest arrays of
// structures decode too.
TEST(Codec, EveryStructureAtItsSmallestFormFitsTheRate) {
  // 64 KiB of zeros. The rate is raised to UINT32_MAX so that it never stops a decode and only the
  // amount claimed is measured.
  const Bytes zeros(1 << 16, 0);
  DecodeLimits unbounded;
  unbounded.decoded_bytes_per_wire_byte = UINT32_MAX;
  for (const StructureCodec& codec : structure_codecs()) {
    Decoder d(zeros, unbounded);
    const size_t before = d.budget_left();
    auto value = codec.decode(d);
    ASSERT_NE(value, nullptr) << codec.name << ": " << d.error().text();
    // The budget used by one decode must be at most kDecodedBytesPerWireByte times the wire bytes
    // read. That keeps arrays of such structures within the default rate.
    const size_t claimed = before - d.budget_left();
    if (d.position() == 0) continue;  // no fields: claimed one by one
    EXPECT_LE(claimed, kDecodedBytesPerWireByte * d.position())
        << codec.name << " claims " << claimed << " bytes for " << d.position();
  }
}

TEST(Codec, AdditionalHeaderStaysRawWhileTheSameBodyElsewhereIsBudgeted) {
  // A known structure (GetEndpointsResponse) whose count claims far more elements than follow.
  ExtensionObject hostile;
  hostile.encoding_id = NodeId(GetEndpointsResponse::kBinaryEncodingId);
  hostile.body_kind = ExtensionObject::Body::ByteString;
  // The body claims far more endpoints than its bytes carry; as a Variant it is refused below.
  hostile.body = ByteString(endpoint_count_beyond_the_data(300000));

  GetEndpointsResponse response;
  response.response_header.additional_header = hostile;
  Bytes message;
  Encoder e(message);
  encode_message(e, response);
  // Inside a response's additional_header the same object is kept raw and never decoded, so its
  // claimed count is never charged and the response decodes.
  auto in_header = decode_response<GetEndpointsResponse>(message);
  ASSERT_TRUE(in_header.ok()) << in_header.error().text();
  EXPECT_FALSE(in_header->response_header.additional_header.is_decoded());
  // The raw body comes back unchanged.
  EXPECT_EQ(in_header->response_header.additional_header.body, hostile.body);

  auto as_value = decode_value<Variant>(encoded(Variant(hostile)));
  ASSERT_FALSE(as_value.ok());
  EXPECT_EQ(as_value.error().status, status::BadEncodingLimitsExceeded);
}

TEST(Codec, EncoderRefusesValuesTheWireCannotCarry) {
  struct Case {
    const char* what;
    Variant value;
  };
  // Each value can be built in memory but has no valid encoding. Encoding must fail with
  // BadEncodingError instead of producing bytes.
  const Case cases[] = {
      {"mixed element types",
       Variant::array(BuiltinType::Int32, {Variant(int32_t{1}), Variant(2.0)})},
      {"dimensions that do not match", Variant::array_of(std::vector<int32_t>{1, 2, 3}, {2, 2})},
      {"array of nothing", Variant::array(BuiltinType::Null, {})},
      {"reserved type id", Variant(UnassignedTypeValue{27, ByteString::empty_value()})},
  };
  for (const auto& c : cases) {
    auto r = encode_value(c.value);
    ASSERT_FALSE(r.ok()) << c.what;
    EXPECT_EQ(r.error().status, status::BadEncodingError) << c.what;
  }
}

TEST(Codec, ReservedTypeIdsArePassedOnAsByteStrings) {
  // Type id 27 is reserved. Its payload is read as a length-prefixed ByteString and kept, so the
  // value can be passed on.
  Bytes wire = {0x1B, 0x02, 0x00, 0x00, 0x00, 0xAB, 0xCD};
  auto v = decode_value<Variant>(wire);
  ASSERT_TRUE(v.ok());
  EXPECT_EQ(v->type_id(), 27);
  ASSERT_NE(v->get_if<UnassignedTypeValue>(), nullptr);
  EXPECT_EQ(v->get_if<UnassignedTypeValue>()->bytes.bytes(), (Bytes{0xAB, 0xCD}));
}

// The messages of one command against its AnswerBudget: each is charged what it claimed, the one
// past what is left fails with the budget's text and leaves it exceeded, and a message that fails
// for a reason of its own (its own budget, malformed bytes) costs the command nothing.
TEST(Codec, AnswerBudgetIsSharedByTheMessagesOfOneCommand) {
  // Builds one encoded ReadResponse whose single result is an array of empty LocalizedTexts. The
  // decoded claim grows with texts.
  auto read_answer = [](size_t texts) {
    ReadResponse r;
    r.results.resize(1);
    r.results[0].value = Variant::array(BuiltinType::LocalizedText,
                                        std::vector<Variant>(texts, Variant(LocalizedText{})));
    Bytes out;
    Encoder e(out);
    encode_message(e, r);
    return out;
  };
  const Bytes answer = read_answer(20000);
  size_t claim = 0;  // what one such answer claims
  {
    // A SIZE_MAX budget is not exceeded by one answer, so what it lost after one decode is the
    // claim of exactly one answer.
    AnswerBudget unbounded(SIZE_MAX);
    ASSERT_TRUE(decode_response<ReadResponse>(answer, {}, &unbounded).ok());
    claim = SIZE_MAX - unbounded.left();
    // The claim must cover at least the in-memory size of the texts, which shows it is measured in
    // decoded bytes rather than wire bytes.
    ASSERT_GT(claim, 20000u * sizeof(LocalizedText));
  }
  // Dropping the last 1000 bytes leaves a message that fails as malformed.
  const Bytes truncated(answer.begin(), answer.end() - 1000);
  DecodeLimits small_messages;
  // Half of one answer's claim per message, so the answer fails on its own limits, not on the
  // command's.
  small_messages.max_decoded_bytes = claim / 2;
  enum class Ends { Decodes, OverTheCommand, OverTheMessage, Malformed };
  struct Step {
    const Bytes* message;
    Ends ends;
    DecodeLimits limits = {};
  };
  struct Case {
    const char* what;
    size_t cap;
    std::vector<Step> steps;
  } cases[] = {
      {"answers within the cap", 3 * claim, {{&answer, Ends::Decodes}, {&answer, Ends::Decodes}}},
      {"the answer past the cap, and every one after it",
       claim + claim / 2,
       {{&answer, Ends::Decodes},
        {&answer, Ends::OverTheCommand},
        {&truncated, Ends::OverTheCommand}}},
      {"a message over its own budget",
       4 * claim,
       {{&answer, Ends::OverTheMessage, small_messages}, {&answer, Ends::Decodes}}},
      {"a malformed message", 4 * claim, {{&truncated, Ends::Malformed}, {&answer, Ends::Decodes}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    AnswerBudget budget(c.cap);
    // In the second case the cap is 1.5 claims. The first answer leaves half a claim, and the
    // second needs a whole one, so it exceeds the budget and drives left to 0. After that even the
    // truncated message reports the command's limit rather than being malformed, since the budget
    // stays exceeded.
    for (const Step& s : c.steps) {
      const size_t left = budget.left();
      auto r = decode_response<ReadResponse>(*s.message, s.limits, &budget);
      EXPECT_EQ(r.ok(), s.ends == Ends::Decodes) << (r.ok() ? "" : r.error().text());
      EXPECT_EQ(budget.exceeded(), s.ends == Ends::OverTheCommand);
      // A decode charges exactly one claim, going over the command drops left to zero, and any
      // other failure leaves left untouched.
      EXPECT_EQ(budget.left(), s.ends == Ends::Decodes          ? left - claim
                               : s.ends == Ends::OverTheCommand ? 0
                                                                : left);
      if (s.ends == Ends::OverTheCommand && !r.ok()) {
        EXPECT_EQ(r.error().status, status::BadEncodingLimitsExceeded);
        // The error message of a refusal over the command is the budget's own text.
        EXPECT_EQ(r.error().message, budget.text());
      }
    }
  }
  // 256 shifted left by 20 is 256 MiB, the size the text names.
  EXPECT_EQ(AnswerBudget(std::size_t{256} << 20).text(), "the answer is larger than 256 MiB");
}

}  // namespace
}  // namespace vellora::opcua
