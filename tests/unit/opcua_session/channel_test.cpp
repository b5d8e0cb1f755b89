// SecureChannel against a server the test speaks for, chunk by chunk: the Hello/Acknowledge limits,
// ERR messages, chunking of requests, what one bad response does to the channel, and the renewal of
// the security token. Every wait is bounded.
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <future>

#include "fake_server.h"
#include "opcua/secure_channel.h"
#include "opcua/url.h"
#include "runtime/runtime.h"

using namespace vellora;
using namespace vellora::opcua;
using namespace vellora::opcua::testing;

namespace {

// The body bytes a None chunk of `chunk_size` carries: header, channel id, token id and sequence
// header take the rest.
constexpr std::size_t body_room(std::size_t chunk_size) { return chunk_size - 8 - 4 - 4 - 8; }

// Byte i is the low 8 bits of i*31+seed, so with seed 0 the bytes run 0, 31, 62, ... and byte 9 is
// 23 (279 - 256). Because 31 is odd, the values repeat only every 256 bytes, so a body that is
// shifted by fewer than 256 bytes does not compare equal.
std::vector<std::uint8_t> pattern(std::size_t n, std::uint8_t seed = 0) {
  std::vector<std::uint8_t> out(n);
  for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<std::uint8_t>(i * 31 + seed);
  return out;
}

// Each test gets its own runtime, server and parsed URL. The test thread plays the server while
// the client's coroutines run on the runtime's worker, and each client step is waited for through
// finish() with a bound.
class ChannelTest : public ::testing::Test {
 protected:
  // One worker: a channel is used from one strand.
  runtime::Runtime rt{1};
  // Declared before url because url's initializer calls server.url(), and members are constructed
  // in declaration order.
  FakeServer server;
  // Kept here: open() holds on to the URL it is given until it completes.
  const OpcTcpUrl url = *parse_opc_tcp_url(server.url());

  // Runs `aw` on the runtime; the result is waited for with finish().
  template <class T>
  std::future<std::optional<T>> start(asio::awaitable<T> aw) {
    // The wrapper turns T into std::optional<T>, so the future's type matches finish(), which uses
    // nullopt for a timeout. With use_future, an exception from the operation is rethrown by
    // get().
    return asio::co_spawn(
        rt.executor(),
        [](asio::awaitable<T> op) -> asio::awaitable<std::optional<T>> {
          co_return co_await std::move(op);
        }(std::move(aw)),
        asio::use_future);
  }
  template <class T>
  std::optional<T> finish(std::future<std::optional<T>>& f, std::chrono::milliseconds bound = 5s) {
    // On timeout a non-fatal failure is recorded and nullopt is returned. The future is left
    // unread, so the operation may still be running on the runtime.
    if (f.wait_for(bound) != std::future_status::ready) {
      ADD_FAILURE() << "did not finish in time";
      return std::nullopt;
    }
    return f.get();
  }

  using Channel = std::shared_ptr<SecureChannel>;
  using Opened = UaResult<std::unique_ptr<SecureChannel>>;

  // This only starts the open. The caller must play the server side (accept, handshake, answer)
  // before finishing it, or finish() times out.
  std::future<std::optional<Opened>> start_open(TransportLimits limits = {}) {
    ChannelConfig c;
    c.endpoint_url = server.url();
    c.transport = limits;
    return start(SecureChannel::open(url, std::move(c)));
  }

  // A channel opened on the fake server, or null (the test has failed then).
  Channel open_channel(const Acknowledge& ack = {}, TransportLimits limits = {},
                       std::uint32_t lifetime_ms = 600000) {
    // The open is started first so that it is in flight on the runtime while the test thread
    // accepts it and answers with the given Acknowledge and lifetime.
    auto f = start_open(limits);
    EXPECT_TRUE(server.accept_channel(ack, 1, lifetime_ms));
    auto r = finish(f);
    if (!r || !*r) {
      ADD_FAILURE() << "open failed: " << (r ? r->error().text() : "timed out");
      return nullptr;
    }
    // The unique_ptr becomes shared so that coroutine parameters can share ownership of the
    // channel with the test.
    return Channel(std::move(**r));
  }

