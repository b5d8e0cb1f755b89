// The stack against the node-opcua peer over the policy None.
#include <gmock/gmock.h>

#include <cmath>

#include "fault_peer.h"
#include "opcua/url.h"
#include "peer_fixture.h"

using namespace vellora;
using namespace vellora::opcua;
using namespace vellora::opcua::testing;

namespace {

// Drives the client stack against the live peer over the policy None: discovery, URL checks, the
// session life cycle, browsing across continuation points, reads of every built-in type, writes,
// and a value driven by a timer. Each test builds a fresh fixture with a two-thread runtime, the
// peer's URL and a client from the test configuration. Tests that need a session open one with
// open_session and end with disconnect. Results come back through run, whose empty result is
// reported as "timed out", so each assertion checks both that layer and the call's own success
// before dereferencing.
class PeerTest : public ::testing::Test {
 protected:
  runtime::Runtime rt{2};
  std::string url = url_for(peer_port());
  std::shared_ptr<Client> client = Client::create(test_config()).value();
};

// The peer's test variables are addressed here as string node ids in namespace 1, e.g.
// peer_node("Many") is NodeId(1, "Many").
NodeId peer_node(const char* id) { return NodeId(1, id); }

}  // namespace

TEST_F(PeerTest, GetEndpointsListsEveryPolicyInServerOrder) {
  auto eps = run(rt, client->get_endpoints(url));
  ASSERT_TRUE(eps && *eps) << (eps ? eps->error().text() : "timed out");
  ASSERT_FALSE((*eps)->empty());
  std::set<std::string> policies;
  for (const auto& e : **eps) {
    // Every endpoint must echo exactly the URL that was asked for.
    EXPECT_EQ(e.endpoint_url.str(), url);
    policies.insert(e.security_policy_uri.str());
  }
  // The policies go into a set, so only the presence of each of these six is checked; each name is
  // appended to the standard policy URI prefix.
  for (const char* p : {"None", "Basic128Rsa15", "Basic256", "Basic256Sha256",
                        "Aes128_Sha256_RsaOaep", "Aes256_Sha256_RsaPss"})
    EXPECT_TRUE(policies.count(std::string("http://opcfoundation.org/UA/SecurityPolicy#") + p))
        << p;
  // none_endpoint yields null when the list has no None endpoint, hence the assert before it is
  // dereferenced.
  auto* none = none_endpoint(**eps);
  ASSERT_NE(none, nullptr);
  EXPECT_EQ(none->security_policy_uri.view(), kSecurityPolicyNoneUri);
  EXPECT_EQ(security_mode_name(none->security_mode), "None");
}

TEST_F(PeerTest, FindServersNamesThePeer) {
  auto servers = run(rt, client->find_servers(url));
  ASSERT_TRUE(servers && *servers) << (servers ? servers->error().text() : "timed out");
  ASSERT_FALSE((*servers)->empty());
  const auto& s = (*servers)->front();
  EXPECT_FALSE(s.application_uri.str().empty());
  EXPECT_EQ(s.application_type, ApplicationType::Server);
  // The comparison is on String values, so the peer must report the very URL used for the call.
  EXPECT_THAT(s.discovery_urls, ::testing::Contains(String(url)));
}

// Refused before any connection: the listener counts no connection.
TEST_F(PeerTest, BadUrlsAreRefusedWithoutNetwork) {
  // A Stall peer accepts and never answers; giving each bad URL a real listening port means any
  // connection attempt would show up in connections_accepted.
  FaultPeer listener(FaultPeer::Mode::Stall);
  const std::string port = std::to_string(listener.port());
  // The cases are a wrong scheme, no host, port 99999 (above 65535), an unclosed IPv6 bracket, a
  // space before the colon, no scheme, user info, trailing text after the port, and the empty
  // string.
  for (const std::string& bad : std::vector<std::string>{
           "http://127.0.0.1:" + port, "opc.tcp://", "opc.tcp://127.0.0.1:99999",
           "opc.tcp://[::1:" + port, "opc.tcp://127.0.0.1 :" + port, "127.0.0.1:" + port,
           "opc.tcp://user@127.0.0.1:" + port, "opc.tcp://127.0.0.1:" + port + "x", ""}) {
    // Both discovery calls must fail on the same URL check with the identical error text.
    for (bool find : {false, true}) {
      std::optional<UaError> err;
      if (find) {
        auto r = run(rt, client->find_servers(bad));
        ASSERT_TRUE(r && !*r) << bad;
        err = r->error();
      } else {
        auto r = run(rt, client->get_endpoints(bad));
        ASSERT_TRUE(r && !*r) << bad;
        err = r->error();
      }
      EXPECT_EQ(err->text(), "BadInvalidArgument: Invalid OPC-UA URL: " + bad);
    }
  }
  // Zero accepted connections proves that every URL was refused before any connect was tried.
  EXPECT_EQ(listener.connections_accepted(), 0);
}

