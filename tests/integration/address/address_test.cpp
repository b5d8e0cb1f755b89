// browse_node, read_node, read_node_values, write_values and decode_node_value through the driver
// against the node-opcua peer (Objects/Addr and the shared nodes of namespace 1).
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "driver_session.h"
#include "fault_peer.h"
#include "opcua/status.h"
#include "opcua/structures.h"
#include "peer_process.h"

using namespace vellora::test;
using namespace std::chrono_literals;
using vellora::opcua::testing::FaultPeer;

namespace {


std::string url_of(int port) { return "opc.tcp://127.0.0.1:" + std::to_string(port); }

class AddressTest : public ::testing::Test {
 protected:
  // A driver connected to `url`; answers the connection id.
  std::string connect(const std::string& url, const std::string& name = "peer") {
    auto info = d.connect_unsecured(name, url);
    EXPECT_TRUE(info.is_object()) << info.dump();
    return info.is_object() ? info["id"].get<std::string>() : "";
  }
  Json node_args(const std::string& node) { return {{"connId", conn}, {"nodeId", node}}; }
  Json browse(const std::string& node) { return d.ok("browse_node", node_args(node)); }
  Json read_values(const std::vector<std::string>& ids) {
    return d.ok("read_node_values", {{"connId", conn}, {"nodeIds", ids}});
  }
  Json write(const Json& entries) {
    return d.ok("write_values", {{"connId", conn}, {"entries", entries}});
  }

  void SetUp() override {
    ASSERT_NE(peer_port(), 0) << "the peer is not running";
    conn = connect(peer_url());
  }

  DataTree tree;
  DriverSession d{tree};
  std::string conn;
};

std::vector<std::string> big_ids() {
  std::vector<std::string> ids;
  for (int i = 0; i < 2000; ++i) ids.push_back(fmt::format("ns=1;s=Addr.Big.{:04}", i));
  return ids;
}

}  // namespace

TEST_F(AddressTest, BrowseListsEveryChildInServerOrder) {
  // 600 children at 256 per call: one Browse and two BrowseNext.
  auto many = browse("ns=1;s=Many");
  ASSERT_EQ(many.size(), 600u) << many.dump().substr(0, 300);
  for (std::size_t i = 0; i < many.size(); ++i)
    ASSERT_EQ(many[i]["browse_name"], fmt::format("Many.{:03}", i));
  EXPECT_EQ(many[0], Json::parse(R"({"node_id":"ns=1;s=Many.000","browse_name":"Many.000",
      "display_name":"Many.000","node_class":"Variable","type_definition":"i=63",
      "reference_type":"i=47","is_forward":true})"));
  EXPECT_EQ(browse("ns=1;s=Addr.Big").size(), 2000u);

  // A Method has no type definition; names of namespace 1 lose their index.
  auto addr = browse("ns=1;s=Addr");
  auto method = std::find_if(addr.begin(), addr.end(),
                             [](const Json& j) { return j["node_id"] == "ns=1;s=Addr.Method"; });
  ASSERT_NE(method, addr.end()) << addr.dump().substr(0, 300);
  EXPECT_EQ((*method)["node_class"], "Method");
  EXPECT_EQ((*method)["type_definition"], "i=0");
  EXPECT_EQ((*method)["browse_name"], "Addr.Method");

  // No children, or a node the server does not know: an empty list, not a failure.
  EXPECT_EQ(browse("ns=1;s=Addr.W.Int32"), Json::array());
  EXPECT_EQ(browse("ns=1;s=NoSuchNode"), Json::array());
}

