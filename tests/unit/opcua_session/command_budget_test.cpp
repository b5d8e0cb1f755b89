// One command's many answers against one budget: a server that announces MaxNodesPerRead = 1 and
// answers each Read with a large value, or hands out a large reference per browse page for as long
// as it is asked; and discovery answers of very many endpoints or servers. The command fails with
// "the answer is larger than {cap} MiB" at the answer that takes it past the cap, a poll cycle
// sends nothing, and the client's heap (counted by this binary's own operator new,
// counted_heap.h) grows by a small multiple of the cap at most. The cap is the client's
// max_answer_bytes, 16 MiB here instead of 256 so that the test stays small.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "app/state.h"
#include "commands/browse/browse.h"
#include "commands/browse/read.h"
#include "commands/connection/client.h"
#include "commands/discovery/discovery.h"
#include "commands/monitor/polling.h"
#include "counted_heap.h"
#include "fake_server.h"
#include "json/writer.h"
#include "opcua/client.h"
#include "opcua/node_ids.h"
#include "opcua/session.h"
#include "opcua/url.h"
#include "runtime/runtime.h"

namespace vellora::opcua::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;

constexpr std::size_t kCap = std::size_t{16} << 20;
constexpr std::size_t kPages = 30;
// A value of this many empty LocalizedTexts (one byte each on the wire) takes about half the cap
// once decoded; a browse page's one reference has a display name of an eighth of it.
constexpr std::size_t kElements = 100'000;
constexpr std::size_t kNameBytes = kCap / 8;

Bytes value_answer() {
  std::vector<Variant> texts(kElements, Variant(LocalizedText{}));
  DataValue dv;
  dv.value = Variant::array(BuiltinType::LocalizedText, std::move(texts));
  ReadResponse r;
  r.results.push_back(std::move(dv));
  return encoded_message(r);
}

// MaxNodesPerRead = 1; no other limit.
Bytes limits_answer() {
  ReadResponse r;
  r.results.resize(5);
  r.results[0].value = Variant(UInt32{1});
  return encoded_message(r);
}

BrowseResult page(bool more) {
  ReferenceDescription ref;
  ref.node_id.node_id = NodeId(2, "child");
  ref.browse_name.name = String("child");
  ref.display_name.text = String(std::string(kNameBytes, 'x'));
  ref.node_class = NodeClass::Variable;
  BrowseResult r;
  r.references.push_back(std::move(ref));
  if (more) r.continuation_point = ByteString(std::vector<std::uint8_t>{1});
  return r;
}

// The server's answers, made before the heap is counted.
struct Answers {
  Bytes limits = limits_answer();
  Bytes value = value_answer();
  Bytes browse_more, next_more, next_last, released;
  Answers() {
    BrowseResponse b;
    b.results.push_back(page(true));
    browse_more = encoded_message(b);
    BrowseNextResponse more, last;
    more.results.push_back(page(true));
    last.results.push_back(page(false));
    next_more = encoded_message(more);
    next_last = encoded_message(last);
    released = encoded_message(BrowseNextResponse{});
  }
};

// Pages 2.. of a browse come from BrowseNext; the last of `pages` has no continuation point.
FakeServer::Answerer answerer(const Answers& a, std::size_t pages) {
  auto served = std::make_shared<std::size_t>(1);
  return [&a, pages, served](const ClientChunk& c) -> std::optional<Bytes> {
    if (auto read = c.decode_as<ReadRequest>()) {
      const bool limits =
          read->nodes_to_read.size() == 5 &&
          read->nodes_to_read[0].node_id ==
              NodeId(ids::Server_ServerCapabilities_OperationLimits_MaxNodesPerRead);
      return limits ? a.limits : a.value;
    }
    if (c.decode_as<BrowseRequest>()) return a.browse_more;
    if (auto next = c.decode_as<BrowseNextRequest>()) {
      if (next->release_continuation_points) return a.released;
      return ++*served < pages ? a.next_more : a.next_last;
    }
    return std::nullopt;
  };
}