  // The channel travels as a parameter so it outlives the operation.
  std::future<std::optional<UaResult<IncomingMessage>>> receive(Channel ch) {
    return start([](Channel c) -> asio::awaitable<UaResult<IncomingMessage>> {
      co_return co_await c->receive();
    }(ch));
  }
  UaResult<void> send(Channel ch, std::vector<std::uint8_t> body, std::uint32_t request_id) {
    auto f = start([](Channel c, std::vector<std::uint8_t> b,
                      std::uint32_t id) -> asio::awaitable<UaResult<void>> {
      co_return co_await c->send_message(b, id);
    }(ch, std::move(body), request_id));
    auto r = finish(f);
    // A timeout becomes a BadTimeout error, so callers test one UaResult either way.
    return r ? *r : UaResult<void>(UaError{status::BadTimeout, "send did not finish"});
  }

  UaResult<void> renew(Channel ch) {
    auto f = start(
        [](Channel c) -> asio::awaitable<UaResult<void>> { co_return co_await c->renew(); }(ch));
    auto r = finish(f);
    return r ? *r : UaResult<void>(UaError{status::BadTimeout, "renew did not finish"});
  }

  // The next message the channel hands out.
  std::optional<UaResult<IncomingMessage>> next_message(Channel ch) {
    // Blocks the test thread for up to the default five seconds.
    auto f = receive(ch);
    return finish(f);
  }
};

}  // namespace

TEST_F(ChannelTest, HelloOffersTheClientsLimitsAndTheLowerOfEachSideIsAgreed) {
  struct Case {
    const char* name;
    TransportLimits client;
    Acknowledge ack;
    NegotiatedLimits agreed;                    // max_receive_chunk_count: what the Hello offered
    std::optional<std::uint32_t> hello_chunks;  // nothing: derived from the message size
  };
  for (const Case& c : {
           // Here the agreed send chunk size is the smaller of the client's 65535 send buffer and
           // the server's 8192 receive buffer, and the receive chunk size is the smaller of 65535
           // and 16384. The send message size 100000 and count 5 come from the Acknowledge, and
           // the receive message size of 1 MiB comes from the client.
           Case{"server lowers the buffers and sets its limits",
                {65535, 65535, 1u << 20, 0},
                {8192, 16384, 100000, 5},
                {8192, 16384, 100000, 5, 1u << 20, 0},
                std::nullopt},
           Case{"server offers more than asked: the client's sizes stand",
                {16384, 8192, 0, 0},
                {1u << 20, 1u << 20, 0, 0},
                {8192, 16384, 0, 0, 0, 0},
                0},
           Case{"the client's own chunk count",
                {65535, 65535, 1u << 20, 7},
                {65535, 65535, 0, 0},
                {65535, 65535, 0, 0, 1u << 20, 7},
                7},
       }) {
    SCOPED_TRACE(c.name);
    auto f = start_open(c.client);
    ASSERT_TRUE(server.accept());
    auto hello = server.handshake(c.ack);
    ASSERT_TRUE(hello);
    // The Hello carries protocol version 0 and the client's own limits unchanged, whatever the
    // server answers afterwards.
    EXPECT_EQ(hello->version, 0u);
    EXPECT_EQ(hello->receive_buffer, c.client.receive_buffer_size);
    EXPECT_EQ(hello->send_buffer, c.client.send_buffer_size);
    EXPECT_EQ(hello->max_message, c.client.max_message_size);
    // In the first case, 1 MiB at 8168 body bytes per 8192-byte chunk needs at least 129 chunks,
    // since 128 chunks hold only 1045504 bytes.
    if (c.hello_chunks) {
      EXPECT_EQ(hello->max_chunks, *c.hello_chunks);
    } else {
      // A message of the largest accepted size must be able to come in the smallest chunks a
      // server may send.
      EXPECT_GE(std::uint64_t{hello->max_chunks} * body_room(8192), c.client.max_message_size);
    }
    EXPECT_EQ(hello->endpoint_url, server.url());
    ASSERT_TRUE(server.answer_open());
    auto r = finish(f);
    ASSERT_TRUE(r && *r) << (r ? r->error().text() : "timed out");
    const NegotiatedLimits& l = (**r)->limits();
    EXPECT_EQ(l.send_chunk_size, c.agreed.send_chunk_size);
    EXPECT_EQ(l.receive_chunk_size, c.agreed.receive_chunk_size);
    EXPECT_EQ(l.max_send_message_size, c.agreed.max_send_message_size);
    EXPECT_EQ(l.max_send_chunk_count, c.agreed.max_send_chunk_count);
    EXPECT_EQ(l.max_receive_message_size, c.agreed.max_receive_message_size);
    // The receive chunk count is whatever the Hello offered, not anything from the Acknowledge: 0
    // in the second case and 7 in the third.
    EXPECT_EQ(l.max_receive_chunk_count, hello->max_chunks);
  }
}

