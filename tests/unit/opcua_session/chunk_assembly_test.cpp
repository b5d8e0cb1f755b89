// The receiving pieces of a channel on their own: message headers, error bodies, sequence numbers
// and the assembly of chunk bodies into messages.
#include "opcua/chunk_assembly.h"

#include <gtest/gtest.h>

#include <cstring>

#include "opcua/node_ids.h"

using namespace vellora::opcua;

namespace {

std::array<std::uint8_t, 8> header_bytes(const char* type, char chunk_type, std::uint32_t size) {
  std::array<std::uint8_t, 8> b{};
  std::memcpy(b.data(), type, 3);
  b[3] = static_cast<std::uint8_t>(chunk_type);
  std::memcpy(b.data() + 4, &size, 4);
  return b;
}

std::vector<std::uint8_t> error_body(StatusCode status, const String& reason) {
  // Starts with the status in place: g++ 12 misjudges appends to an empty vector here.
  std::vector<std::uint8_t> out(4);
  std::memcpy(out.data(), &status.value, 4);
  Encoder e(out);
  encode(e, reason);
  return out;
}

std::vector<std::uint8_t> bytes_of(std::size_t n, std::uint8_t fill) {
  return std::vector<std::uint8_t>(n, fill);
}

}  // namespace

TEST(MessageHeader, KnownTypesWithinTheAgreedSizeAreTaken) {
  struct Case {
    const char* type;
    char chunk_type;
    std::uint32_t size;
    std::optional<StatusCode> refused;
  };
  const std::uint32_t max = 8192;
  for (const Case& c : {
           Case{"MSG", 'F', 24, {}},
           Case{"MSG", 'C', max, {}},
           Case{"MSG", 'A', 8, {}},
           Case{"OPN", 'F', 100, {}},
           Case{"CLO", 'F', 100, {}},
           Case{"ACK", 'F', 28, {}},
           Case{"ERR", 'F', 16, {}},
           Case{"ERR", 'C', 16, status::BadTcpMessageTypeInvalid},  // ERR and ACK are final only
           Case{"ACK", 'A', 28, status::BadTcpMessageTypeInvalid},
           Case{"MSG", 'X', 24, status::BadTcpMessageTypeInvalid},
           Case{"HEL", 'F', 32, status::BadTcpMessageTypeInvalid},  // a client's message
           Case{"msg", 'F', 24, status::BadTcpMessageTypeInvalid},
           Case{"MSG", 'F', 7, status::BadTcpMessageTooLarge},  // shorter than its own header
           Case{"MSG", 'F', max + 1, status::BadTcpMessageTooLarge},
           Case{"MSG", 'F', 0xFFFFFFFF, status::BadTcpMessageTooLarge},
       }) {
    auto bytes = header_bytes(c.type, c.chunk_type, c.size);
    auto h = parse_message_header(bytes, max);
    SCOPED_TRACE(std::string(c.type) + c.chunk_type + " " + std::to_string(c.size));
    if (c.refused) {
      ASSERT_FALSE(h);
      EXPECT_EQ(h.error().status, *c.refused) << h.error().text();
    } else {
      ASSERT_TRUE(h) << h.error().text();
      EXPECT_EQ(std::string(h->message_type.data(), 3), c.type);
      EXPECT_EQ(h->chunk_type, c.chunk_type);
      EXPECT_EQ(h->size, c.size);
    }
  }
}