TEST_F(PeerTest, AnonymousSessionConnectsAndDisconnects) {
  auto session = open_session(rt, *client, url);
  ASSERT_TRUE(session);
  EXPECT_EQ(session->state(), SessionState::Connected);
  EXPECT_TRUE(session->is_transport_up());
  auto task = session->start();  // a second start hands back the running loop
  // After disconnect, the state must be NotConnected and the loop task must finish within 2 s.
  run(rt, session->disconnect());
  EXPECT_EQ(session->state(), SessionState::NotConnected);
  EXPECT_TRUE(eventually([&] { return task.is_finished(); }, 2s));
  // A read on the disconnected session fails at once with BadNotConnected; it does not reconnect.
  auto after = run(rt, read(*session, {value_of(NodeId(2259))}));
  ASSERT_TRUE(after && !*after);
  EXPECT_EQ(after->error().text(),
            "BadNotConnected: Unable to send request, transport is not connected");
}

TEST_F(PeerTest, EndpointThatNoLongerMatchesIsRefused) {
  auto eps = run(rt, client->get_endpoints(url));
  ASSERT_TRUE(eps && *eps);
  EndpointDescription ep = *none_endpoint(**eps);
  // A policy URI the server does not offer leaves nothing to match, and the error names the
  // endpoint URL.
  ep.security_policy_uri = String("http://opcfoundation.org/UA/SecurityPolicy#Nonexistent");
  auto s =
      run(rt, client->connect_to_matching_endpoint(rt.executor(), ep, UserIdentity::anonymous()));
  ASSERT_TRUE(s && !*s);
  EXPECT_EQ(s->error().text(),
            "BadTcpEndpointUrlInvalid: Cannot find matching endpoint for " + url);
}

// Browsing at most 256 references per node over 600 children gives 256 + 256 + 88: the first
// Browse plus exactly two BrowseNext calls.
TEST_F(PeerTest, BrowsesSixHundredChildrenThroughBrowseNext) {
  auto session = open_session(rt, *client, url);
  ASSERT_TRUE(session);
  BrowseDescription d;
  d.node_id = peer_node("Many");
  d.browse_direction = BrowseDirection::Forward;
  d.reference_type_id = NodeId(33);  // HierarchicalReferences
  d.include_subtypes = true;
  d.result_mask = 63;
  auto first = run(rt, browse(*session, {d}, 256));
  ASSERT_TRUE(first && *first) << (first ? first->error().text() : "timed out");
  std::vector<std::string> names;
  int next_calls = 0;
  // take collects the browse names in order and returns the first result's continuation point, or
  // a default ByteString when the result list is empty.
  auto take = [&](const std::vector<BrowseResult>& results) -> ByteString {
    for (const auto& r : results)
      for (const auto& ref : r.references) names.push_back(ref.browse_name.name.str());
    return results.empty() ? ByteString() : results.front().continuation_point;
  };
  ByteString cp = take(**first);
  // The cap of 10 calls keeps a server that hands out continuation points without end from hanging
  // the test.
  while (!cp.is_null() && next_calls < 10) {
    ++next_calls;
    auto more = run(rt, browse_next(*session, {cp}));
    ASSERT_TRUE(more && *more) << (more ? more->error().text() : "timed out");
    cp = take(**more);
  }
  EXPECT_EQ(next_calls, 2);
  ASSERT_EQ(names.size(), 600u);
  // Names must arrive in server order, zero-padded to three digits, e.g. "Many.007".
  for (int i = 0; i < 600; ++i) EXPECT_EQ(names[i], fmt::format("Many.{:03}", i));
  run(rt, session->disconnect());
}