TEST_F(AddressTest, ReadNodeAnswersNineAttributesByPosition) {
  EXPECT_EQ(d.ok("read_node", node_args("ns=1;s=ReadOnly.Int32")), Json::parse(R"({
      "node_id":"ns=1;s=ReadOnly.Int32","browse_name":"ReadOnly.Int32",
      "display_name":"ReadOnly.Int32","node_class":"Variable","data_type":"Int32","value":42,
      "value_status":"Good","attributes":[{"name":"Value","value":42},
      {"name":"BrowseName","value":"1:ReadOnly.Int32"},{"name":"DisplayName","value":"ReadOnly.Int32"},
      {"name":"Description","value":"[null]"},{"name":"DataType","value":"Int32"},
      {"name":"ValueRank","value":-1},{"name":"ArrayDimensions","value":[]},
      {"name":"AccessLevel","value":1},{"name":"NodeClass","value":2}]})"));

  auto objects = d.ok("read_node", node_args("ns=0;i=85"));
  EXPECT_EQ(objects["node_id"], "i=85");
  EXPECT_EQ(objects["value"], nullptr);
  EXPECT_EQ(objects["value_status"], "BadAttributeIdInvalid");
  EXPECT_EQ(objects["data_type"], "BaseDataType");
  EXPECT_EQ(objects["node_class"], "Object");
  ASSERT_EQ(objects["attributes"].size(), 9u);
  EXPECT_EQ(objects["attributes"][7], Json::parse(R"({"name":"AccessLevel","value":null})"));

  auto status = d.ok("read_node", node_args("ns=1;s=Status.Bad"));
  EXPECT_EQ(status["value"], 12.5);
  EXPECT_EQ(status["value_status"], "BadSensorFailure");
  EXPECT_EQ(status["data_type"], "Double");
}

TEST_F(AddressTest, ReadNodeValuesSkipsUnparsableIdsAndKeepsTheTextsSent) {
  EXPECT_EQ(read_values({"ns=1;s=ReadOnly.Int32", "ns=1;x", "ns=0;i=2262", "ns=1;s=Status.Bad"}),
            Json::parse(R"([{"node_id":"ns=1;s=ReadOnly.Int32","value":42,"status":"Good"},
      {"node_id":"ns=0;i=2262","value":"urn:vellora:peer","status":"Good"},
      {"node_id":"ns=1;s=Status.Bad","value":12.5,"status":"BadSensorFailure"}])"));
  EXPECT_EQ(read_values({}), Json::array());
  EXPECT_EQ(read_values({"bad"}), Json::array());

  // More nodes than the server takes in one Read (1000): split, joined in order.
  auto all = read_values(big_ids());
  ASSERT_EQ(all.size(), 2000u) << all.dump().substr(0, 300);
  for (std::size_t i = 0; i < all.size(); i += 137) {
    EXPECT_EQ(all[i]["node_id"], fmt::format("ns=1;s=Addr.Big.{:04}", i));
    EXPECT_EQ(all[i]["value"], i);
  }
}