TEST(ErrorBody, GivesTheServersStatusAndReason) {
  struct Case {
    std::vector<std::uint8_t> body;
    std::optional<UaError> expected;  // nothing: malformed
  };
  auto body = [](StatusCode s, String r) { return error_body(s, r); };
  const std::string longest(kMaxReasonLength, 'r');
  auto truncated = body(status::BadTimeout, String("cut short"));
  truncated.pop_back();
  for (const Case& c : {
           Case{body(status::BadTcpServerTooBusy, String("busy")),
                UaError{status::BadTcpServerTooBusy, "busy"}},
           Case{body(status::BadTimeout, String()), UaError{status::BadTimeout, ""}},
           // Success is no error: the fallback stands in.
           Case{body(StatusCode(0), String("fine")), UaError{status::BadUnexpectedError, "fine"}},
           Case{body(status::UncertainLastUsableValue, String("")),
                UaError{status::BadUnexpectedError, ""}},
           Case{body(status::BadTimeout, String(longest)), UaError{status::BadTimeout, longest}},
           // Longer than a server may send: not taken as a reason.
           Case{body(status::BadTimeout, String(longest + "!")), UaError{status::BadTimeout, ""}},
           Case{truncated, std::nullopt},
           Case{{0x00, 0x00, 0x80}, std::nullopt},
           Case{{}, std::nullopt},
       }) {
    auto e = parse_error_body(c.body, status::BadUnexpectedError);
    ASSERT_EQ(e.has_value(), c.expected.has_value()) << c.body.size();
    if (!e) continue;
    EXPECT_EQ(e->status, c.expected->status);
    EXPECT_EQ(e->message, c.expected->message);
  }
}

