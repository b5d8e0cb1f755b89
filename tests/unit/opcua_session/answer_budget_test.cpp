// A server that answers discovery with about 4 MiB of one-byte elements that would decode to a
// hundred times their size: the call fails cleanly, or keeps the elements as the raw bytes they
// are, and the client's heap grows by a small multiple of the answer at most. The heap is counted
// by this binary's own operator new (counted_heap.h).
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <cstring>
#include <filesystem>
#include <functional>

#include "counted_heap.h"
#include "fake_server.h"
#include "opcua/client.h"
#include "runtime/runtime.h"

namespace vellora::opcua::testing {
namespace {

using Bytes = std::vector<std::uint8_t>;
constexpr std::size_t kElements = 4u << 20;

EndpointDescription none_endpoint(const std::string& url) {
  EndpointDescription e;
  e.endpoint_url = String(url);
  e.security_mode = MessageSecurityMode::None;
  e.security_policy_uri = String(std::string(kSecurityPolicyNoneUri));
  return e;
}

// A GetEndpoints answer whose additional header names a known structure (ReadResponse) holding
// millions of empty DataValues, one byte each.
Bytes hostile_header(const std::string& url) {
  ReadResponse read;
  read.results.resize(kElements);
  GetEndpointsResponse r;
  r.endpoints = {none_endpoint(url)};
  r.response_header.additional_header.encoding_id = NodeId(ReadResponse::kBinaryEncodingId);
  r.response_header.additional_header.body_kind = ExtensionObject::Body::ByteString;
  r.response_header.additional_header.body = ByteString(encoded_message(read));
  return encoded_message(r);
}

// A GetEndpoints answer whose endpoint count claims millions, followed by as many zero bytes.
Bytes hostile_count(const std::string&) {
  Bytes b = encoded_message(GetEndpointsResponse{});
  const auto count = static_cast<std::int32_t>(kElements);
  std::memcpy(b.data() + b.size() - 4, &count, 4);
  b.resize(b.size() + kElements, 0);
  return b;
}

TEST(AnswerBudget, OneByteElementsInADiscoveryAnswerKeepTheHeapBounded) {
  struct Case {
    const char* what;
    std::function<Bytes(const std::string&)> answer;
    bool succeeds;
  } cases[] = {
      {"a known structure in the additional header, kept raw", hostile_header, true},
      {"an endpoint count that claims millions", hostile_count, false},
  };
  runtime::Runtime rt{2};
  const auto store =
      std::filesystem::temp_directory_path() / ("vellora-budget-" + std::to_string(::getpid()));
  ClientConfig config = discovery_client_config(store.string());
  auto client = Client::create(config);
  ASSERT_TRUE(client) << client.error();

  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    FakeServer server;
    const Bytes answer = c.answer(server.url());
    ASSERT_GT(answer.size(), kElements);
    const std::size_t before = vellora::testing::heap_live_bytes();
    vellora::testing::reset_heap_peak();
    using Answer = std::optional<UaResult<std::vector<EndpointDescription>>>;
    auto done = asio::co_spawn(
        rt.executor(),
        [](std::shared_ptr<Client> c, std::string url) -> asio::awaitable<Answer> {
          co_return co_await c->get_endpoints(std::move(url));
        }(*client, server.url()),
        asio::use_future);
    ASSERT_TRUE(server.accept_channel());
    auto request = server.read();
    ASSERT_TRUE(request && request->decode_as<GetEndpointsRequest>());
    constexpr std::size_t part = 60000;
    for (std::size_t at = 0; at < answer.size(); at += part) {
      const bool last = at + part >= answer.size();
      ASSERT_TRUE(server.send_chunk(
          last ? 'F' : 'C', request->sequence.request_id,
          std::span<const std::uint8_t>(answer).subspan(at, std::min(part, answer.size() - at))));
    }
    ASSERT_EQ(done.wait_for(std::chrono::seconds(30)), std::future_status::ready);
    auto answered = done.get();
    ASSERT_TRUE(answered);
    auto& endpoints = *answered;
    const std::size_t grew = vellora::testing::heap_peak_bytes() - before;
    // The answer arrives in chunks, is assembled once and its header body copied once; decoding
    // the elements would have taken over 400 MiB.
    EXPECT_LT(grew, 8 * answer.size()) << grew << " bytes for an answer of " << answer.size();
    if (c.succeeds) {
      ASSERT_TRUE(endpoints) << endpoints.error().text();
      EXPECT_EQ(endpoints->size(), 1u);
    } else {
      ASSERT_FALSE(endpoints);
      EXPECT_EQ(endpoints.error().status, status::BadEncodingLimitsExceeded);
      EXPECT_NE(endpoints.error().message.find("memory budget"), std::string::npos)
          << endpoints.error().text();
    }
  }
  std::error_code ec;
  std::filesystem::remove_all(store, ec);
}

}  // namespace
}  // namespace vellora::opcua::testing