TEST_F(AddressTest, FailureTexts) {
  // A stored connection that is not connected.
  auto other = connect(peer_url(), "idle");
  d.ok("disconnect", {{"connId", other}});
  struct Case {
    std::string cmd;
    Json args;
    std::string text;
  };
  const std::vector<Case> cases = {
      // The connection is looked up before the node id is parsed.
      {"browse_node", {{"connId", "nope"}, {"nodeId", "bad"}}, "connection 'nope' not found"},
      {"read_node", {{"connId", "nope"}, {"nodeId", "bad"}}, "connection 'nope' not found"},
      {"decode_node_value", {{"connId", "nope"}, {"nodeId", "bad"}}, "connection 'nope' not found"},
      {"read_node_values",
       {{"connId", "nope"}, {"nodeIds", {"bad"}}},
       "connection 'nope' not found"},
      {"write_values",
       {{"connId", "nope"},
        {"entries", Json::parse(R"([{"node_id":"i=","data_type":"String","value":"x"}])")}},
       "connection 'nope' not found"},
      {"browse_node",
       {{"connId", other}, {"nodeId", "i=85"}},
       "connection 'idle' is not connected"},
      {"browse_node", node_args("i="), "invalid node id 'i=': BadNodeIdInvalid"},
      {"read_node", node_args("ns=70000;i=1"), "invalid node id 'ns=70000;i=1': BadNodeIdInvalid"},
      {"decode_node_value", node_args("nsu=x;i=1"),
       "invalid node id 'nsu=x;i=1': BadNodeIdInvalid"},
      // A convertible value with a bad node id fails the whole write.
      {"write_values",
       {{"connId", conn},
        {"entries", Json::parse(R"([{"node_id":"ns=1;s=Addr.W.Int32","data_type":"Int32","value":1},
                                   {"node_id":"i=","data_type":"String","value":"x"}])")}},
       "invalid node id 'i=': BadNodeIdInvalid"},
      {"decode_node_value", node_args("i=85"), "node has no value"},
      {"decode_node_value", node_args("ns=1;s=ReadOnly.Int32"),
       "value is not a structure or array of structures"},
      {"decode_node_value", node_args("ns=1;s=Addr.Int32s"), "expected ExtensionObject, got Int32"},
      {"decode_node_value", node_args("ns=1;s=Addr.Holey"), "extension object has no body"},
      {"decode_node_value", node_args("ns=1;s=Addr.NoStructs"), "empty array"},
      // 1001 empty bodies of 1000 fields each: refused by the bound, few bytes or not.
      {"decode_node_value", node_args("ns=1;s=Addr.Wide.Over"),
       "structure too large to decode: more than 1000000 field values"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(d.err(c.cmd, c.args), c.text) << c.cmd << " " << c.args.dump();
}

TEST_F(AddressTest, WrittenValuesOfEveryTypeReadBack) {
  struct Case {
    const char* type;
    Json value;
    Json read_back;
  };
  const std::vector<Case> cases = {
      {"Boolean", true, true},
      {"SByte", -128, -128},
      {"Byte", 255, 255},
      {"Int16", -32768, -32768},
      {"UInt16", 65535, 65535},
      {"Int32", -2147483648, -2147483648},
      {"UInt32", 4294967295u, 4294967295u},
      {"Int64", Json::parse("-9223372036854775808"), Json::parse("-9223372036854775808")},
      {"UInt64", Json::parse("18446744073709551615"), Json::parse("18446744073709551615")},
      {"Float", 16777217, 16777216.0},
      {"Double", 0.1, 0.1},
      {"String", "Grüße", "Grüße"},
      // The offset is taken off; the peer keeps milliseconds.
      {"DateTime", "2026-01-02T03:04:05.123+02:00", "2026-01-02T01:04:05.123+00:00"},
      {"Guid", "72962B91-FA75-4AE6-8D28-B404DC7DAF63", "72962b91-fa75-4ae6-8d28-b404dc7daf63"},
      {"ByteString", "0x0A 0B", "Cgs="},
  };
  Json entries = Json::array();
  std::vector<std::string> ids;
  for (const auto& c : cases) {
    ids.push_back(fmt::format("ns=1;s=Addr.W.{}", c.type));
    entries.push_back({{"node_id", ids.back()}, {"data_type", c.type}, {"value", c.value}});
  }
  auto written = write(entries);
  ASSERT_EQ(written.size(), cases.size()) << written.dump();
  for (const auto& w : written) EXPECT_EQ(w["status"], "Good") << w.dump();
  auto read = read_values(ids);
  ASSERT_EQ(read.size(), cases.size()) << read.dump();
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(read[i]["value"], cases[i].read_back) << cases[i].type << ": " << read[i].dump();

  // Entries that do not convert keep their message; the others are still written, one Write.
  EXPECT_EQ(write(Json::parse(R"([
      {"node_id":"ns=1;s=Addr.W.Int32","data_type":"Int32","value":7},
      {"node_id":"not even parsed","data_type":"Int32","value":3000000000},
      {"node_id":"ns=1;s=Addr.W.Byte","data_type":"Byte","value":[1]},
      {"node_id":"ns=1;s=Addr.W.Boolean","data_type":"boolean","value":true},
      {"node_id":"ns=1;s=ReadOnly.Int32","data_type":"Int32","value":1},
      {"node_id":"ns=1;s=Addr.W.Int16","data_type":"Double","value":1.5}])")),
            Json::parse(R"([{"node_id":"ns=1;s=Addr.W.Int32","status":"Good"},
      {"node_id":"not even parsed","status":"value 3000000000 is out of range for Int32"},
      {"node_id":"ns=1;s=Addr.W.Byte","status":"array values are not supported for writing"},
      {"node_id":"ns=1;s=Addr.W.Boolean","status":"type 'boolean' is not supported for writing"},
      {"node_id":"ns=1;s=ReadOnly.Int32","status":"BadNotWritable"},
      {"node_id":"ns=1;s=Addr.W.Int16","status":"BadTypeMismatch"}])"));
  EXPECT_EQ(write(Json::array()), Json::array());

  // More values than the server takes in one Write (1000): split, statuses joined in order. Each
  // node gets the value it already holds, since the read test reads these nodes at the same time.
  Json many = Json::array();
  for (std::size_t i = 0; i < 2000; ++i)
    many.push_back({{"node_id", big_ids()[i]}, {"data_type", "UInt32"}, {"value", i}});
  auto statuses = write(many);
  ASSERT_EQ(statuses.size(), 2000u) << statuses.dump().substr(0, 300);
  EXPECT_EQ(statuses[1999], Json::parse(R"({"node_id":"ns=1;s=Addr.Big.1999","status":"Good"})"));
}

TEST_F(AddressTest, DecodeShowsStructuresFieldByField) {
  struct Case {
    const char* node;
    const char* answer;
  };
  const Case cases[] = {
      {"ns=1;s=Addr.Ranges",
       R"({"element_type":"i=884","is_array":true,"elements":[
         {"index":0,"fields":[{"name":"Low","data_type":"Double","value":0.0},{"name":"High","data_type":"Double","value":1.0}]},
         {"index":1,"fields":[{"name":"Low","data_type":"Double","value":-2.5},{"name":"High","data_type":"Double","value":2.5}]},
         {"index":2,"fields":[{"name":"Low","data_type":"Double","value":10.0},{"name":"High","data_type":"Double","value":20.0}]}]})"},
      {"ns=1;s=Addr.BuildInfos",
       R"({"element_type":"i=338","is_array":true,"elements":[{"index":0,"fields":[
         {"name":"ProductUri","data_type":"String","value":"urn:a"},
         {"name":"ManufacturerName","data_type":"String","value":"m"},
         {"name":"ProductName","data_type":"String","value":"p"},
         {"name":"SoftwareVersion","data_type":"String","value":"2"},
         {"name":"BuildNumber","data_type":"String","value":"9"},
         {"name":"BuildDate","data_type":"i=294","value":"2025-06-01T12:00:00Z"}]}]})"},
      // Fields from the DataTypeDefinition alone; every field read by its own encoding.
      {"ns=1;s=Addr.Motor",
       R"({"element_type":"AddrMotor","is_array":false,"elements":[{"index":0,"fields":[
         {"name":"Name","data_type":"String","value":"M1"},
         {"name":"Speed","data_type":"i=290","value":1.5},
         {"name":"Class","data_type":"i=257","value":2},
         {"name":"Started","data_type":"i=294","value":"2026-01-02T03:04:05Z"},
         {"name":"Limits","data_type":"i=884","value":"<Range>"},
         {"name":"Tags","data_type":"String","value":["a","b"]},
         {"name":"Origin","data_type":"AddrPoint","value":"<AddrPoint>"},
         {"name":"Count","data_type":"Int32","value":42}]}]})"},
      // After a field of unknown encoding nothing is read from a guessed place.
      {"ns=1;s=Addr.Odd",
       R"({"element_type":"AddrOdd","is_array":false,"elements":[{"index":0,"fields":[
         {"name":"First","data_type":"Int32","value":7},
         {"name":"Mystery","data_type":"NoSuchType","value":"<unknown type>"},
         {"name":"Last","data_type":"Int32","value":"<not decoded>"}]}]})"},
      {"ns=1;s=Addr.Optional",
       R"({"element_type":"AddrOptional","is_array":false,"elements":[{"index":0,"fields":[
         {"name":"A","data_type":"Int32","value":5},{"name":"B","data_type":"Int32","value":null},
         {"name":"C","data_type":"String","value":"c"}]}]})"},
      // A raw body: its type is the data type of its encoding; no definition, no fields.
      {"ns=1;s=Struct.Point",
       R"({"element_type":"VelloraPoint","is_array":false,"elements":[{"index":0,"fields":[]}]})"},
  };
  for (const auto& c : cases)
    EXPECT_EQ(d.ok("decode_node_value", node_args(c.node)), Json::parse(c.answer)) << c.node;
}

