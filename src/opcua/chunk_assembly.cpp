/*
 * Turns the bytes of a server message into checked pieces, in the order they arrive: the 8-byte
 * message header, then the security and sequence headers around a chunk's plain body, with
 * SequenceCheck requiring consecutive sequence numbers and ChunkAssembler joining bodies per
 * request id. ERR bodies and abort chunks become UaError values through parse_error_body, which
 * parse_error_message calls after first trying the layout of an OPN message that carries a
 * ServiceFault. ChunkAssembler's map of partial messages and its bytes_held_ total are changed
 * together on each path of add, so the total stays the sum of the bodies it holds.
 */
#include "opcua/chunk_assembly.h"

#include <fmt/format.h>

#include <cstring>

#include "opcua/node_ids.h"

namespace vellora::opcua {
namespace {

// Compares three bytes only; the fourth character of each literal is its terminating zero.
bool is_type(const MessageHeader& h, const char (&type)[4]) {
  return std::memcmp(h.message_type.data(), type, 3) == 0;
}

}  // namespace

UaResult<MessageHeader> parse_message_header(
    std::span<const std::uint8_t, kMessageHeaderSize> bytes, std::uint32_t max_size) {
  MessageHeader h;
  std::memcpy(h.message_type.data(), bytes.data(), 3);
  h.chunk_type = static_cast<char>(bytes[3]);
  // The size sits in bytes 4 to 7 and counts the whole chunk, header included.
  std::memcpy(&h.size, bytes.data() + 4, 4);
  // ACK and ERR come as one chunk, so only 'F' passes for them, while MSG, OPN and CLO also allow
  // 'C' and 'A'; "ERRC" is refused and the error shows all four bytes in hex.
  const bool final_only = is_type(h, "ACK") || is_type(h, "ERR");
  const bool known = final_only || is_type(h, "MSG") || is_type(h, "OPN") || is_type(h, "CLO");
  const bool chunk_type_ok =
      h.chunk_type == 'F' || (!final_only && (h.chunk_type == 'C' || h.chunk_type == 'A'));
  if (!known || !chunk_type_ok)
    return UaError{status::BadTcpMessageTypeInvalid,
                   fmt::format("Unknown message type {:02x} {:02x} {:02x} {:02x}", bytes[0],
                               bytes[1], bytes[2], bytes[3])};
  // With max_size 65536, a size of 70000 fails, and so does any size below 8, which could not even
  // hold this header.
  if (h.size < kMessageHeaderSize || h.size > max_size)
    return UaError{status::BadTcpMessageTooLarge,
                   fmt::format("Chunk of {} bytes where at most {} were agreed", h.size, max_size)};
  return h;
}

std::optional<UaError> parse_error_body(std::span<const std::uint8_t> body, StatusCode fallback) {
  Decoder d(body);
  StatusCode code;
  decode(d, code);
  // A length of -1 stands for no reason at all; one longer than the bytes left makes the whole
  // body malformed and nothing is returned.
  const std::int32_t length = d.read<std::int32_t>();
  if (!d.ok() || length < -1 || static_cast<std::int64_t>(length) > std::int64_t(d.remaining()))
    return std::nullopt;
  std::string reason;
  // A reason longer than servers may send is left out rather than shown.
  if (length > 0 && static_cast<std::size_t>(length) <= kMaxReasonLength)
    reason.assign(reinterpret_cast<const char*>(d.rest().data()), static_cast<std::size_t>(length));
  if (!code.is_bad()) code = fallback;
  return UaError{code, std::move(reason), true};
}

std::optional<UaError> parse_error_message(std::span<const std::uint8_t> chunk,
                                           StatusCode fallback) {
  if (chunk.size() < kMessageHeaderSize) return std::nullopt;
  const auto body = chunk.subspan(kMessageHeaderSize);
  StatusCode first;
  // The first four body bytes decide the layout: a bad status here means the plain ERR body.
  if (body.size() >= 4) std::memcpy(&first.value, body.data(), 4);
  if (!first.is_bad()) {
    // Where the status belongs stands the channel id of the other layout.
    auto security = parse_security_header(chunk, true, DecodeLimits{});
    if (security && chunk.size() >= security->size + kSequenceHeaderSize) {
      Decoder d(chunk.subspan(security->size + kSequenceHeaderSize));
      NodeId type;
      DateTime timestamp;
      StatusCode result;
      decode(d, type);
      decode(d, timestamp);
      (void)d.read<std::uint32_t>();  // the request handle
      decode(d, result);
      // Only a ServiceFault whose result is bad counts; anything else falls through to reading the
      // same body as a plain ERR body.
      if (d.ok() && type.is_ns0(ids::ServiceFault_Encoding_DefaultBinary) && result.is_bad())
        return UaError{result, "The server refused to open the secure channel", true};
    }
  }
  return parse_error_body(body, fallback);
}

UaResult<SecurityHeader> parse_security_header(std::span<const std::uint8_t> chunk, bool asymmetric,
                                               const DecodeLimits& limits) {
  if (chunk.size() < kMessageHeaderSize)
    return UaError{status::BadDecodingError, "Truncated chunk"};
  Decoder d(chunk.subspan(kMessageHeaderSize), limits);
  SecurityHeader h;
  decode(d, h.channel_id);
  if (asymmetric) {
    decode(d, h.policy_uri);
    decode(d, h.sender_certificate);
    decode(d, h.receiver_thumbprint);
    if (!d.ok()) return UaError{status::BadDecodingError, "Malformed asymmetric security header"};
  } else {
    decode(d, h.token_id);
    if (!d.ok()) return UaError{status::BadDecodingError, "Truncated chunk"};
  }
  // For a symmetric header this is 8 + 4 (channel id) + 4 (token id) = 16, the offset of the
  // sequence header.
  h.size = kMessageHeaderSize + d.position();
  return h;
}

UaResult<SequenceHeader> parse_sequence_header(std::span<const std::uint8_t> plain) {
  if (plain.size() < kSequenceHeaderSize)
    return UaError{status::BadDecodingError, "Truncated chunk"};
  SequenceHeader h;
  std::memcpy(&h.sequence_number, plain.data(), 4);
  std::memcpy(&h.request_id, plain.data() + 4, 4);
  return h;
}

// The first number is stored unchecked. With last = 4294967295, last + 1 would wrap to 0, so only
// the wrap rule applies and 0 to 1023 pass; with last = 4294966300, either last + 1 or a number
// below 1024 passes. A refused number leaves last_ as it was.
UaResult<void> SequenceCheck::accept(std::uint32_t sequence_number) {
  if (last_) {
    const std::uint32_t last = *last_;
    const bool next = (last != 0xFFFFFFFFu && sequence_number == last + 1) ||
                      (last > kWrapAbove && sequence_number < 1024);
    if (!next)
      return UaError{status::BadSequenceNumberInvalid,
                     fmt::format("Sequence number {} after {}", sequence_number, last)};
  }
  last_ = sequence_number;
  return {};
}

UaResult<std::optional<IncomingMessage>> ChunkAssembler::add(char chunk_type,
                                                             std::uint32_t request_id,
                                                             std::span<const std::uint8_t> body) {
  if (chunk_type != 'C' && chunk_type != 'F' && chunk_type != 'A')
    return UaError{status::BadTcpMessageTypeInvalid, "Unknown chunk type"};
  auto it = partial_.find(request_id);
  // An abort for a request id with no partial message still yields that request's failure.
  if (chunk_type == 'A') {
    // The server gave up on this message: what came of it so far is dropped.
    if (it != partial_.end()) {
      bytes_held_ -= it->second.body.size();
      partial_.erase(it);
    }
    auto error = parse_error_body(body, status::BadUnexpectedError);
    if (!error) return UaError{status::BadDecodingError, "Malformed abort chunk"};
    return std::optional(IncomingMessage{request_id, std::move(*error)});
  }
  // Only a new request id counts towards the cap; chunks of a message already begun pass even with
  // 4096 held.
  if (it == partial_.end() && partial_.size() >= kMaxPartialMessages)
    return UaError{status::BadTcpNotEnoughResources, "Too many partial messages from the server"};
  // Decided before anything changes, so a refusal leaves the state as it was.
  const bool begun = it != partial_.end();
  // The count stops at 0xFFFFFFFF instead of wrapping to 0, so an exceeded chunk limit stays
  // exceeded.
  const std::uint32_t chunks = begun ? it->second.chunks + (it->second.chunks != 0xFFFFFFFFu) : 1;
  const std::size_t size = (begun ? it->second.body.size() : 0) + body.size();
  std::optional<UaError> failure;
  // Once a message has failed, no limit is checked again: its later chunks are only counted until
  // the final one.
  if (!begun || !it->second.failure) {
    const auto& lim = limits_;
    // With max_chunk_count 3, the fourth chunk fails the request and frees its body; the shared
    // byte bound, unlike the two per-message limits, returns an error for the channel before
    // anything changes.
    if (lim.max_chunk_count != 0 && chunks > lim.max_chunk_count)
      failure = UaError{
          status::BadResponseTooLarge,
          fmt::format("The response exceeds the client's limit of {} chunks", lim.max_chunk_count)};
    else if (lim.max_message_size != 0 && size > lim.max_message_size)
      failure = UaError{
          status::BadResponseTooLarge,
          fmt::format("The response exceeds the client's limit of {} bytes", lim.max_message_size)};
    else if (lim.max_message_size != 0 && bytes_held_ + body.size() > lim.max_message_size)
      return UaError{status::BadTcpNotEnoughResources,
                     fmt::format("Partial messages from the server exceed {} bytes together",
                                 lim.max_message_size)};
  }
  // The entry is made only after every check has passed, so a refused chunk never leaves an empty
  // one behind.
  if (!begun) it = partial_.emplace(request_id, Partial{}).first;
  Partial& p = it->second;
  p.chunks = chunks;
  if (failure) {
    // Dropping the body gives its bytes back to the shared total.
    bytes_held_ -= p.body.size();
    p.body = {};
    p.failure = std::move(failure);
  } else if (!p.failure) {
    p.body.insert(p.body.end(), body.begin(), body.end());
    bytes_held_ += body.size();
  }
  if (chunk_type == 'C') return std::optional<IncomingMessage>();
  // A final chunk removes the entry and takes its bytes off the total before handing over the body
  // or the failure.
  Partial done = std::move(p);
  bytes_held_ -= done.body.size();
  partial_.erase(it);
  if (done.failure) return std::optional(IncomingMessage{request_id, std::move(*done.failure)});
  return std::optional(IncomingMessage{request_id, std::move(done.body)});
}

}  // namespace vellora::opcua
