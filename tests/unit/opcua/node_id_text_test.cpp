/*
 * Checks the text form of node identifiers. format_node_id writes each identifier kind and leaves
 * out the ns= prefix for namespace 0. parse_node_id reads those forms back and refuses, with
 * BadNodeIdInvalid, any text that does not match as a whole. format_expanded_node_id adds a server
 * index and an escaped namespace URI, and base64_encode and base64_decode carry ByteString
 * identifiers. The format and parse tables are separate, so ns=0;i=85 parses to the same id that
 * formats as i=85.
 */
#include "opcua/node_id_text.h"

#include <gtest/gtest.h>

namespace vellora::opcua {
namespace {

// The same GUID is used on both sides: formatting writes its hex digits in lowercase, while
// parsing accepts the uppercase spelling of the same value.
Guid sample_guid() {
  return Guid{0x72962B91, 0xFA75, 0x4AE6, {0x8D, 0x28, 0xB4, 0x04, 0xDC, 0x7D, 0xAF, 0x63}};
}

TEST(NodeIdText, FormatsEachIdentifierKind) {
  struct Case {
    NodeId id;
    const char* text;
  };
  // A null String formats as [null], apart from an empty one, which leaves nothing after s=.
  // String identifiers are written verbatim, so ; and = inside them are not escaped.
  const Case cases[] = {
      {NodeId(85), "i=85"},
      {NodeId(0, 0u), "i=0"},
      {NodeId(2, "Line1.Speed"), "ns=2;s=Line1.Speed"},
      {NodeId(1, 4294967295u), "ns=1;i=4294967295"},
      {NodeId(65535, "x;y=z"), "ns=65535;s=x;y=z"},
      {NodeId(3, String()), "ns=3;s=[null]"},
      {NodeId(0, ""), "s="},
      {NodeId(4, sample_guid()), "ns=4;g=72962b91-fa75-4ae6-8d28-b404dc7daf63"},
      {NodeId(5, ByteString(std::vector<uint8_t>{0xDE, 0xAD, 0xBE, 0xEF})), "ns=5;b=3q2+7w=="},
      {NodeId(0, ByteString(std::vector<uint8_t>{0xFF, 0xFE, 0xFD})), "b=//79"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_node_id(c.id), c.text);
}

TEST(NodeIdText, ParsesWhatItFormats) {
  struct Case {
    const char* text;
    NodeId id;
  };
  // Leading zeros are read as decimal (007 gives 7, 010 gives 10). The ns=0 prefix is accepted
  // although it is never written, and everything after s= belongs to the identifier, including ;
  // and spaces.
  const Case cases[] = {
      {"i=85", NodeId(85)},
      {"ns=0;i=85", NodeId(85)},
      {"ns=2;s=Line1.Speed", NodeId(2, "Line1.Speed")},
      {"ns=2;s=a;b=c", NodeId(2, "a;b=c")},
      {"s= spaced ", NodeId(0, " spaced ")},
      {"ns=65535;i=4294967295", NodeId(65535, 4294967295u)},
      {"ns=007;i=010", NodeId(7, 10u)},
      {"ns=4;g=72962B91-FA75-4AE6-8D28-B404DC7DAF63", NodeId(4, sample_guid())},
      {"ns=5;b=3q2+7w==", NodeId(5, ByteString(std::vector<uint8_t>{0xDE, 0xAD, 0xBE, 0xEF}))},
      {"b=", NodeId(0, ByteString(std::vector<uint8_t>{}))},
  };
  for (const auto& c : cases) {
    auto r = parse_node_id(c.text);
    ASSERT_TRUE(r.ok()) << c.text;
    EXPECT_EQ(*r, c.id) << c.text;
  }
}

TEST(NodeIdText, RefusesTextsThatDoNotMatchWhole) {
  // Each entry fails for its own reason: missing values, numbers past 32 bits or namespaces past
  // 16 bits (65536), whitespace, hex prefixes, unknown or uppercase keys, nsu= or repeated ns=,
  // GUIDs of the wrong length or with a non-hex digit, and base64 of bad length, bad padding, bad
  // alphabet or nonzero unused bits.
  const char* bad[] = {
      "",
      "85",
      "i=",
      "i=-1",
      "i=4294967296",
      "i=1 ",
      " i=1",
      "i=0x10",
      "s=",
      "ns=2;s=",
      "ns=65536;i=1",
      "ns=;i=1",
      "ns=1",
      "ns=1;",
      "ns=-1;i=1",
      "ns=1;x=5",
      "x=5",
      "I=5",
      "nsu=urn:a;i=1",
      "ns=1;ns=2;i=1",
      "g=72962b91-fa75-4ae6-8d28-b404dc7daf6",
      "g=72962b91fa754ae68d28b404dc7daf63xxxx",
      "g=7296zb91-fa75-4ae6-8d28-b404dc7daf63",
      "b=abc",
      "b=a===",
      "b=3q2+7x==",
      "b=3q2*7w==",
  };
  for (const char* text : bad) {
    auto r = parse_node_id(text);
    ASSERT_FALSE(r.ok()) << text;
    EXPECT_EQ(r.error().status, status::BadNodeIdInvalid) << text;
    EXPECT_EQ(r.error().text(), "BadNodeIdInvalid") << text;
  }
}

TEST(NodeIdText, ExpandedIdsEscapeTheNamespaceUri) {
  struct Case {
    ExpandedNodeId id;
    const char* text;
  };
  // nsu= is written only for a non-null, non-empty URI. Its ; and % become %3b and %25 so the URI
  // cannot end the field early. svr= is written in each case, even for server 0.
  const Case cases[] = {
      {{NodeId(85), String(), 0}, "svr=0;i=85"},
      {{NodeId(2, "a"), String(""), 3}, "svr=3;ns=2;s=a"},
      {{NodeId(2, 7u), String("urn:x;y%3b"), 1}, "svr=1;nsu=urn:x%3by%253b;i=7"},
  };
  for (const auto& c : cases) EXPECT_EQ(format_expanded_node_id(c.id), c.text);
}

TEST(Base64, RoundTripsEveryPaddingLength) {
  std::vector<uint8_t> bytes;
  // Lengths 0 to 19 cover every remainder modulo 3, so encoding without padding, with = and with
  // == are all round-tripped. n*37+250 wraps modulo 256 (n=1 gives 31) to vary the bytes.
  for (int n = 0; n < 20; ++n) {
    std::string text = base64_encode(bytes);
    EXPECT_EQ(text.size() % 4, 0u);
    auto back = base64_decode(text);
    ASSERT_TRUE(back.has_value()) << text;
    EXPECT_EQ(*back, bytes);
    bytes.push_back(static_cast<uint8_t>(n * 37 + 250));
  }
  EXPECT_EQ(base64_encode(std::vector<uint8_t>{'f', 'o', 'o', 'b'}), "Zm9vYg==");
}

}  // namespace
}  // namespace vellora::opcua