// An ERR message as the standard lays it out, and as some servers send their refusal of
// OpenSecureChannel: security and sequence headers as in an OPN message without security, then a
// ServiceFault.
TEST(ErrorMessage, GivesTheStatusOfEitherLayout) {
  auto message = [](std::vector<std::uint8_t> body) {
    // The body first, the header written in front: g++ 12 misjudges appends here as well.
    body.insert(body.begin(), 8, 0);
    auto h = header_bytes("ERR", 'F', static_cast<std::uint32_t>(body.size()));
    std::copy(h.begin(), h.end(), body.begin());
    return body;
  };
  auto wrapped = [&](std::uint32_t type, StatusCode result) {
    std::vector<std::uint8_t> body(4, 0);
    body[0] = 21;  // the channel id
    Encoder e(body);
    encode(e, String("http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256"));
    encode(e, ByteString(std::vector<std::uint8_t>(20, 0xCE)));  // the server's certificate
    encode(e, ByteString(std::vector<std::uint8_t>(20, 0x7B)));  // the client's thumbprint
    for (std::uint32_t v : {1u, 1u}) encode(e, v);               // sequence number, request id
    encode(e, NodeId(type));
    encode(e, DateTime{});
    encode(e, std::uint32_t{0});
    encode(e, result);
    encode(e, std::uint8_t{0});   // no diagnostics
    encode(e, std::int32_t{-1});  // no string table
    return message(body);
  };
  struct Case {
    const char* what;
    std::vector<std::uint8_t> chunk;
    std::optional<StatusCode> status;  // nothing: malformed
    bool from_server;
  };
  const Case cases[] = {
      {"error body", message(error_body(status::BadCertificateUntrusted, String("no"))),
       status::BadCertificateUntrusted, true},
      {"wrapped fault",
       wrapped(ids::ServiceFault_Encoding_DefaultBinary, status::BadSecurityChecksFailed),
       status::BadSecurityChecksFailed, true},
      {"wrapped other message",
       wrapped(ids::ReadResponse_Encoding_DefaultBinary, status::BadSecurityChecksFailed),
       std::nullopt, false},
      {"wrapped fault claiming success",
       wrapped(ids::ServiceFault_Encoding_DefaultBinary, StatusCode(0)), std::nullopt, false},
      {"no body", message({}), std::nullopt, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto e = parse_error_message(c.chunk, status::BadTcpInternalError);
    if (!c.status) {
      // Read as an error body, which it is not: never a refusal of the server's.
      EXPECT_TRUE(!e || e->status == status::BadTcpInternalError) << e->text();
      continue;
    }
    ASSERT_TRUE(e);
    EXPECT_EQ(e->status, *c.status) << e->text();
    EXPECT_EQ(e->from_server, c.from_server);
  }
}

TEST(SequenceCheck, EachNumberFollowsTheLastAndWrapsOnlyNearTheTop) {
  constexpr std::uint32_t top = SequenceCheck::kWrapAbove;
  struct Case {
    std::vector<std::uint32_t> numbers;
    int refused_at;  // -1: all taken
  };
  for (const Case& c : {
           Case{{7, 8, 9, 10}, -1},      // the first number is taken as it comes
           Case{{1, 2, 4}, 2},           // a gap
           Case{{1, 2, 2}, 2},           // a repeat
           Case{{5, 4}, 1},              // going back
           Case{{top, top + 1, 0}, -1},  // past the threshold: wraps below 1024
           Case{{top + 1, 1023}, -1}, Case{{top + 1, 1024}, 1},       // not low enough for a wrap
           Case{{top - 1, 1}, 1},                                     // not yet past the threshold
           Case{{top, 1}, 1}, Case{{0xFFFFFFFE, 0xFFFFFFFF, 3}, -1},  // the top itself, then a wrap
       }) {
    SequenceCheck check;
    int refused = -1;
    for (std::size_t i = 0; i < c.numbers.size() && refused < 0; ++i) {
      auto r = check.accept(c.numbers[i]);
      if (!r) {
        EXPECT_EQ(r.error().status, status::BadSequenceNumberInvalid);
        refused = static_cast<int>(i);
      }
    }
    EXPECT_EQ(refused, c.refused_at) << ::testing::PrintToString(c.numbers);
  }
}

// One step of an assembly and what it must give.
struct Step {
  char chunk_type;
  std::uint32_t request_id;
  std::vector<std::uint8_t> body;
  enum Kind { More, Message, Failed, ChannelError } expect;
  std::vector<std::uint8_t> message = {};  // Message: the whole body
  StatusCode status = {};                  // Failed, ChannelError
  std::string reason = {};                 // Failed by an abort
};

struct AssemblyCase {
  const char* name;
  AssemblyLimits limits;
  std::vector<Step> steps;
};

TEST(ChunkAssembler, PutsChunksTogetherPerRequestWithinTheLimits) {
  const auto a = bytes_of(10, 0xA1), b = bytes_of(10, 0xB2), c = bytes_of(5, 0xC3);
  auto cat = [](std::initializer_list<std::vector<std::uint8_t>> parts) {
    std::vector<std::uint8_t> out;
    for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
    return out;
  };
  const auto too_large = status::BadResponseTooLarge;
  const std::vector<AssemblyCase> cases = {
      {"one final chunk", {}, {{'F', 1, a, Step::Message, a}}},
      {"empty message", {}, {{'F', 1, {}, Step::Message, {}}}},
      {"intermediate chunks then the final one",
       {},
       {{'C', 1, a, Step::More},
        {'C', 1, b, Step::More},
        {'F', 1, c, Step::Message, cat({a, b, c})}}},
      {"two requests interleaved",
       {},
       {{'C', 1, a, Step::More},
        {'C', 2, b, Step::More},
        {'F', 2, c, Step::Message, cat({b, c})},
        {'F', 1, b, Step::Message, cat({a, b})}}},
      {"final chunk of a request never begun", {}, {{'F', 77, c, Step::Message, c}}},
      {"abort gives its status and reason and drops what came before",
       {},
       {{'C', 1, a, Step::More},
        {'C', 2, b, Step::More},
        {'A',
         1,
         error_body(status::BadEncodingLimitsExceeded, String("too big")),
         Step::Failed,
         {},
         status::BadEncodingLimitsExceeded,
         "too big"},
        {'F', 2, c, Step::Message, cat({b, c})},
        {'F', 1, c, Step::Message, c}}},
      {"abort of a request with nothing partial",
       {},
       {{'A', 9, error_body(status::BadTimeout, String()), Step::Failed, {}, status::BadTimeout}}},
      {"abort that claims success",
       {},
       {{'A',
         9,
         error_body(StatusCode(0), String("ok?")),
         Step::Failed,
         {},
         status::BadUnexpectedError,
         "ok?"}}},
      {"malformed abort ends the channel",
       {},
       {{'A', 9, {1, 2, 3}, Step::ChannelError, {}, status::BadDecodingError}}},
      {"message exactly at the size limit",
       {20, 0},
       {{'C', 1, a, Step::More}, {'F', 1, b, Step::Message, cat({a, b})}}},
      {"message over the size limit fails only its request",
       {20, 0},
       {{'C', 1, a, Step::More},
        {'C', 1, b, Step::More},
        {'C', 1, c, Step::More},  // dropped: the request has failed already
        {'F', 1, c, Step::Failed, {}, too_large},
        {'F', 2, a, Step::Message, a}}},
      {"message over the chunk count fails only its request",
       {0, 2},
       {{'C', 1, a, Step::More},
        {'C', 1, b, Step::More},
        {'F', 1, c, Step::Failed, {}, too_large},
        {'C', 3, a, Step::More},
        {'F', 3, b, Step::Message, cat({a, b})}}},
      {"one chunk over the size limit", {4, 0}, {{'F', 1, c, Step::Failed, {}, too_large}}},
      {"partial messages together over the size limit end the channel",
       {25, 0},
       {{'C', 1, a, Step::More},
        {'C', 2, b, Step::More},
        {'C', 3, a, Step::ChannelError, {}, status::BadTcpNotEnoughResources}}},
  };
  for (const auto& k : cases) {
    SCOPED_TRACE(k.name);
    ChunkAssembler assembler(k.limits);
    for (std::size_t i = 0; i < k.steps.size(); ++i) {
      const Step& s = k.steps[i];
      SCOPED_TRACE(i);
      auto r = assembler.add(s.chunk_type, s.request_id, s.body);
      if (s.expect == Step::ChannelError) {
        ASSERT_FALSE(r);
        EXPECT_EQ(r.error().status, s.status) << r.error().text();
        break;
      }
      ASSERT_TRUE(r) << r.error().text();
      if (s.expect == Step::More) {
        EXPECT_FALSE(r->has_value());
        continue;
      }
      ASSERT_TRUE(r->has_value());
      const IncomingMessage& m = **r;
      EXPECT_EQ(m.request_id, s.request_id);
      if (s.expect == Step::Message) {
        ASSERT_TRUE(m.body) << m.body.error().text();
        EXPECT_EQ(*m.body, s.message);
      } else {
        ASSERT_FALSE(m.body);
        EXPECT_EQ(m.body.error().status, s.status);
        if (!s.reason.empty()) {
          EXPECT_EQ(m.body.error().message, s.reason);
        }
      }
    }
  }
}

TEST(ChunkAssembler, WhatPartialMessagesHoldIsBounded) {
  // Many requests begun and never ended: the count is bounded, and what they hold is released as
  // each ends, fails or is aborted.
  ChunkAssembler assembler({64, 0});
  const auto one = bytes_of(1, 1);
  for (std::uint32_t id = 0; id < 64; ++id) ASSERT_TRUE(assembler.add('C', id, one));
  EXPECT_EQ(assembler.bytes_held(), 64u);
  EXPECT_FALSE(assembler.add('C', 1000, one));  // over the bytes of one message together
  ASSERT_TRUE(assembler.add('A', 0, error_body(status::BadTimeout, String())));
  ASSERT_TRUE(assembler.add('F', 1, {}));
  ASSERT_TRUE(assembler.add('F', 2, bytes_of(64, 2)));  // over the limit: its bytes are let go
  EXPECT_EQ(assembler.partial_messages(), 61u);
  EXPECT_EQ(assembler.bytes_held(), 61u);

  ChunkAssembler unlimited({0, 0});
  for (std::uint32_t id = 0; id < ChunkAssembler::kMaxPartialMessages; ++id)
    ASSERT_TRUE(unlimited.add('C', id, {}));
  auto r = unlimited.add('C', 1u << 31, {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().status, status::BadTcpNotEnoughResources);
  EXPECT_TRUE(unlimited.add('F', 5, {}));  // a request already begun may still end
}
