// decode_node_value against a server that the test speaks for: a server whose every structure type
// names many nested structure types of its own, never the same twice (the layout is worked out
// within a bound on the types asked about, and a modest fan-out still decodes), and structures
// whose first field is a String or ByteString of tens of megabytes (the client's heap, counted by
// this binary's own operator new, grows by a small multiple of the field at most).
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <filesystem>
#include <mutex>
#include <thread>

#include "app/state.h"
#include "commands/decode/decode.h"
#include "counted_heap.h"
#include "encoded.h"
#include "fake_server.h"
#include "json/writer.h"
#include "opcua/node_ids.h"
#include "opcua/session.h"
#include "opcua/url.h"
#include "runtime/runtime.h"

namespace vellora::opcua::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The server's ids, all in namespace 2: the value's node, its type, that type's encoding; nested
// types are numbered from kFirstNested on, each one new.
const NodeId kValueNode(2, "value");
constexpr std::uint32_t kType = 1, kEncoding = 2, kFirstNested = 100;

// A body that starts with a length-prefixed run of `length` bytes `fill`.
Bytes long_body(std::size_t length, std::uint8_t fill) {
  Bytes body(4 + length, fill);
  const auto n = static_cast<std::uint32_t>(length);
  for (int i = 0; i < 4; ++i) body[i] = static_cast<std::uint8_t>(n >> (8 * i));
  return body;
}

BrowseResponse browse_answer(std::vector<NodeId> targets) {
  BrowseResult r;
  for (auto& t : targets) {
    ReferenceDescription ref;
    ref.node_id.node_id = std::move(t);
    r.references.push_back(std::move(ref));
  }
  BrowseResponse b;
  b.results.push_back(std::move(r));
  return b;
}

// Plays a server of structure types described by their DataTypeDefinition: the value (one element
// of the type kType, received undecoded with `body`), the encoding's data type, no HasComponent
// children, every type of namespace 2 a subtype of Structure, and the definition of a type made by
// `fields_of` (kType's and the nested ones' alike). Counts the requests it answers.
class StructureServer {
 public:
  using Fields = std::function<std::vector<StructureField>(std::uint32_t type)>;
  StructureServer(Bytes body, Fields fields_of)
      : value_(value_answer(std::move(body))), fields_of_(std::move(fields_of)) {}

  FakeServer::Answerer answerer() {
    return [this](const ClientChunk& c) -> std::optional<Bytes> {
      ++requests;
      if (auto read = c.decode_as<ReadRequest>()) return answer(*read);
      if (auto browse = c.decode_as<BrowseRequest>()) return answer(*browse);
      return std::nullopt;
    };
  }

  std::atomic<std::size_t> requests = 0;

 private:
  static Bytes value_answer(Bytes body) {
    ExtensionObject eo;
    eo.encoding_id = NodeId(2, kEncoding);
    eo.body_kind = ExtensionObject::Body::ByteString;
    eo.body = ByteString(std::move(body));
    ReadResponse r;
    r.results.resize(2);
    r.results[0].value = Variant(std::move(eo));
    r.results[1].value = Variant(NodeId(2, kType));
    return encoded_message(r);
  }

  std::optional<Bytes> answer(const ReadRequest& read) {
    const auto& nodes = read.nodes_to_read;
    if (nodes.size() == 2 && nodes[0].node_id == kValueNode) return value_;
    ReadResponse r;
    r.results.resize(nodes.size());  // no operation limits, nothing else known
    if (nodes.size() == 1 && nodes[0].attribute_id == attribute_ids::DataTypeDefinition &&
        nodes[0].node_id.namespace_index == 2 && nodes[0].node_id.is_numeric()) {
      StructureDefinition d;
      d.base_data_type = NodeId(ids::Structure);
      d.fields = fields_of_(nodes[0].node_id.numeric());
      r.results[0].value = Variant(make_extension_object(std::move(d)));
    }
    return encoded_message(r);
  }