TEST_F(ChannelTest, ConnectionRefusalsEndWithTheServersStatusAndReason) {
  struct Case {
    const char* name;
    std::function<void()> server_side;
    StatusCode status;
    std::string message;
  };
  // One character over the limit: the third case expects the status to be kept and the reason
  // dropped.
  const std::string too_long(kMaxReasonLength + 1, 'x');
  for (const Case& c : std::initializer_list<Case>{
           {"ERR instead of Acknowledge",
            [&] { server.send_error(status::BadTcpEndpointUrlInvalid, "No such endpoint"); },
            status::BadTcpEndpointUrlInvalid, "No such endpoint"},
           {"ERR that claims success", [&] { server.send_error(StatusCode(0), "all fine"); },
            status::BadTcpInternalError, "all fine"},
           {"ERR with an overlong reason",
            [&] { server.send_error(status::BadTcpServerTooBusy, too_long); },
            status::BadTcpServerTooBusy, ""},
           {"buffers below the smallest allowed",
            [&] {
              // A receive buffer of 4096 is under the 8192-byte floor named in the expected
              // message.
              server.handshake(Acknowledge{4096, 65535, 0, 0});
            },
            status::BadTcpInternalError, "The server announced buffers below 8192 bytes"},
       }) {
    SCOPED_TRACE(c.name);
    auto f = start_open();
    ASSERT_TRUE(server.accept());
    // For the ERR cases the test reads the Hello itself before answering. The buffer case calls
    // handshake, which returns the Hello as the first test shows, so the Hello must not be read
    // twice.
    if (std::string_view(c.name).starts_with("ERR")) {
      ASSERT_TRUE(server.read());  // the Hello
    }
    c.server_side();
    auto r = finish(f);
    // The open must finish in time and with an error rather than a channel.
    ASSERT_TRUE(r && !*r);
    EXPECT_EQ(r->error().status, c.status) << r->error().text();
    // An ERR claiming success keeps its reason under BadTcpInternalError, while an overlong reason
    // leaves an empty message.
    EXPECT_EQ(r->error().message, c.message);
  }
}