// Arrays of one-byte elements that decode to far larger values are honest answers: they read in
// full, beside the other values of the same request.
TEST_F(AddressTest, LargeArraysOfTheDensestEncodingsReadBesideOtherValues) {
  const struct {
    const char* node;
    const char* element;
  } cases[] = {
      {"ns=1;s=Addr.Large.LocalizedText", "[null]"},
      {"ns=1;s=Addr.Large.DiagnosticInfo", "<diagnostic info>"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.node);
    auto read = read_values({c.node, "ns=1;s=ReadOnly.Int32"});
    ASSERT_EQ(read.size(), 2u) << read.dump().substr(0, 300);
    EXPECT_EQ(read[0]["status"], "Good");
    ASSERT_TRUE(read[0]["value"].is_array()) << read[0].dump().substr(0, 300);
    ASSERT_EQ(read[0]["value"].size(), 51200u);
    EXPECT_EQ(read[0]["value"][0], c.element);
    EXPECT_EQ(read[0]["value"][51199], c.element);
    EXPECT_EQ(read[1],
              Json::parse(R"({"node_id":"ns=1;s=ReadOnly.Int32","value":42,"status":"Good"})"));
  }
}

// A server that describes the standard's structures neither by components nor by a definition
// (the proxy takes every StructureDefinition out of the read answers): the fields come from the
// stack's own layout, with the names and types the definition gives.
TEST_F(AddressTest, NamespaceZeroStructuresWithoutDefinitionsDecodeByTheStacksLayout) {
  using namespace vellora::opcua;
  auto proxy = FaultPeer::in_front_of(static_cast<std::uint16_t>(peer_port()), [](auto chunk) {
    return std::optional(vellora::opcua::testing::rewrite_answer<ReadResponse>(
        std::move(chunk), [](ReadResponse& r) {
          for (DataValue& v : r.results) {
            const auto* eo = v.value ? v.value->get_if<ExtensionObject>() : nullptr;
            if (eo && eo->get<StructureDefinition>()) {
              v = DataValue{};
              v.status = status::BadAttributeIdInvalid;
            }
          }
        }));
  });
  const std::string described = conn;
  const std::string bare = connect(url_of(proxy->port()), "bare");
  auto decode = [&](const std::string& id, const std::string& node) {
    return d.ok("decode_node_value", {{"connId", id}, {"nodeId", node}});
  };

  EXPECT_EQ(decode(bare, "ns=1;s=Addr.Std.Argument"), Json::parse(R"({"element_type":"i=296",
      "is_array":true,"elements":[
      {"index":0,"fields":[{"name":"Name","data_type":"String","value":"speed"},
        {"name":"DataType","data_type":"NodeId","value":"i=11"},
        {"name":"ValueRank","data_type":"Int32","value":-1},
        {"name":"ArrayDimensions","data_type":"UInt32","value":[]},
        {"name":"Description","data_type":"LocalizedText","value":"Speed"}]},
      {"index":1,"fields":[{"name":"Name","data_type":"String","value":"name"},
        {"name":"DataType","data_type":"NodeId","value":"i=12"},
        {"name":"ValueRank","data_type":"Int32","value":-1},
        {"name":"ArrayDimensions","data_type":"UInt32","value":[]},
        {"name":"Description","data_type":"LocalizedText","value":"Name"}]}]})"));
  // Fields of subtypes of the built-in types (UtcTime) are named by the built-in type; an
  // enumeration reads as its integer, a nested structure by the stack's codec.
  EXPECT_EQ(decode(bare, "ns=1;s=Addr.Std.ServerStatusDataType"), Json::parse(R"({
      "element_type":"i=862","is_array":false,"elements":[{"index":0,"fields":[
        {"name":"StartTime","data_type":"DateTime","value":"2026-01-02T03:04:05Z"},
        {"name":"CurrentTime","data_type":"DateTime","value":"2026-01-02T04:05:06Z"},
        {"name":"State","data_type":"i=852","value":0},
        {"name":"BuildInfo","data_type":"i=338","value":"<BuildInfo>"},
        {"name":"SecondsTillShutdown","data_type":"UInt32","value":0},
        {"name":"ShutdownReason","data_type":"LocalizedText","value":""}]}]})"));
  // Where the definition names no subtypes, the stack's layout is the definition's.
  for (const char* type : {"Argument", "EUInformation", "EnumValueType", "ComplexNumberType",
                           "XVType", "RationalNumber", "ThreeDVector"}) {
    SCOPED_TRACE(type);
    const std::string node = fmt::format("ns=1;s=Addr.Std.{}", type);
    auto from_stack = decode(bare, node);
    ASSERT_FALSE(from_stack["elements"][0]["fields"].empty()) << from_stack.dump();
    EXPECT_EQ(from_stack, decode(described, node));
  }
}