  std::optional<Bytes> answer(const BrowseRequest& browse) {
    if (browse.nodes_to_browse.size() != 1) return std::nullopt;
    const BrowseDescription& d = browse.nodes_to_browse[0];
    if (d.reference_type_id == NodeId(ids::HasEncoding))
      return encoded_message(browse_answer({NodeId(2, kType)}));
    if (d.reference_type_id == NodeId(ids::HasSubtype) && d.node_id.namespace_index == 2)
      return encoded_message(browse_answer({NodeId(ids::Structure)}));
    return encoded_message(browse_answer({}));
  }

  const Bytes value_;
  const Fields fields_of_;
};

StructureField field(std::string name, NodeId type) {
  StructureField f;
  f.name = String(std::move(name));
  f.data_type = std::move(type);
  f.value_rank = -1;
  return f;
}

// Each definition names `fan_out` nested types never named before.
StructureServer::Fields fan_out(std::size_t n) {
  auto next = std::make_shared<std::atomic<std::uint32_t>>(kFirstNested);
  return [n, next](std::uint32_t) {
    std::vector<StructureField> fields;
    for (std::size_t i = 0; i < n; ++i)
      fields.push_back(field("N" + std::to_string(i), NodeId(2, next->fetch_add(1))));
    return fields;
  };
}

// The decode's answer (as text, or its error) and the heap's growth at the peak.
struct Outcome {
  bool ended = false;
  Result<std::string> answer = Error{"no answer"};
  std::size_t heap_grew = 0;
};

Result<std::string> as_text(Result<app::Json> r) {
  if (!r) return Error{r.error()};
  return json::to_text(r.value());
}

// The command's answer in a form that co_spawn can hand over.
struct Answered {
  std::optional<Result<app::Json>> answer;
};

Answered answered(Result<app::Json> r) {
  Answered a;
  a.answer = std::move(r);
  return a;
}

asio::awaitable<Answered> decode(runtime::Runtime& rt, std::shared_ptr<app::AppState> state) {
  auto r = co_await commands::decode_node_value(rt, std::move(state), "c1", "ns=2;s=value");
  co_return answered(std::move(r));
}