TEST_F(ChannelTest, RequestsAreCutIntoChunksOfTheAgreedSize) {
  const std::uint32_t chunk_size = 8192;
  // The server's 8192-byte receive buffer becomes the client's send chunk size, so each chunk body
  // holds at most room = 8168 bytes.
  auto ch = open_channel(Acknowledge{chunk_size, 65535, 0, 0});
  ASSERT_TRUE(ch);
  const std::size_t room = body_room(chunk_size);
  // Kept across all sizes, so sequence numbers must continue from one message to the next.
  std::optional<std::uint32_t> last_sequence;
  std::uint32_t previous_id = 0;
  for (std::size_t size : {std::size_t{0}, std::size_t{1}, room, room + 1, 3 * room + 5}) {
    SCOPED_TRACE(size);
    const auto body = pattern(size, static_cast<std::uint8_t>(size));
    const std::uint32_t id = ch->allocate_request_id();
    // Request ids must grow with each allocation.
    EXPECT_GT(id, previous_id);
    previous_id = id;
    ASSERT_TRUE(send(ch, body, id));
    std::vector<std::uint8_t> received;
    std::vector<char> types;
    for (;;) {
      auto c = server.read();
      ASSERT_TRUE(c);
      ASSERT_TRUE(c->is("MSG"));
      EXPECT_LE(c->bytes.size(), chunk_size);
      EXPECT_EQ(c->security.channel_id, FakeServer::kChannelId);
      EXPECT_EQ(c->security.token_id, 1u);
      EXPECT_EQ(c->sequence.request_id, id);
      // Sequence numbers run on without a gap, across messages too.
      if (last_sequence) {
        EXPECT_EQ(c->sequence.sequence_number, *last_sequence + 1);
      }
      last_sequence = c->sequence.sequence_number;
      types.push_back(c->header.chunk_type);
      // Every chunk but the last is filled to the agreed size.
      if (c->header.chunk_type == 'C') {
        EXPECT_EQ(c->bytes.size(), chunk_size);
      }
      received.insert(received.end(), c->body.begin(), c->body.end());
      if (c->header.chunk_type != 'C') break;
    }
    // This is the ceiling of size over room, but at least one. Bodies of 0, 1 and 8168 bytes give
    // a single 'F' chunk, and 8169 bytes give 'C','F'. A body of 3*8168+5 bytes gives three 'C'
    // chunks and an 'F'. An empty body still goes out as one final chunk.
    const std::size_t chunks = std::max<std::size_t>(1, (size + room - 1) / room);
    std::vector<char> expected(chunks - 1, 'C');
    expected.push_back('F');
    EXPECT_EQ(types, expected);
    EXPECT_EQ(received, body);
  }
}

TEST_F(ChannelTest, RequestsOverTheServersLimitsAreRefusedUnsent) {
  const std::size_t room = body_room(8192);
  struct Case {
    Acknowledge ack;
    std::size_t size;
  };
  for (const Case& c :
       {Case{{8192, 65535, 10000, 0}, 10001}, Case{{8192, 65535, 0, 2}, 2 * room + 1}}) {
    // Case one caps a message at 10000 bytes, so 10001 bytes are refused and 10000 are sent. Case
    // two caps it at two chunks, so 2*8168+1 bytes (needing three chunks) are refused, and 16336
    // bytes fit exactly.
    auto ch = open_channel(c.ack);
    ASSERT_TRUE(ch);
    auto refused = send(ch, pattern(c.size), ch->allocate_request_id());
    ASSERT_FALSE(refused);
    // BadRequestTooLarge comes back from send itself, and the channel stays open for the next
    // send.
    EXPECT_EQ(refused.error().status, status::BadRequestTooLarge) << refused.error().text();
    // At the limit it goes out, and it is the first thing the server sees.
    const std::uint32_t id = ch->allocate_request_id();
    ASSERT_TRUE(send(ch, pattern(c.size - 1), id));
    auto first = server.read();
    ASSERT_TRUE(first);
    // The server's first chunk carries the later id, so the refused request put nothing on the
    // wire.
    EXPECT_EQ(first->sequence.request_id, id);
  }
}