// Through a proxy that makes every continuation point empty but never null: the browse ends,
// releases the point (one BrowseNext that says so) and says why, well within the request time-out
// (a minute).
TEST_F(AddressTest, EndlessContinuationPointsEndTheBrowse) {
  auto proxy = FaultPeer::in_front_of(static_cast<std::uint16_t>(peer_port()), [](auto c) {
    return std::optional(vellora::opcua::testing::endless_continuation(std::move(c)));
  });
  auto releases = std::make_shared<std::atomic<int>>(0);
  proxy->rewrite_requests([releases](std::vector<std::uint8_t> c) {
    (void)vellora::opcua::testing::rewrite_answer<vellora::opcua::BrowseNextRequest>(
        std::move(c), [&](const auto& r) {
          if (r.release_continuation_points)
            *releases += static_cast<int>(r.continuation_points.size());
        });
    return std::optional<std::vector<std::uint8_t>>();
  });
  auto id = connect(url_of(proxy->port()), "endless");
  auto answer = d.call("browse_node", {{"connId", id}, {"nodeId", "ns=1;s=Many"}}, 30s);
  EXPECT_EQ(
      answer["err"],
      "browse stopped: the server kept returning continuation points (256 references so far)");
  EXPECT_EQ(releases->load(), 1);
}