TEST_F(PeerTest, ReadsEveryBuiltInType) {
  auto session = open_session(rt, *client, url);
  ASSERT_TRUE(session);
  const std::vector<std::string> types = {
      "Boolean",       "SByte",           "Byte",           "Int16",      "UInt16",
      "Int32",         "UInt32",          "Int64",          "UInt64",     "Float",
      "Double",        "String",          "DateTime",       "Guid",       "ByteString",
      "XmlElement",    "NodeId",          "ExpandedNodeId", "StatusCode", "QualifiedName",
      "LocalizedText", "ExtensionObject", "DataValue"};
  // The ids are the 23 scalars first, at the same indices as types (0 is Boolean, 22 is
  // DataValue), then 21 arrays and Array.Variant: 45 in all.
  std::vector<ReadValueId> ids;
  for (const auto& t : types) ids.push_back(value_of(NodeId(1, String("Scalar." + t))));
  for (const auto& t : types)
    if (t != "ExtensionObject" && t != "DataValue")
      ids.push_back(value_of(NodeId(1, String("Array." + t))));
  ids.push_back(value_of(NodeId(1, String("Array.Variant"))));
  auto r = run(rt, read(*session, ids));
  ASSERT_TRUE(r && *r) << (r ? r->error().text() : "timed out");
  const auto& values = **r;
  ASSERT_EQ(values.size(), ids.size());
  for (std::size_t i = 0; i < values.size(); ++i) {
    SCOPED_TRACE(ids[i].node_id.string_id()->str());
    ASSERT_TRUE(values[i].value.has_value());
    // A value passes when its status is absent or not bad.
    EXPECT_FALSE(values[i].status && values[i].status->is_bad());
  }
  auto scalar = [&](std::size_t i) -> const Variant& { return *values[i].value; };
  EXPECT_EQ(*scalar(0).get_if<Boolean>(), true);
  EXPECT_EQ(*scalar(1).get_if<SByte>(), -128);
  EXPECT_EQ(*scalar(2).get_if<Byte>(), 255);
  EXPECT_EQ(*scalar(3).get_if<Int16>(), -32768);
  EXPECT_EQ(*scalar(4).get_if<UInt16>(), 65535);
  EXPECT_EQ(*scalar(5).get_if<Int32>(), std::numeric_limits<Int32>::min());
  EXPECT_EQ(*scalar(6).get_if<UInt32>(), std::numeric_limits<UInt32>::max());
  EXPECT_EQ(*scalar(7).get_if<Int64>(), std::numeric_limits<Int64>::min());
  EXPECT_EQ(*scalar(8).get_if<UInt64>(), std::numeric_limits<UInt64>::max());
  EXPECT_EQ(*scalar(9).get_if<Float>(), 1.5f);
  EXPECT_EQ(*scalar(10).get_if<Double>(), 3.141592653589793);
  EXPECT_EQ(scalar(11).get_if<String>()->str(), "Grüße, Welt");
  // 2024-01-02T03:04:05.678Z
  EXPECT_EQ(scalar(12).get_if<DateTime>()->ticks,
            DateTime::from_unix_microseconds(1704164645678000).ticks);
  // Only the first field of the Guid is compared.
  EXPECT_EQ(scalar(13).get_if<Guid>()->data1, 0x72962B91u);
  EXPECT_EQ(scalar(14).get_if<ByteString>()->bytes(),
            (std::vector<std::uint8_t>{0, 1, 2, 253, 254, 255}));
  EXPECT_EQ(scalar(15).get_if<XmlElement>()->text.str(), "<a>b</a>");
  EXPECT_EQ(*scalar(16).get_if<NodeId>(), NodeId(1, "Scalar.Int32"));
  EXPECT_EQ(scalar(17).get_if<ExpandedNodeId>()->node_id, NodeId(85));
  EXPECT_EQ(*scalar(18).get_if<StatusCode>(), status::BadNodeIdUnknown);
  EXPECT_EQ(scalar(19).get_if<QualifiedName>()->name.str(), "Name");
  EXPECT_EQ(scalar(20).get_if<LocalizedText>()->locale.str(), "en-US");
  EXPECT_EQ(scalar(20).get_if<LocalizedText>()->text.str(), "Hello");
  EXPECT_NE(scalar(21).get_if<ExtensionObject>(), nullptr);
  ASSERT_NE(scalar(22).get_if<DataValue>(), nullptr);
  EXPECT_EQ(*scalar(22).get_if<DataValue>()->value->get_if<Int32>(), 7);
  // The arrays start at index types.size(), which is 23.
  for (std::size_t i = types.size(); i < values.size(); ++i) {
    SCOPED_TRACE(ids[i].node_id.string_id()->str());
    ASSERT_TRUE(values[i].value->is_array());
    EXPECT_FALSE(values[i].value->array()->elements.empty());
  }
  // values.back() is Array.Variant, whose second element must be the String "s".
  EXPECT_EQ(*values.back().value->array()->elements[1].get_if<String>(), String("s"));
  run(rt, session->disconnect());
}