TEST_F(ChannelTest, AFailedResponseLeavesTheChannelUsable) {
  TransportLimits limits;
  // With a 20000-byte cap, the three 8000-byte chunks of request 6 (24000 bytes) go over, and the
  // single chunk of request 7 does not.
  limits.max_message_size = 20000;
  auto ch = open_channel({}, limits);
  ASSERT_TRUE(ch);
  const auto part = pattern(8000);
  // An abort with the server's status and reason.
  ASSERT_TRUE(server.send_chunk('C', 5, part));
  ASSERT_TRUE(server.send_abort(5, status::BadEncodingLimitsExceeded, "Too many results"));
  // More than the client accepts.
  for (char type : {'C', 'C', 'F'}) ASSERT_TRUE(server.send_chunk(type, 6, part));
  // A response to a request never made is handed out for the session to drop.
  ASSERT_TRUE(server.send_chunk('F', 999, pattern(3)));
  ASSERT_TRUE(server.send_chunk('F', 7, part));

  auto aborted = next_message(ch);
  ASSERT_TRUE(aborted && *aborted);
  EXPECT_EQ((*aborted)->request_id, 5u);
  // The receive succeeds and only the body carries the failure. The abort's text reads as the
  // status name, a colon and the server's reason.
  ASSERT_FALSE((*aborted)->body);
  EXPECT_EQ((*aborted)->body.error().text(), "BadEncodingLimitsExceeded: Too many results");

  auto large = next_message(ch);
  ASSERT_TRUE(large && *large);
  EXPECT_EQ((*large)->request_id, 6u);
  ASSERT_FALSE((*large)->body);
  EXPECT_EQ((*large)->body.error().status, status::BadResponseTooLarge);

  auto unknown = next_message(ch);
  ASSERT_TRUE(unknown && *unknown);
  // No body check here: only the id is passed along for the session to drop.
  EXPECT_EQ((*unknown)->request_id, 999u);

  auto fine = next_message(ch);
  ASSERT_TRUE(fine && *fine);
  EXPECT_EQ((*fine)->request_id, 7u);
  ASSERT_TRUE((*fine)->body);
  // Request 7 arriving intact shows that the failures before it left nothing partial mixed into
  // its body.
  EXPECT_EQ(*(*fine)->body, part);
}

TEST_F(ChannelTest, ChunksThatBreakTheProtocolEndTheChannel) {
  struct Case {
    const char* name;
    std::function<void()> server_side;
    StatusCode status;
  };
  const auto body = pattern(10);
  for (const Case& c : std::initializer_list<Case>{
           {"another channel id",
            [&] {
              server.channel_id = FakeServer::kChannelId + 1;
              server.send_chunk('F', 1, body);
            },
            status::BadSecureChannelIdInvalid},
           {"an unknown token",
            [&] {
              server.token_id = 9;
              server.send_chunk('F', 1, body);
            },
            status::BadSecureChannelTokenUnknown},
           {"a gap in the sequence numbers",
            [&] {
              // Skipping one number makes the next chunk leave a gap.
              ++server.next_sequence;
              server.send_chunk('F', 1, body);
            },
            status::BadSequenceNumberInvalid},
           {"a repeated sequence number",
            [&] {
              server.send_chunk('C', 1, body);
              // Rewinding makes the final chunk repeat the number of the intermediate chunk before
              // it.
              --server.next_sequence;
              server.send_chunk('F', 1, body);
            },
            status::BadSequenceNumberInvalid},
           {"ERR from the server",
            [&] { server.send_error(status::BadServerHalted, "Shutting down"); },
            status::BadServerHalted},
           {"a chunk over the agreed size", [&] { server.send_chunk('F', 1, pattern(65535)); },
            status::BadTcpMessageTooLarge},
           {"a malformed abort", [&] { server.send_chunk('A', 1, pattern(3)); },
            status::BadDecodingError},
       }) {
    SCOPED_TRACE(c.name);
    // Each case opens a new channel, so the values the previous case changed are reset and
    // sequence numbers start again at 1.
    server.channel_id = FakeServer::kChannelId;
    server.next_sequence = 1;
    auto ch = open_channel();
    ASSERT_TRUE(ch);
    c.server_side();
    // Each violation surfaces as an error from receive itself, not as a failed body for one
    // request as in the test above.
    auto r = next_message(ch);
    ASSERT_TRUE(r);
    ASSERT_FALSE(*r);
    EXPECT_EQ(r->error().status, c.status) << r->error().text();
  }
}