Outcome decode_against(StructureServer& script) {
  runtime::Runtime rt{2};
  FakeServer server;
  ClientConfig config = default_client_config();
  config.request_timeout = std::chrono::seconds(60);
  config.keep_alive_interval = std::chrono::seconds(600);  // no keep-alive read between
  const EndpointDescription endpoint = server.endpoint();
  auto session = std::make_shared<Session>(rt.executor(), config, *parse_opc_tcp_url(server.url()),
                                           endpoint, make_none_policy(), UserIdentity::anonymous());
  session->start();
  Outcome out;
  EXPECT_TRUE(server.accept_channel());
  EXPECT_TRUE(server.answer_session(endpoint));
  auto settled = asio::co_spawn(rt.executor(), session->wait_until_settled(), asio::use_future);
  EXPECT_EQ(settled.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  if (!settled.valid() || !settled.get()) return out;

  auto state = std::make_shared<app::AppState>(std::filesystem::temp_directory_path(),
                                               app::sqlite::Database{});
  app::ConnectionEntry entry;
  entry.stored.name = "decode";
  entry.live->open(session, nullptr, {});
  state->connections.insert("c1", std::move(entry));

  std::thread serving([&] { server.serve(script.answerer()); });
  const std::size_t before = vellora::testing::heap_live_bytes();
  vellora::testing::reset_heap_peak();
  auto done = asio::co_spawn(rt.executor(), decode(rt, state), asio::use_future);
  out.ended = done.wait_for(std::chrono::seconds(120)) == std::future_status::ready;
  out.heap_grew = vellora::testing::heap_peak_bytes() - before;
  session->abort();
  serving.join();
  if (out.ended) out.answer = as_text(std::move(*done.get().answer));
  return out;
}

TEST(DecodeBounds, ALayoutAsksAboutABoundedNumberOfTypes) {
  // Fan-out 3 down to the depth that nested structures are followed: 484 types asked about, an
  // honest answer. Fan-out 200: past the bound after a few of the 1.6 billion types it names.
  StructureServer modest(Bytes{}, fan_out(3));
  const Outcome decoded = decode_against(modest);
  ASSERT_TRUE(decoded.ended);
  ASSERT_TRUE(decoded.answer) << decoded.answer.error();
  EXPECT_EQ(decoded.answer.value(),
            R"({"element_type":"ns=2;i=1","is_array":false,"elements":[{"index":0,"fields":[)"
            R"({"name":"N0","data_type":"ns=2;i=100","value":null},)"
            R"({"name":"N1","data_type":"ns=2;i=101","value":null},)"
            R"({"name":"N2","data_type":"ns=2;i=102","value":null}]}]})");

  StructureServer hostile(Bytes{}, fan_out(200));
  const Outcome refused = decode_against(hostile);
  ASSERT_TRUE(refused.ended) << "the layout was still being worked out";
  ASSERT_FALSE(refused.answer);
  EXPECT_EQ(refused.answer.error(), "structure layout too large: more than 1000 data types");
  // A definition's Browse and Read, or a supertype's Browse, per type asked about.
  EXPECT_LE(hostile.requests.load(), 2 * commands::kMaxLayoutTypes + 10);
  EXPECT_GT(hostile.requests.load(), commands::kMaxLayoutTypes);
}

TEST(DecodeBounds, ALongFieldCostsASmallMultipleOfItsBytes) {
  // A text of 48 MiB, and a byte string of 24 MiB (48 MiB as hexadecimal), each as the first
  // field of a structure.
  const struct {
    const char* type;
    std::uint32_t type_id;
    std::size_t bytes;
    std::uint8_t fill;
    char shown;                  // the text of each byte
    std::size_t halves_at_most;  // the heap's growth at the peak, in halves of the body
  } cases[] = {
      // The message arriving beside its decoded value takes about 2.8 times the body, more
      // than the conversion: the old one's copies took 5 times it.
      {"String", ids::String, std::size_t{48} << 20, 'x', 'x', 7},
      // Here the conversion weighs most: the body and the field's text (2 times the body), then
      // that text and the answer's (4 times it), one after the other. A body kept or copied, or
      // an answer grown by doubling past its text, takes it to 5 times or more.
      {"ByteString", ids::ByteString, std::size_t{24} << 20, 0x77, '7', 9},
  };
  constexpr std::size_t kText = std::size_t{48} << 20;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type);
    StructureServer script(long_body(c.bytes, c.fill), [&](std::uint32_t) {
      return std::vector<StructureField>{field("Long", NodeId(c.type_id)),
                                         field("After", NodeId(ids::Int32))};
    });
    const Outcome out = decode_against(script);
    std::printf("%s: heap at the peak %.1f MiB above the start for a field of %zu MiB\n", c.type,
                static_cast<double>(out.heap_grew) / (1 << 20), c.bytes >> 20);
    ASSERT_TRUE(out.ended);
    ASSERT_TRUE(out.answer) << out.answer.error();
    const std::string& text = out.answer.value();
    const std::string head =
        R"({"element_type":"ns=2;i=1","is_array":false,"elements":[{"index":0,"fields":[)"
        R"({"name":"Long","data_type":")" +
        std::string(c.type) + R"(","value":")";
    const std::string tail = R"("},{"name":"After","data_type":"Int32","value":null}]}]})";
    ASSERT_EQ(text.size(), head.size() + kText + tail.size());
    EXPECT_EQ(text.compare(0, head.size(), head), 0);
    EXPECT_EQ(text.compare(text.size() - tail.size(), tail.size(), tail), 0);
    EXPECT_EQ(text.find_first_not_of(c.shown, head.size()), head.size() + kText);
    EXPECT_LT(out.heap_grew, c.bytes * c.halves_at_most / 2)
        << out.heap_grew << " bytes at the peak";
  }
}

}  // namespace
}  // namespace vellora::opcua::testing