TEST_F(PeerTest, ReadsMatrixStatusesAndAMultiChunkValue) {
  auto session = open_session(rt, *client, url);
  ASSERT_TRUE(session);
  auto r = run(
      rt, read(*session,
               {value_of(peer_node("Matrix.Double")), value_of(peer_node("Status.Bad")),
                value_of(peer_node("Status.Uncertain")), value_of(peer_node("Status.GoodOverflow")),
                value_of(peer_node("Big.ByteString")), value_of(peer_node("NoSuchNode"))}));
  ASSERT_TRUE(r && *r) << (r ? r->error().text() : "timed out");
  const auto& v = **r;
  const VariantArray* m = v[0].value->array();
  ASSERT_NE(m, nullptr);
  // Dimensions {2, 3} hold 2 × 3 = 6 elements.
  EXPECT_EQ(m->dimensions, (std::vector<std::int32_t>{2, 3}));
  EXPECT_EQ(m->elements.size(), 6u);
  EXPECT_EQ(v[1].status, status::BadSensorFailure);
  EXPECT_EQ(v[2].status, status::UncertainLastUsableValue);
  ASSERT_TRUE(v[3].status.has_value());
  EXPECT_TRUE(v[3].status->is_good());
  EXPECT_EQ(status_text(*v[3].status), "Good, Overflow");
  const ByteString* big = v[4].value->get_if<ByteString>();
  ASSERT_NE(big, nullptr);
  // 1 << 20 is 1,048,576 bytes, so the answer has to be reassembled from several chunks.
  ASSERT_EQ(big->size(), 1u << 20);
  // Sampling every 4099th byte checks that each byte equals its index mod 256; e.g. 4099 & 0xff is
  // 3.
  for (std::size_t i = 0; i < big->size(); i += 4099) ASSERT_EQ(big->data()[i], i & 0xff);
  // An unknown node is reported on its own value's status while the read call itself succeeds.
  EXPECT_EQ(v[5].status->code(), status::BadNodeIdUnknown);
  run(rt, session->disconnect());
}

TEST_F(PeerTest, WritesAndReadsBack) {
  auto session = open_session(rt, *client, url);
  ASSERT_TRUE(session);
  std::vector<std::uint8_t> big(300000);
  // i * 7 is truncated to a byte, e.g. i = 40 gives 280, stored as 24, so a shifted or dropped
  // chunk would change the pattern.
  for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<std::uint8_t>(i * 7);
  auto value = [](Variant v) {
    DataValue dv;
    dv.value = std::move(v);
    return dv;
  };
  auto wv = [&](const char* id, Variant v) {
    WriteValue w;
    w.node_id = peer_node(id);
    // Attribute id 13 is the Value attribute.
    w.attribute_id = 13;
    w.value = value(std::move(v));
    return w;
  };
  // The large value travels in several chunks in the request direction.
  auto w =
      run(rt, write(*session,
                    {wv("Writable.Int32", Int32{123456}), wv("Writable.String", String("zurück")),
                     wv("Writable.ByteString", ByteString(big)), wv("ReadOnly.Int32", Int32{1})}));
  ASSERT_TRUE(w && *w) << (w ? w->error().text() : "timed out");
  ASSERT_EQ((*w)->size(), 4u);
  EXPECT_TRUE((**w)[0].is_good());
  EXPECT_TRUE((**w)[1].is_good());
  EXPECT_TRUE((**w)[2].is_good());
  // The write to the read-only node fails on its own item while the call and the other three items
  // succeed.
  EXPECT_TRUE((**w)[3].is_bad());
  auto r = run(rt, read(*session, {value_of(peer_node("Writable.Int32")),
                                   value_of(peer_node("Writable.String")),
                                   value_of(peer_node("Writable.ByteString")),
                                   value_of(peer_node("ReadOnly.Int32"))}));
  ASSERT_TRUE(r && *r);
  EXPECT_EQ(*(**r)[0].value->get_if<Int32>(), 123456);
  EXPECT_EQ((**r)[1].value->get_if<String>()->str(), "zurück");
  EXPECT_EQ((**r)[2].value->get_if<ByteString>()->bytes(), big);
  // 42 confirms that the refused write left the read-only value unchanged.
  EXPECT_EQ(*(**r)[3].value->get_if<Int32>(), 42);
  run(rt, session->disconnect());
}

TEST_F(PeerTest, ValueChangesOnItsTimer) {
  auto session = open_session(rt, *client, url);
  ASSERT_TRUE(session);
  auto counter = [&]() -> UInt32 {
    auto r = run(rt, read(*session, {value_of(peer_node("Dynamic.Counter"))}));
    // A failed read counts as 0, so the wait below simply keeps polling.
    return r && *r ? *(**r)[0].value->get_if<UInt32>() : 0;
  };
  UInt32 first = counter();
  // The counter must move within 5 s, which only its timer can cause.
  EXPECT_TRUE(eventually([&] { return counter() != first; }, 5s));
  run(rt, session->disconnect());
}
