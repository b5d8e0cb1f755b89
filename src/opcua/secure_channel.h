#pragma once
// The secure conversation over one TCP transport: OpenSecureChannel (issue and renew),
// CloseSecureChannel, sequence numbers and request ids, and the cutting of messages into chunks
// and their assembly, within the limits agreed in Hello/Acknowledge. What a chunk's security means
// (signatures, encryption) is delegated to the SecurityPolicy.
//
// A channel is used from one strand: one coroutine reads (receive), others send; sends of whole
// messages are serialized so chunks of two messages never interleave.
#include <asio/awaitable.hpp>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "opcua/binary.h"
#include "opcua/chunk_assembly.h"
#include "opcua/co_try.h"
#include "opcua/error.h"
#include "opcua/security_policy.h"
#include "opcua/structures.h"
#include "opcua/tcp.h"
#include "runtime/async_mutex.h"
#include "runtime/timeout.h"

namespace vellora::opcua {

// Why a channel may not pair this security policy with this mode: None goes only with the mode
// None, every other policy only with Sign or SignAndEncrypt. Nothing when the pair is sound.
std::optional<UaError> security_pairing_refusal(std::string_view policy_uri,
                                                MessageSecurityMode mode);

struct ChannelConfig {
  std::string endpoint_url;
  MessageSecurityMode mode = MessageSecurityMode::None;
  std::shared_ptr<SecurityPolicy> policy;  // None when empty
  std::uint32_t requested_lifetime_ms = 600000;
  TransportLimits transport;
  DecodeLimits decode_limits;
};

class SecureChannel {
 public:
  // Connects, says Hello and opens the channel (OpenSecureChannel with request type Issue).
  static asio::awaitable<UaResult<std::unique_ptr<SecureChannel>>> open(const OpcTcpUrl& url,
                                                                        ChannelConfig config);

  // A fresh request id. Taken before sending, so the answer can be expected before it can arrive.
  std::uint32_t allocate_request_id();
  // Sends one service request (the structure with its encoding id) under `request_id`.
  template <class T>
  asio::awaitable<UaResult<void>> send_request(const T& request, std::uint32_t request_id) {
    std::vector<std::uint8_t> body;
    Encoder e(body);
    encode_message(e, request);
    if (!e.ok()) co_return e.error();
    co_return co_await send_message(body, request_id);
  }
  asio::awaitable<UaResult<void>> send_message(std::span<const std::uint8_t> body,
                                               std::uint32_t request_id);

  // The next complete response. Renewal answers are handled inside and not handed out. A failure
  // of the result means the channel is unusable.
  asio::awaitable<UaResult<IncomingMessage>> receive();

  // True when the token has used 75 % of its revised lifetime and no renewal is under way.
  bool renewal_due() const;
  // When renewal_due() will become true.
  runtime::Clock::time_point renewal_time() const;
  // Sends OpenSecureChannel with request type Renew; receive() takes the answer in.
  asio::awaitable<UaResult<void>> renew();

  // Sends CloseSecureChannel (no answer is expected) and closes the socket.
  asio::awaitable<void> close();
  // Closes the socket at once.
  void abort();

  std::uint32_t channel_id() const { return channel_id_; }
  std::uint32_t token_id() const { return token_id_; }
  const NegotiatedLimits& limits() const { return transport_->limits(); }
  MessageSecurityMode mode() const { return config_.mode; }
  const SecurityPolicy& policy() const { return *config_.policy; }
  const std::vector<std::uint8_t>& server_nonce() const { return server_nonce_; }
  const DecodeLimits& decode_limits() const { return config_.decode_limits; }

  SecureChannel(std::unique_ptr<TcpTransport> transport, ChannelConfig config);

 private:
  struct Token {
    std::uint32_t id = 0;
    TokenKeys keys;
  };
  // A chunk with its security removed.
  struct OpenedChunk {
    Chunk chunk;
    std::uint32_t request_id = 0;
    std::vector<std::uint8_t> body;
  };

  asio::awaitable<UaResult<void>> send_open(SecurityTokenRequestType type);
  UaResult<void> take_open_response(std::span<const std::uint8_t> body);
  asio::awaitable<UaResult<void>> send_chunks(const char (&type)[4],
                                              std::span<const std::uint8_t> body,
                                              std::uint32_t request_id);
  // Seals one chunk into `out`, which keeps its capacity from one chunk to the next.
  UaResult<void> seal_chunk(std::vector<std::uint8_t>& out, const char (&type)[4], char chunk_type,
                            std::uint32_t request_id, std::span<const std::uint8_t> part,
                            bool asymmetric);
  std::size_t max_body_size(bool asymmetric) const;
  std::vector<std::uint8_t> security_header(bool asymmetric) const;
  UaResult<OpenedChunk> open_chunk(Chunk chunk);
  // Opens one chunk and adds it to its message: the message when the chunk completed one.
  UaResult<std::optional<IncomingMessage>> take_chunk(Chunk chunk);
  std::uint32_t next_sequence_number();
  bool signs(bool asymmetric) const;
  bool encrypts(bool asymmetric) const;

  std::unique_ptr<TcpTransport> transport_;
  ChannelConfig config_;
  runtime::AsyncMutex send_mutex_;
  // Every outgoing chunk is sealed here, under send_mutex_.
  std::vector<std::uint8_t> chunk_buffer_;
  std::uint32_t channel_id_ = 0;
  std::uint32_t token_id_ = 0;
  Token current_;
  std::optional<Token> previous_;  // still accepted from the server until it uses the new one
  std::vector<std::uint8_t> client_nonce_;
  std::vector<std::uint8_t> server_nonce_;
  runtime::Clock::time_point token_created_{};
  std::uint32_t revised_lifetime_ms_ = 0;
  bool renewing_ = false;
  std::uint32_t renewal_request_id_ = 0;
  std::uint32_t sequence_number_ = 0;
  SequenceCheck received_sequence_;
  std::uint32_t next_request_id_ = 0;
  ChunkAssembler assembler_;
};

// The request header every service request carries.
RequestHeader make_request_header(const NodeId& authentication_token, std::uint32_t request_handle,
                                  std::uint32_t timeout_hint_ms);

}  // namespace vellora::opcua
