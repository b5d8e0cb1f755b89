#pragma once
// The receiving half of the secure conversation without sockets or cryptography: the message
// header, the error body of ERR messages and abort chunks, the headers around a chunk's body, the
// order of the server's sequence numbers, and the assembly of chunk bodies into whole messages per
// request id within the client's limits.
//
// TcpTransport and SecureChannel feed these from the socket (a policy checks and removes a chunk's
// security between the two headers); the chunk fuzz target feeds them raw bytes.
#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <span>
#include <vector>

#include "opcua/binary.h"
#include "opcua/error.h"

namespace vellora::opcua {

inline constexpr std::size_t kMessageHeaderSize = 8;
inline constexpr std::size_t kSequenceHeaderSize = 8;
// Servers keep reasons of errors and aborts within this; a longer one is not read as a reason.
inline constexpr std::size_t kMaxReasonLength = 4096;

struct MessageHeader {
  std::array<char, 3> message_type{};  // "MSG", "OPN", "CLO", "ACK", "ERR"
  char chunk_type = 'F';               // 'F' final, 'C' intermediate, 'A' abort
  std::uint32_t size = 0;              // of the whole chunk, header included
};

// The first 8 bytes of a message from the server: a known type, a chunk type that type allows (ACK
// and ERR are final only) and a size from 8 to `max_size` (BadTcpMessageTypeInvalid,
// BadTcpMessageTooLarge).
UaResult<MessageHeader> parse_message_header(
    std::span<const std::uint8_t, kMessageHeaderSize> bytes, std::uint32_t max_size);

// The body of an ERR message or an abort chunk: a status and a reason, as the error they report.
// A status that is not bad becomes `fallback` (a failure that claims success is still one).
// Nothing when the body is malformed.
std::optional<UaError> parse_error_body(std::span<const std::uint8_t> body, StatusCode fallback);

// A whole ERR message: its error body; or, from servers that lay their refusal of
// OpenSecureChannel out like an OPN message without security (the security and sequence headers,
// then a ServiceFault) instead, the fault's status. Nothing when it is malformed.
std::optional<UaError> parse_error_message(std::span<const std::uint8_t> chunk,
                                           StatusCode fallback);

// What precedes a chunk's sequence header: the channel id and the security header (the policy URI
// and certificates of an OPN chunk, the token id of the others).
struct SecurityHeader {
  std::uint32_t channel_id = 0;
  String policy_uri;
  ByteString sender_certificate;
  ByteString receiver_thumbprint;
  std::uint32_t token_id = 0;
  std::size_t size = 0;  // bytes from the start of the chunk to the sequence header
};
UaResult<SecurityHeader> parse_security_header(std::span<const std::uint8_t> chunk, bool asymmetric,
                                               const DecodeLimits& limits);

struct SequenceHeader {
  std::uint32_t sequence_number = 0;
  std::uint32_t request_id = 0;
};
// `plain` runs from the sequence header to the end of the body (security removed).
UaResult<SequenceHeader> parse_sequence_header(std::span<const std::uint8_t> plain);

// Each sequence number is one more than the last; once past 4294966271 they may wrap to a number
// below 1024. The first one is taken as it comes.
class SequenceCheck {
 public:
  static constexpr std::uint32_t kWrapAbove = 4294966271u;
  UaResult<void> accept(std::uint32_t sequence_number);

 private:
  std::optional<std::uint32_t> last_;
};

// One complete message received for a request, or the failure of just that request (an abort
// chunk, or an answer beyond the agreed limits).
struct IncomingMessage {
  std::uint32_t request_id = 0;
  UaResult<std::vector<std::uint8_t>> body =
      std::vector<std::uint8_t>{};  // type NodeId + structure
};

struct AssemblyLimits {
  std::uint32_t max_message_size = 0;  // body bytes of one message; 0 = no limit
  std::uint32_t max_chunk_count = 0;   // chunks of one message; 0 = no limit
};

// Puts chunk bodies together per request id. A message over the limits fails just its request
// (BadResponseTooLarge, its later chunks dropped); an abort chunk fails its request with the
// server's status and reason. What a server can make the client hold is bounded: at most
// kMaxPartialMessages messages at once, and, when a message size limit is set, no more body bytes
// in all of them together than one message may have.
class ChunkAssembler {
 public:
  static constexpr std::size_t kMaxPartialMessages = 4096;

  explicit ChunkAssembler(AssemblyLimits limits = {}) : limits_(limits) {}

  // Takes the body of one chunk of request `request_id`: a message when the chunk ends one ('F',
  // 'A'), nothing while it goes on ('C'). An error means the channel cannot go on (the bounds
  // above, or a malformed abort chunk).
  UaResult<std::optional<IncomingMessage>> add(char chunk_type, std::uint32_t request_id,
                                               std::span<const std::uint8_t> body);

  const AssemblyLimits& limits() const { return limits_; }
  std::size_t partial_messages() const { return partial_.size(); }
  std::size_t bytes_held() const { return bytes_held_; }

 private:
  struct Partial {
    std::vector<std::uint8_t> body;
    std::uint32_t chunks = 0;
    std::optional<UaError> failure;  // chunks are dropped until the final one
  };

  AssemblyLimits limits_;
  std::map<std::uint32_t, Partial> partial_;
  std::size_t bytes_held_ = 0;
};

}  // namespace vellora::opcua