// A bad status of the browsed node's result fails the command instead of answering an empty list;
// a refusal for want of continuation points is tried once more, alone, before it fails.
TEST_F(AddressTest, BadBrowseResultsFailTheCommand) {
  struct Case {
    std::uint32_t status;
    std::string text;
  };
  const std::vector<Case> cases = {
      {vellora::opcua::status::BadUserAccessDenied.value,
       "BadUserAccessDenied: The server could not browse ns=1;s=Many"},
      {vellora::opcua::status::BadNoContinuationPoints.value,
       "BadNoContinuationPoints: The server could not browse ns=1;s=Many"},
  };
  for (const auto& c : cases) {
    auto browses = std::make_shared<std::atomic<int>>(0);
    auto proxy = FaultPeer::in_front_of(
        static_cast<std::uint16_t>(peer_port()), [browses, status = c.status](auto chunk) {
          return std::optional(
              vellora::opcua::testing::rewrite_answer<vellora::opcua::BrowseResponse>(
                  std::move(chunk), [&](auto& r) {
                    ++*browses;
                    for (auto& result : r.results) {
                      result.status_code = vellora::opcua::StatusCode(status);
                      result.references.clear();
                      result.continuation_point = {};
                    }
                  }));
        });
    auto id = connect(url_of(proxy->port()), "refusing");
    *browses = 0;  // the server's types are browsed while connecting
    EXPECT_EQ(d.err("browse_node", {{"connId", id}, {"nodeId", "ns=1;s=Many"}}), c.text);
    const bool retried = c.status == vellora::opcua::status::BadNoContinuationPoints.value;
    EXPECT_EQ(browses->load(), retried ? 2 : 1) << c.text;
  }
}

// The connection goes down while a BrowseNext is on its way: the command fails with the stack's
// text instead of hanging or answering part of the list.
TEST_F(AddressTest, ConnectionDroppedDuringBrowseFailsTheCommand) {
  auto dropping = std::make_shared<std::atomic<FaultPeer*>>(nullptr);
  auto proxy = FaultPeer::in_front_of(
      static_cast<std::uint16_t>(peer_port()),
      [dropping](std::vector<std::uint8_t> c) -> std::optional<std::vector<std::uint8_t>> {
        FaultPeer* peer = *dropping;
        if (!peer || vellora::opcua::testing::message_type(c) !=
                         vellora::opcua::BrowseNextResponse::kBinaryEncodingId)
          return std::nullopt;
        peer->drop_connections();
        return std::vector<std::uint8_t>{};
      });
  auto id = connect(url_of(proxy->port()), "dropping");
  *dropping = proxy.get();
  auto answer = d.call("browse_node", {{"connId", id}, {"nodeId", "ns=1;s=Many"}}, 30s);
  ASSERT_TRUE(answer.contains("err")) << answer.dump().substr(0, 300);
  EXPECT_TRUE(answer["err"].get<std::string>().starts_with("Bad")) << answer["err"];
}