// What a command answered, or the events a poll cycle sent.
struct Outcome {
  std::optional<Result<app::Json>> answer;
  std::size_t events = 0;
};

// Made outside the coroutines: g++ 12 mishandles a braced list around a co_await.
Outcome answered(Result<app::Json> answer) {
  Outcome o;
  o.answer = std::move(answer);
  return o;
}

using Command = std::function<asio::awaitable<Outcome>(std::shared_ptr<app::AppState>,
                                                       std::shared_ptr<Session>)>;

Command read_values(std::size_t nodes) {
  return [nodes](std::shared_ptr<app::AppState> state,
                 std::shared_ptr<Session>) -> asio::awaitable<Outcome> {
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < nodes; ++i) ids.push_back("ns=2;i=" + std::to_string(i + 1));
    auto answer = co_await commands::read_node_values(state, "c1", std::move(ids));
    co_return answered(std::move(answer));
  };
}

asio::awaitable<Outcome> read_one_node(std::shared_ptr<app::AppState> state,
                                       std::shared_ptr<Session>) {
  auto answer = co_await commands::read_node(state, "c1", "ns=2;i=1");
  co_return answered(std::move(answer));
}

asio::awaitable<Outcome> browse_one_node(std::shared_ptr<app::AppState> state,
                                         std::shared_ptr<Session>) {
  auto answer = co_await commands::browse_node(state, "c1", "ns=2;i=1");
  co_return answered(std::move(answer));
}

Command poll_cycle(std::size_t nodes) {
  return [nodes](std::shared_ptr<app::AppState>,
                 std::shared_ptr<Session> session) -> asio::awaitable<Outcome> {
    std::vector<std::string> ids;
    for (std::size_t i = 0; i < nodes; ++i) ids.push_back("ns=2;i=" + std::to_string(i + 1));
    auto events = std::make_shared<std::size_t>(0);
    commands::EventSink sink{[events](std::string, std::string) { ++*events; }, nullptr};
    app::PollSignal signal;
    commands::FailingNodes failing;
    co_await commands::poll_once(session, ids, "c1", sink, signal, failing);
    Outcome o;
    o.events = *events;
    co_return o;
  };
}