TEST_F(ChannelTest, PaddingOfAnEncryptedChunkMustFitTheChunkAndCarryItsSize) {
  struct Case {
    const char* name;
    std::vector<std::uint8_t> padding;  // what ends the chunk after its body
    bool delivered;
  };
  const auto body = pattern(10);
  // In the first case the size byte 2 follows two padding bytes that each equal 2. The byte 0xFF
  // claims 255 padding bytes in a chunk whose body is 10 bytes. {2,9,2} has the right size but one
  // padding byte that differs from it.
  for (const Case& c : std::initializer_list<Case>{
           {"two padding bytes and their size", {2, 2, 2}, true},
           {"a padding size larger than the chunk", {0xFF}, false},
           {"padding bytes other than their size", {2, 9, 2}, false},
       }) {
    SCOPED_TRACE(c.name);
    server.next_sequence = 1;
    // The transparent policy with SignAndEncrypt makes chunks carry padding. During the open, a
    // lone 0 ends each chunk: a size with no padding bytes before it.
    server.policy_uri = std::string(kTransparentPolicyUri);
    server.mode = MessageSecurityMode::SignAndEncrypt;
    server.padding = {0};
    ChannelConfig config;
    config.endpoint_url = server.url();
    config.mode = MessageSecurityMode::SignAndEncrypt;
    config.policy = make_transparent_policy();
    auto f = start(SecureChannel::open(url, std::move(config)));
    ASSERT_TRUE(server.accept_channel());
    auto opened = finish(f);
    ASSERT_TRUE(opened && *opened) << (opened ? opened->error().text() : "timed out");
    Channel ch(std::move(**opened));

    server.padding = c.padding;
    server.send_chunk('F', 1, body);
    auto r = next_message(ch);
    ASSERT_TRUE(r);
    if (c.delivered) {
      ASSERT_TRUE(*r) << r->error().text();
      ASSERT_TRUE((*r)->body);
      EXPECT_EQ(*(*r)->body, body);
    } else {
      ASSERT_FALSE(*r);
      // Either padding fault fails the security checks and ends the receive with an error.
      EXPECT_EQ(r->error().status, status::BadSecurityChecksFailed) << r->error().text();
    }
  }
}

TEST_F(ChannelTest, TokenIsRenewedBeforeItsRevisedLifetimeEnds) {
  struct Case {
    std::uint32_t revised_ms;
    std::chrono::milliseconds renew_after;
  };
  // Renewal is due at three quarters of the lifetime; a lifetime of 0 counts as one second.
  for (const Case& c : {Case{2000, 1500ms}, Case{0, 750ms}}) {
    SCOPED_TRACE(c.revised_ms);
    const auto before = runtime::Clock::now();
    auto ch = open_channel({}, {}, c.revised_ms);
    ASSERT_TRUE(ch);
    const auto after = runtime::Clock::now();
    // The renewal time is fixed during the open, so it must fall between before and after, each
    // shifted by 1500 ms for a 2000 ms lifetime, or by 750 ms for 0 taken as 1000 ms.
    EXPECT_GE(ch->renewal_time(), before + c.renew_after);
    EXPECT_LE(ch->renewal_time(), after + c.renew_after);
    EXPECT_FALSE(ch->renewal_due());
    // Real time passes here: up to 1.5 s per case.
    std::this_thread::sleep_until(ch->renewal_time());
    EXPECT_TRUE(ch->renewal_due());

    // Started before the renewal so that this receive is what reads the server's OPN response.
    // renew() returns once the request is sent, before any answer.
    auto pending = receive(ch);
    auto sent = renew(ch);
    ASSERT_TRUE(sent) << sent.error().text();
    EXPECT_FALSE(ch->renewal_due());  // under way
    // Token 2 with a 600000 ms lifetime puts the next renewal 450 s away, which the check against
    // 400 s below allows for.
    auto request = server.answer_open(2, 600000);
    ASSERT_TRUE(request);
    EXPECT_EQ(request->request_type, SecurityTokenRequestType::Renew);
    EXPECT_EQ(request->security_mode, MessageSecurityMode::None);
    // The server may still use the old token until it sends with the new one.
    server.token_id = 1;
    ASSERT_TRUE(server.send_chunk('F', 10, pattern(4)));
    auto old_token = finish(pending);
    ASSERT_TRUE(old_token && *old_token) << (old_token ? old_token->error().text() : "");
    // The pending receive handled the OPN response before message 10, so the channel already
    // reports token 2.
    EXPECT_EQ(ch->token_id(), 2u);
    EXPECT_GT(ch->renewal_time(), runtime::Clock::now() + 400s);
    server.token_id = 2;
    ASSERT_TRUE(server.send_chunk('F', 11, pattern(4)));
    auto new_token = next_message(ch);
    ASSERT_TRUE(new_token && *new_token);
    // Once a chunk under token 2 has come in, token 1 is no longer accepted.
    server.token_id = 1;
    ASSERT_TRUE(server.send_chunk('F', 12, pattern(4)));
    auto stale = next_message(ch);
    ASSERT_TRUE(stale && !*stale);
    EXPECT_EQ(stale->error().status, status::BadSecureChannelTokenUnknown);
    // Restores the server for the next case, which opens a fresh channel with token 1 from
    // sequence 1.
    server.token_id = 1;
    server.next_sequence = 1;
  }
}