// A server that answers fewer statuses than values sent: the whole write fails, since no status
// could be matched to its entry.
TEST_F(AddressTest, WriteWithAMissingStatusFails) {
  auto proxy = FaultPeer::in_front_of(static_cast<std::uint16_t>(peer_port()), [](auto c) {
    return std::optional(vellora::opcua::testing::rewrite_answer<vellora::opcua::WriteResponse>(
        std::move(c), [](auto& r) { r.results.pop_back(); }));
  });
  auto id = connect(url_of(proxy->port()), "short");
  EXPECT_EQ(d.err("write_values", {{"connId", id}, {"entries", Json::parse(R"([
      {"node_id":"ns=1;s=Addr.W.Int32","data_type":"Int32","value":1},
      {"node_id":"ns=1;s=Addr.W.Int16","data_type":"Int16","value":1}])")}}),
            "server returned 1 statuses for 2 writes");
}

// A server that keeps two browse continuation points per session: twelve browses of a 600-child
// folder at once (each needs a point) all answer every child in order, never an empty list.
TEST(AddressOwnPeer, ManyBrowsesAtOnceShareTheServersContinuationPoints) {
  PeerProcess peer({"--browse-continuation-points", "2"});
  ASSERT_TRUE(peer.start());
  DataTree tree;
  DriverSession d(tree);
  auto info = d.connect_unsecured("two points", peer.url());
  ASSERT_TRUE(info.is_object()) << info;
  std::vector<int> browses;
  for (int i = 0; i < 12; ++i)
    browses.push_back(d.send("browse_node", {{"connId", info["id"]}, {"nodeId", "ns=1;s=Many"}}));
  for (int id : browses) {
    auto answer = d.wait(id);
    ASSERT_TRUE(answer.contains("ok")) << answer.dump().substr(0, 300);
    ASSERT_EQ(answer["ok"].size(), 600u);
    EXPECT_EQ(answer["ok"][599]["browse_name"], "Many.599");
  }
  EXPECT_EQ(d.finish(), 0);
}

// The driver's peak resident memory, in KiB.
long peak_rss_kib(int pid) {
  std::ifstream status("/proc/" + std::to_string(pid) + "/status");
  for (std::string line; std::getline(status, line);)
    if (line.starts_with("VmHWM:")) return std::stol(line.substr(6));
  return 0;
}

// While one connection's large answer is being converted, the driver goes on: a command that needs
// no server, a command on another connection, and the disconnect of the busy connection itself are
// all answered before the conversion's own answer. The busy connection is the driver's first, so
// its session shares the worker that reads the driver's input. Three kinds of large: many field
// values (400 empty bodies of a 1000-field structure, within the bound), few fields of which one
// is an array of nested structures (a small body whose answer is long), and few field values of
// which one is a long text (48 MiB, whose conversion also costs a small multiple of it).
TEST(AddressWide, OtherCommandsAreAnsweredWhileALargeAnswerIsConverted) {
  using namespace vellora::opcua;
  ASSERT_NE(peer_port(), 0) << "the peer is not running";
  const struct {
    const char* node;
    // The last definition that the decode reads has a field of this name: once it has passed on
    // to the client, the decode only converts.
    const char* last_field;
    std::function<void(const Json& fields)> check;
  } cases[] = {
      {"ns=1;s=Addr.Wide", "F999",
       [](const Json& fields) {
         ASSERT_EQ(fields.size(), 1000u);
         EXPECT_EQ(fields[999], Json::parse(R"({"name":"F999","data_type":"Int32","value":null})"));
       }},
      {"ns=1;s=Addr.Bag", "ItemByte",
       [](const Json& fields) {
         ASSERT_EQ(fields.size(), 2u);
         EXPECT_EQ(fields[0]["value"], 50000);
         const Json& items = fields[1]["value"];
         ASSERT_TRUE(items.is_array());
         ASSERT_EQ(items.size(), 50000u);
         const std::string item = "<AddrItem" + std::string(1000, 'x') + ">";
         EXPECT_EQ(items[0], item);
         EXPECT_EQ(items[49999], item);
       }},
      {"ns=1;s=Addr.LongText", "LongText",
       [](const Json& fields) {
         ASSERT_EQ(fields.size(), 2u);
         const Json& text = fields[0]["value"];
         ASSERT_TRUE(text.is_string());
         EXPECT_EQ(text.get_ref<const std::string&>(), std::string(48 << 20, 'x'));
         EXPECT_EQ(fields[1]["value"], nullptr);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.node);
    std::mutex m;
    std::condition_variable passed;
    bool definition_passed = false;
    auto proxy = FaultPeer::in_front_of(static_cast<std::uint16_t>(peer_port()), [&](auto chunk) {
      (void)vellora::opcua::testing::rewrite_answer<ReadResponse>(chunk, [&](ReadResponse& r) {
        for (const DataValue& v : r.results) {
          const auto* eo = v.value ? v.value->get_if<ExtensionObject>() : nullptr;
          const auto* definition = eo ? eo->get<StructureDefinition>() : nullptr;
          if (!definition) continue;
          for (const StructureField& f : definition->fields)
            if (!f.name.is_null() && f.name.str() == c.last_field) {
              std::lock_guard lock(m);
              definition_passed = true;
              passed.notify_all();
            }
        }
      });
      return std::optional<std::vector<std::uint8_t>>();
    });
    DataTree tree;
    DriverSession d(tree);
    auto busy = d.connect_unsecured("busy", url_of(proxy->port()));
    auto other = d.connect_unsecured("other", peer_url());
    ASSERT_TRUE(busy.is_object() && other.is_object()) << busy << other;
    const long rss_before = peak_rss_kib(d.pid());

    const int decode = d.send("decode_node_value", {{"connId", busy["id"]}, {"nodeId", c.node}});
    {
      std::unique_lock lock(m);
      ASSERT_TRUE(passed.wait_for(lock, 60s, [&] { return definition_passed; }));
    }
    // One command answered after the definition arrived: the decode has its answer in hand.
    EXPECT_EQ(d.ok("get_app_info")["name"], "Vellora");
    const int info = d.send("get_app_info");
    const int groups = d.send("list_groups");
    const int read = d.send("read_node_values",
                            {{"connId", other["id"]}, {"nodeIds", {"ns=1;s=ReadOnly.Int32"}}});
    const int disconnect = d.send("disconnect", {{"connId", busy["id"]}});
    for (int id : {info, groups, read, disconnect}) {
      auto answer = d.wait(id, 120s);
      EXPECT_TRUE(answer.contains("ok")) << answer.dump().substr(0, 300);
    }
    EXPECT_FALSE(d.answered(decode)) << "the conversion held the other commands back";

    auto decoded = d.wait(decode, 120s);
    ASSERT_TRUE(decoded.contains("ok")) << decoded.dump().substr(0, 300);
    const Json& elements = decoded["ok"]["elements"];
    ASSERT_FALSE(elements.empty());
    c.check(elements.back()["fields"]);
    if (std::string(c.node) == "ns=1;s=Addr.Wide") EXPECT_EQ(elements.size(), 400u);
    // The long text's message and value as it arrives, then its field's text and the answer's:
    // about twice the text. The conversion took over 5 times it when it copied the body and grew
    // the answer by doubling.
    const long grew_kib = peak_rss_kib(d.pid()) - rss_before;
    std::printf("%s: peak resident memory %ld MiB above the connected driver's\n", c.node,
                grew_kib / 1024);
#ifndef __SANITIZE_ADDRESS__  // whose quarantine keeps freed memory resident
    if (std::string(c.node) == "ns=1;s=Addr.LongText") EXPECT_LT(grew_kib, 4 * (48 << 10));
#endif
    EXPECT_EQ(d.finish(), 0);
  }
}