TEST(CommandBudget, ManyAnswersOfOneCommandShareOneBudget) {
  struct Case {
    const char* what;
    Command command;
    std::size_t pages;  // of a browse
    bool fits;          // within the cap: answers (or sends an event per node)
    std::size_t events;
  } cases[] = {
      {"read_node_values of 12 nodes, one per Read", read_values(12), 0, false, 0},
      {"read_node, one attribute per Read", read_one_node, 0, false, 0},
      {"browse_node over 30 pages", browse_one_node, kPages, false, 0},
      {"a poll cycle of 12 nodes", poll_cycle(12), 0, false, 0},
      {"read_node_values of one node", read_values(1), 0, true, 0},
      {"browse_node over 2 pages", browse_one_node, 2, true, 0},
      {"a poll cycle of one node", poll_cycle(1), 0, true, 1},
  };
  const Answers answers;
  runtime::Runtime rt{2};
  const std::string too_large = fmt::format("the answer is larger than {} MiB", kCap >> 20);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeServer server;
    ClientConfig config = default_client_config();
    config.request_timeout = std::chrono::seconds(60);
    config.keep_alive_interval = std::chrono::seconds(600);  // no keep-alive read between
    config.decode_limits.max_answer_bytes = kCap;
    const EndpointDescription endpoint = server.endpoint();
    auto session =
        std::make_shared<Session>(rt.executor(), config, *parse_opc_tcp_url(server.url()), endpoint,
                                  make_none_policy(), UserIdentity::anonymous());
    session->start();
    ASSERT_TRUE(server.accept_channel());
    ASSERT_TRUE(server.answer_session(endpoint));
    auto settled = asio::co_spawn(rt.executor(), session->wait_until_settled(), asio::use_future);
    ASSERT_EQ(settled.wait_for(std::chrono::seconds(60)), std::future_status::ready);
    ASSERT_TRUE(settled.get());

    auto state = std::make_shared<app::AppState>(std::filesystem::temp_directory_path(),
                                                 app::sqlite::Database{});
    app::ConnectionEntry entry;
    entry.stored.name = "budget";
    entry.live->open(session, nullptr, {});
    state->connections.insert("c1", std::move(entry));

    std::atomic<bool> served = false;
    std::thread serving([&] { served = server.serve(answerer(answers, c.pages)); });
    const std::size_t before = vellora::testing::heap_live_bytes();
    vellora::testing::reset_heap_peak();
    auto done = asio::co_spawn(rt.executor(), c.command(state, session), asio::use_future);
    const bool ended = done.wait_for(std::chrono::seconds(120)) == std::future_status::ready;
    const std::size_t grew = vellora::testing::heap_peak_bytes() - before;
    session->abort();
    serving.join();
    ASSERT_TRUE(ended);
    EXPECT_TRUE(served);
    const Outcome out = done.get();

    // The decoded answers within the cap, the message in hand and the answer's text within what
    // is left: without the shared budget each row keeps 4 to 8 times the cap.
    EXPECT_LT(grew, 3 * kCap) << grew << " bytes at the peak";
    if (out.answer) {
      const auto& answer = *out.answer;
      if (c.fits) {
        EXPECT_TRUE(answer) << answer.error();
      } else {
        EXPECT_FALSE(answer);
        if (!answer) {
          EXPECT_EQ(answer.error(), too_large);
        }
      }
    } else {
      EXPECT_EQ(out.events, c.events);
    }
  }
}

// Discovery answers: a GetEndpoints or FindServers answer of very many elements with nothing in
// them (a few dozen bytes each on the wire, a few hundred decoded), of a few endpoints whose text
// is six times their size (a URL of control characters, each written in six characters), or the
// GetEndpoints answer of a connection attempt.
constexpr std::size_t kUrlBytes = 4096;

EndpointDescription wide_url_endpoint() {
  EndpointDescription e;
  e.endpoint_url = String(std::string(kUrlBytes, '\x01'));
  return e;
}

Bytes endpoints_answer(std::vector<EndpointDescription> endpoints) {
  GetEndpointsResponse r;
  r.endpoints = std::move(endpoints);
  return encoded_message(r);
}

Bytes servers_answer(std::size_t count) {
  FindServersResponse r;
  r.servers.resize(count);
  return encoded_message(r);
}

struct Discovery {
  const char* what;
  enum Ask { endpoints, servers, connect } ask;
  Bytes answer;  // to every request
  bool fits;
  std::size_t items;  // in the answer, when it fits
};