TEST_F(ChannelTest, AFailedRenewalEndsTheChannel) {
  struct Case {
    const char* name;
    std::function<void(std::uint32_t request_id)> answer;
    StatusCode status;
  };
  // Builds an encoded OpenSecureChannelResponse carrying token 2 for the given channel and service
  // result.
  auto response = [](std::uint32_t channel, StatusCode result) {
    OpenSecureChannelResponse r;
    r.response_header.service_result = result;
    r.security_token.channel_id = channel;
    r.security_token.token_id = 2;
    r.security_token.revised_lifetime = 600000;
    return encoded_message(r);
  };
  // An abort in either OPN or MSG passes the server's status through. A valid response inside a
  // MSG chunk is the wrong message type. A bad service result or another channel id also ends the
  // channel.
  for (const Case& c : std::initializer_list<Case>{
           {"aborted",
            [&](std::uint32_t id) {
              server.send_abort(id, status::BadTcpServerTooBusy, "busy", "OPN");
            },
            status::BadTcpServerTooBusy},
           {"aborted in a service message",
            [&](std::uint32_t id) { server.send_abort(id, status::BadTcpServerTooBusy, "busy"); },
            status::BadTcpServerTooBusy},
           {"answered in a service message",
            [&](std::uint32_t id) {
              server.send_chunk('F', id, response(FakeServer::kChannelId, StatusCode(0)));
            },
            status::BadTcpMessageTypeInvalid},
           {"refused",
            [&](std::uint32_t id) {
              server.send_open_chunk(
                  id, response(FakeServer::kChannelId, status::BadSecurityPolicyRejected));
            },
            status::BadSecurityPolicyRejected},
           {"for another channel",
            [&](std::uint32_t id) {
              server.send_open_chunk(id, response(FakeServer::kChannelId + 1, StatusCode(0)));
            },
            status::BadSecureChannelIdInvalid},
       }) {
    SCOPED_TRACE(c.name);
    server.next_sequence = 1;
    auto ch = open_channel();
    ASSERT_TRUE(ch);
    // Renewal failures surface through this pending receive, not through renew().
    auto pending = receive(ch);
    auto sent = renew(ch);
    ASSERT_TRUE(sent) << sent.error().text();
    auto opn = server.read();
    ASSERT_TRUE(opn && opn->is("OPN"));
    // The answer reuses the request id of the OPN the client just sent.
    c.answer(opn->sequence.request_id);
    auto r = finish(pending);
    ASSERT_TRUE(r && !*r);
    EXPECT_EQ(r->error().status, c.status) << r->error().text();
  }
}

TEST_F(ChannelTest, CloseSendsCloseSecureChannelAndEndsTheConnection) {
  auto ch = open_channel();
  ASSERT_TRUE(ch);
  // The coroutine returns true only so that finish() has a value to hold. An empty optional means
  // close did not complete in time.
  auto closed = start([](Channel c) -> asio::awaitable<bool> {
    co_await c->close();
    co_return true;
  }(ch));
  auto clo = server.read();
  ASSERT_TRUE(clo && clo->is("CLO"));
  EXPECT_EQ(clo->security.channel_id, FakeServer::kChannelId);
  EXPECT_TRUE(clo->decode_as<CloseSecureChannelRequest>());
  // An optional<bool> tests true whenever it holds a value, so this checks completion, not the
  // bool.
  EXPECT_TRUE(finish(closed));
  // The read waits at most 2 s and must get nothing.
  EXPECT_FALSE(server.read(2s));  // the client closed its end
}