TEST(CommandBudget, DiscoveryAnswersKeepWithinTheBudget) {
  const std::size_t decoded_endpoint = sizeof(EndpointDescription);
  const std::size_t decoded_server = sizeof(ApplicationDescription);
  FakeServer probe;  // for the endpoint a connection attempt can choose
  std::vector<EndpointDescription> chosen_and_more{probe.endpoint()};
  chosen_and_more.resize(kCap * 12 / 10 / decoded_endpoint);
  std::vector<Discovery> cases;
  cases.push_back({"get_endpoints, four times the cap of empty endpoints", Discovery::endpoints,
                   endpoints_answer(std::vector<EndpointDescription>(4 * kCap / decoded_endpoint)),
                   false, 0});
  cases.push_back({"find_servers, four times the cap of empty servers", Discovery::servers,
                   servers_answer(4 * kCap / decoded_server), false, 0});
  cases.push_back({"get_endpoints, a quarter of the cap decoded, its text past it",
                   Discovery::endpoints,
                   endpoints_answer(std::vector<EndpointDescription>(
                       kCap / 4 / (kUrlBytes + decoded_endpoint), wide_url_endpoint())),
                   false, 0});
  cases.push_back({"connect, an endpoint list of twelve tenths of the cap", Discovery::connect,
                   endpoints_answer(chosen_and_more), false, 0});
  cases.push_back({"get_endpoints, ten endpoints", Discovery::endpoints,
                   endpoints_answer(std::vector<EndpointDescription>(10)), true, 10});
  cases.push_back({"find_servers, ten servers", Discovery::servers, servers_answer(10), true, 10});

  runtime::Runtime rt{2};
  const auto store =
      std::filesystem::temp_directory_path() / ("vellora-discovery-" + std::to_string(::getpid()));
  ClientConfig config = discovery_client_config(store.string());
  config.decode_limits.max_answer_bytes = kCap;
  auto client = Client::create(config);
  ASSERT_TRUE(client) << client.error();
  auto state = std::make_shared<app::AppState>(store, app::sqlite::Database{});
  const std::string too_large = fmt::format("the answer is larger than {} MiB", kCap >> 20);

  for (const Discovery& c : cases) {
    SCOPED_TRACE(c.what);
    FakeServer server;
    // A channel of its own for each request; a connection attempt that fails on its endpoint list
    // opens no session.
    const int channels = 1;
    std::atomic<int> served = 0;
    std::thread serving([&] {
      const FakeServer::Answerer answer = [&c](const ClientChunk&) { return c.answer; };
      for (int i = 0; i < channels && server.accept_channel(); ++i) served += server.serve(answer);
    });
    const std::size_t before = vellora::testing::heap_live_bytes();
    vellora::testing::reset_heap_peak();
    std::future<Outcome> done;
    if (c.ask == Discovery::connect) {
      app::ConnectionRecord record;
      record.url = record.endpoint_url = server.url();
      record.security_policy = std::string(kSecurityPolicyNoneUri);
      record.security_mode = "None";
      done = asio::co_spawn(
          rt.executor(),
          [](std::shared_ptr<app::AppState> state, std::shared_ptr<Client> client,
             runtime::Executor executor, app::ConnectionRecord record) -> asio::awaitable<Outcome> {
            auto opened =
                co_await commands::connect_session(*state, client, executor, std::move(record));
            if (!opened) co_return answered(std::move(opened).take_error());
            opened->session->abort();
            co_return answered(app::Json("connected"));
          }(state, *client, rt.executor(), std::move(record)),
          asio::use_future);
    } else {
      const bool endpoints = c.ask == Discovery::endpoints;
      done = asio::co_spawn(
          rt.executor(),
          [](std::shared_ptr<Client> client, std::string url,
             bool endpoints) -> asio::awaitable<Outcome> {
            if (endpoints)
              co_return answered(co_await commands::get_endpoints(*client, std::move(url)));
            co_return answered(co_await commands::find_servers(*client, std::move(url)));
          }(*client, server.url(), endpoints),
          asio::use_future);
    }
    const bool ended = done.wait_for(std::chrono::seconds(120)) == std::future_status::ready;
    const std::size_t grew = vellora::testing::heap_peak_bytes() - before;
    serving.join();
    ASSERT_TRUE(ended);
    EXPECT_EQ(served, channels);
    const Outcome out = done.get();
    ASSERT_TRUE(out.answer);
    const auto& answer = *out.answer;

    // The decoded answers within the cap, the message in hand and the text within what is left:
    // without the budget the first two rows keep over ten times the cap.
    EXPECT_LT(grew, 3 * kCap) << grew << " bytes at the peak";
    if (c.fits) {
      ASSERT_TRUE(answer) << answer.error();
      const auto* text = json::text_of(*answer);
      ASSERT_NE(text, nullptr);
      EXPECT_EQ(app::Json::parse(*text).size(), c.items);
    } else {
      ASSERT_FALSE(answer);
      EXPECT_EQ(answer.error(), too_large);
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(store, ec);
}

}  // namespace
}  // namespace vellora::opcua::testing
