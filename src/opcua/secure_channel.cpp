/*
 * Runs the client side of one secure channel over a TcpTransport. open() checks the policy and
 * mode pairing, connects, sends an OpenSecureChannel Issue and installs the first token from the
 * answer. Outgoing messages go through send_chunks, which holds send_mutex_ for the whole message,
 * cuts the body to max_body_size and has seal_chunk add headers, a sequence number, padding, a
 * signature and encryption. Incoming chunks go the other way: open_chunk strips the security,
 * checks the sequence number and passes the body to the assembler. receive() takes
 * OpenSecureChannel answers in itself. current_ and previous_ hold the keys of the newest token
 * and of the one before a renewal.
 */
#include "opcua/secure_channel.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

#include "opcua/crypto/policy_suite.h"

namespace vellora::opcua {
namespace {

// Sequence numbers wrap to a small number once they pass this value.
constexpr std::uint32_t kSequenceWrapAbove = SequenceCheck::kWrapAbove;

// Writes the four bytes of v in the host's byte order; p needs four writable bytes.
void put_u32(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, 4); }

void append_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  std::uint8_t b[4];
  put_u32(b, v);
  out.insert(out.end(), b, b + 4);
}

// Turns a text from the policy or from a chunk check into a BadSecurityChecksFailed error.
UaError security_failure(const std::string& what) {
  return {status::BadSecurityChecksFailed, what};
}

// An OpenSecureChannel answer the server aborted or that exceeded the limits.
UaError open_failure(UaError error) {
  // The server's own message is kept when it has one; only an empty message gets this generic
  // text.
  if (error.message.empty()) error.message = "The server aborted OpenSecureChannel";
  return error;
}

}  // namespace

// The URI must equal kSecurityPolicyNoneUri exactly to count as None; any other URI counts as a
// secured policy. For example, None with Sign is refused, and a secured URI with SignAndEncrypt
// passes.
std::optional<UaError> security_pairing_refusal(std::string_view policy_uri,
                                                MessageSecurityMode mode) {
  const bool none = policy_uri == kSecurityPolicyNoneUri;
  switch (mode) {
    case MessageSecurityMode::None:
      // A secured policy on an unprotected channel names protection that no message gets.
      if (none) return std::nullopt;
      return UaError{
          status::BadSecurityModeRejected,
          fmt::format("The security policy {} needs the mode Sign or SignAndEncrypt", policy_uri)};
    case MessageSecurityMode::Sign:
    case MessageSecurityMode::SignAndEncrypt:
      if (!none) return std::nullopt;
      return UaError{status::BadSecurityModeRejected,
                     "The security policy None allows only the mode None"};
    // Invalid and any value outside the named modes end here; Invalid is shown by name, any other
    // value as its number.
    default:
      return UaError{status::BadSecurityModeRejected,
                     fmt::format("The security mode {} cannot be used",
                                 mode == MessageSecurityMode::Invalid
                                     ? std::string("Invalid")
                                     : std::to_string(static_cast<int>(mode)))};
  }
}

// The timestamp is taken when the header is built, not when it is sent; fields not set here keep
// RequestHeader's defaults.
RequestHeader make_request_header(const NodeId& authentication_token, std::uint32_t request_handle,
                                  std::uint32_t timeout_hint_ms) {
  RequestHeader h;
  h.authentication_token = authentication_token;
  h.timestamp = DateTime::now();
  h.request_handle = request_handle;
  h.timeout_hint = timeout_hint_ms;
  return h;
}

// The assembler reads the limits the transport negotiated, so transport_ must be set first; it is,
// because transport_ is declared before assembler_.
SecureChannel::SecureChannel(std::unique_ptr<TcpTransport> transport, ChannelConfig config)
    : transport_(std::move(transport)),
      config_(std::move(config)),
      assembler_(AssemblyLimits{transport_->limits().max_receive_message_size,
                                transport_->limits().max_receive_chunk_count}) {
  // An empty policy falls back to None here as in open(), so later dereferences of config_.policy
  // find a policy.
  if (!config_.policy) config_.policy = make_none_policy();
}

asio::awaitable<UaResult<std::unique_ptr<SecureChannel>>> SecureChannel::open(
    const OpcTcpUrl& url, ChannelConfig config) {
  // This is filled before the pairing check so that an empty policy is checked as None; a refused
  // pair returns before any socket is opened.
  if (!config.policy) config.policy = make_none_policy();
  if (auto refusal = security_pairing_refusal(config.policy->uri(), config.mode))
    co_return std::move(*refusal);
  UA_CO_TRY(auto transport,
            co_await TcpTransport::connect(url, config.endpoint_url, config.transport));
  auto channel = std::make_unique<SecureChannel>(std::move(transport), std::move(config));
  UA_CO_TRYV(co_await channel->send_open(SecurityTokenRequestType::Issue));
  // The answer to Issue is the first message; anything before it is a protocol violation.
  for (;;) {
    UA_CO_TRY(auto chunk, co_await channel->transport_->read_chunk());
    if (!chunk.is("OPN"))
      co_return UaError{status::BadTcpMessageTypeInvalid,
                        "Expected the answer to OpenSecureChannel"};
    // While a multi-chunk answer is incomplete, take_chunk yields no message and the loop reads
    // on.
    UA_CO_TRY(auto message, channel->take_chunk(std::move(chunk)));
    if (!message) continue;
    if (!message->body) co_return open_failure(message->body.error());
    // If the token cannot be installed, the error is returned and the new channel is destroyed
    // with this coroutine's locals.
    UA_CO_TRYV(channel->take_open_response(*message->body));
    co_return std::move(channel);
  }
}

// For OPN chunks any mode other than None signs. For MSG and CLO chunks only Sign and
// SignAndEncrypt sign.
bool SecureChannel::signs(bool asymmetric) const {
  if (asymmetric) return config_.mode != MessageSecurityMode::None;
  return config_.mode == MessageSecurityMode::Sign ||
         config_.mode == MessageSecurityMode::SignAndEncrypt;
}

bool SecureChannel::encrypts(bool asymmetric) const {
  // OpenSecureChannel is encrypted in Sign mode too.
  if (asymmetric) return config_.mode != MessageSecurityMode::None;
  return config_.mode == MessageSecurityMode::SignAndEncrypt;
}

// The counter is incremented before use, so the first chunk carries 1. When the counter equals
// kSequenceWrapAbove, the next number is kSequenceWrapAbove + 1, and the one after that is 1.
std::uint32_t SecureChannel::next_sequence_number() {
  sequence_number_ = sequence_number_ > kSequenceWrapAbove ? 1 : sequence_number_ + 1;
  return sequence_number_;
}

// Symmetric chunks carry only the current token id (4 bytes). OPN chunks carry the policy URI, the
// certificate and the thumbprint, each empty one encoded as a null ByteString.
std::vector<std::uint8_t> SecureChannel::security_header(bool asymmetric) const {
  std::vector<std::uint8_t> out;
  if (!asymmetric) {
    append_u32(out, current_.id);
    return out;
  }
  Encoder e(out);
  encode(e, String(config_.policy->uri()));
  auto cert = config_.policy->local_certificate();
  encode(e, cert.empty() ? ByteString() : ByteString(cert.data(), cert.size()));
  auto thumb = config_.policy->remote_thumbprint();
  encode(e, thumb.empty() ? ByteString() : ByteString(std::move(thumb)));
  return out;
}

std::size_t SecureChannel::max_body_size(bool asymmetric) const {
  std::size_t chunk = limits().send_chunk_size;
  // The header runs from the message header through the channel id (4 bytes) and the security
  // header; the security header is built here only to measure its length.
  std::size_t header = kMessageHeaderSize + 4 + security_header(asymmetric).size();
  SecurityLayout l =
      asymmetric ? config_.policy->asymmetric_send_layout() : config_.policy->symmetric_layout();
  std::size_t sig = signs(asymmetric) ? l.signature_size : 0;
  // Returning 0 means there is no room for a body; send_chunks turns 0 into an error instead of
  // dividing by it.
  if (chunk <= header) return 0;
  if (encrypts(asymmetric)) {
    // A layout without a plain block size cannot be padded to blocks, so it also yields 0.
    if (l.plain_block_size == 0) return 0;
    return crypto::max_body_size(chunk, header, l.plain_block_size, l.cipher_block_size, sig,
                                 l.extra_padding_byte);
  }
  std::size_t overhead = kSequenceHeaderSize + sig;
  // The comparison keeps the subtraction from wrapping. Unsigned and unencrypted, the body gets
  // chunk − header − kSequenceHeaderSize bytes, minus the signature when one is added.
  return chunk - header > overhead ? chunk - header - overhead : 0;
}

UaResult<void> SecureChannel::seal_chunk(std::vector<std::uint8_t>& out, const char (&type)[4],
                                         char chunk_type, std::uint32_t request_id,
                                         std::span<const std::uint8_t> part, bool asymmetric) {
  const bool sign = signs(asymmetric);
  const bool encrypt = encrypts(asymmetric);
  const SecurityPolicy& p = *config_.policy;
  SecurityLayout l = asymmetric ? p.asymmetric_send_layout() : p.symmetric_layout();
  std::size_t sig = sign ? l.signature_size : 0;

  // These zero bytes reserve the message header, which is written only once the wire size is
  // known.
  out.assign(kMessageHeaderSize, 0);
  append_u32(out, channel_id_);
  auto sh = security_header(asymmetric);
  out.insert(out.end(), sh.begin(), sh.end());
  // header_size marks where encryption starts: the sequence header and everything after it get
  // encrypted.
  const std::size_t header_size = out.size();
  // The sequence number is used up here even if sealing fails later.
  append_u32(out, next_sequence_number());
  append_u32(out, request_id);
  out.insert(out.end(), part.begin(), part.end());

  std::size_t wire_size = out.size() + sig;
  if (encrypt) {
    // Padding is sized so that the sequence header, body, padding and signature together fill
    // whole plain blocks.
    const auto padding = crypto::compute_padding(kSequenceHeaderSize + part.size(), sig,
                                                 l.plain_block_size, l.extra_padding_byte);
    crypto::append_padding(out, padding);
    const std::size_t plain_total = kSequenceHeaderSize + part.size() + padding.total() + sig;
    // Each plain block becomes one cipher block. For example, plain blocks of 214 bytes with
    // cipher blocks of 256 and a plain_total of 428 give 2 blocks, so header_size + 512 bytes go
    // on the wire.
    wire_size = header_size + plain_total / l.plain_block_size * l.cipher_block_size;
  }
  // The type and size must be written before signing, because the signature covers the message
  // header too.
  std::memcpy(out.data(), type, 3);
  out[3] = static_cast<std::uint8_t>(chunk_type);
  put_u32(out.data() + 4, static_cast<std::uint32_t>(wire_size));

  if (sign) {
    auto s = asymmetric ? p.asymmetric_sign(out) : p.symmetric_sign(current_.keys.client, out);
    if (!s) return security_failure(s.error());
    // A signature of another length would make the size already written in the header wrong.
    if (s->size() != sig) return security_failure("The signature has an unexpected length");
    out.insert(out.end(), s->begin(), s->end());
  }
  if (encrypt) {
    // The region runs from the sequence header through the signature.
    std::span<std::uint8_t> region(out.data() + header_size, out.size() - header_size);
    if (asymmetric) {
      auto c = p.asymmetric_encrypt(region);
      if (!c) return security_failure(c.error());
      // Asymmetric ciphertext is longer than the plaintext, so it replaces everything after the
      // headers. Symmetric encryption works in place.
      out.resize(header_size);
      out.insert(out.end(), c->begin(), c->end());
    } else {
      auto r = p.symmetric_encrypt(current_.keys.client, region);
      if (!r) return security_failure(r.error());
    }
  }
  // This final check catches any disagreement between the layout, the padding and the ciphertext
  // before anything is written to the socket.
  if (out.size() != wire_size)
    return UaError{status::BadInternalError, "Chunk size does not match its header"};
  return UaResult<void>{};
}

std::uint32_t SecureChannel::allocate_request_id() {
  // 0 is skipped: the first id is 1, and after 0xFFFFFFFF the next id is 1.
  if (++next_request_id_ == 0) next_request_id_ = 1;
  return next_request_id_;
}

asio::awaitable<UaResult<void>> SecureChannel::send_chunks(const char (&type)[4],
                                                           std::span<const std::uint8_t> body,
                                                           std::uint32_t request_id) {
  // Of the types sent here, only "OPN" starts with 'O', so only OpenSecureChannel is sealed
  // asymmetrically; MSG and CLO are symmetric.
  const bool asymmetric = type[0] == 'O';
  // The lock is held across every chunk of one message, so chunks of two messages never interleave
  // and chunk_buffer_ has one user at a time.
  auto lock = co_await send_mutex_.lock();
  std::size_t max_body = max_body_size(asymmetric);
  if (max_body == 0)
    co_return UaError{status::BadInternalError, "The agreed chunk size leaves no room for a body"};
  // This is a ceiling division with at least one chunk, so an empty body still goes out as one
  // final chunk. For example, a body of 10000 bytes with max_body 4000 gives 3 chunks of 4000,
  // 4000 and 2000 bytes.
  std::size_t count = std::max<std::size_t>(1, (body.size() + max_body - 1) / max_body);
  const auto& lim = limits();
  // A limit of 0 means the server set no limit.
  if ((lim.max_send_message_size != 0 && body.size() > lim.max_send_message_size) ||
      (lim.max_send_chunk_count != 0 && count > lim.max_send_chunk_count))
    co_return UaError{
        status::BadRequestTooLarge,
        fmt::format("The request of {} bytes exceeds the server's limits", body.size())};
  for (std::size_t i = 0; i < count; ++i) {
    auto part = body.subspan(i * max_body, std::min(max_body, body.size() - i * max_body));
    auto sealed =
        seal_chunk(chunk_buffer_, type, i + 1 == count ? 'F' : 'C', request_id, part, asymmetric);
    if (!sealed) co_return sealed.error();
    // If a write fails partway through, the chunks already written stay sent.
    UA_CO_TRYV(co_await transport_->write(chunk_buffer_));
  }
  co_return UaResult<void>{};
}

asio::awaitable<UaResult<void>> SecureChannel::send_message(std::span<const std::uint8_t> body,
                                                            std::uint32_t request_id) {
  co_return co_await send_chunks("MSG", body, request_id);
}

asio::awaitable<UaResult<void>> SecureChannel::send_open(SecurityTokenRequestType type) {
  // Each Issue and each Renew gets a fresh nonce; client_nonce_ keeps it for derive_keys when the
  // answer comes.
  auto nonce = config_.policy->make_nonce();
  if (!nonce) co_return security_failure(nonce.error());
  client_nonce_ = std::move(*nonce);
  OpenSecureChannelRequest req;
  // OpenSecureChannel carries a null authentication token, handle 0 and no timeout hint.
  req.request_header = make_request_header(NodeId(), 0, 0);
  req.client_protocol_version = 0;
  req.request_type = type;
  req.security_mode = config_.mode;
  req.client_nonce = ByteString(client_nonce_);
  req.requested_lifetime = config_.requested_lifetime_ms;
  std::vector<std::uint8_t> body;
  Encoder e(body);
  encode_message(e, req);
  if (!e.ok()) co_return e.error();
  const std::uint32_t request_id = allocate_request_id();
  // The renewal is flagged before sending, so receive() can recognise the answer by its request id
  // even if it arrives quickly; a failed send clears the flag again.
  if (type == SecurityTokenRequestType::Renew) {
    renewing_ = true;
    renewal_request_id_ = request_id;
  }
  auto sent = co_await send_chunks("OPN", body, request_id);
  if (!sent) {
    renewing_ = false;
    co_return sent.error();
  }
  co_return UaResult<void>{};
}

UaResult<void> SecureChannel::take_open_response(std::span<const std::uint8_t> body) {
  // The flag is cleared first, so every return, including errors, ends the renewal state.
  renewing_ = false;
  auto resp = UA_TRY(decode_response<OpenSecureChannelResponse>(body, config_.decode_limits));
  StatusCode result = resp.response_header.service_result;
  if (result.is_bad())
    return UaError{result, "The server refused to open the secure channel", true};
  const auto& token = resp.security_token;
  // A renewal must keep the channel id that the first answer gave.
  if (channel_id_ != 0 && token.channel_id != channel_id_)
    return UaError{status::BadSecureChannelIdInvalid, "The renewed token names another channel"};
  if (token.channel_id == 0)
    return UaError{status::BadSecureChannelIdInvalid, "The server gave channel id 0"};
  Token next;
  next.id = token.token_id;
  // In mode None no keys are derived and the token keeps empty TokenKeys.
  if (config_.mode != MessageSecurityMode::None) {
    if (resp.server_nonce.size() < config_.policy->nonce_length())
      return security_failure("The server nonce is too short");
    auto keys = config_.policy->derive_keys(client_nonce_, resp.server_nonce.bytes());
    if (!keys) return security_failure(keys.error());
    next.keys = std::move(*keys);
  }
  // The old token is kept only when renewing (channel_id_ already set), so chunks the server still
  // sends under it keep opening. A second renewal replaces it.
  if (channel_id_ != 0) previous_ = std::move(current_);
  channel_id_ = token.channel_id;
  current_ = std::move(next);
  token_id_ = current_.id;
  server_nonce_ = resp.server_nonce.bytes();
  // A lifetime of 0 would renew constantly; treat it as the smallest sensible one.
  revised_lifetime_ms_ = std::max<std::uint32_t>(token.revised_lifetime, 1000);
  token_created_ = runtime::Clock::now();
  return {};
}

runtime::Clock::time_point SecureChannel::renewal_time() const {
  // The product is computed in 64 bits because lifetime × 3 can overflow 32 bits. For example,
  // 600000 ms gives a renewal 450000 ms after token_created_.
  return token_created_ +
         std::chrono::milliseconds(static_cast<std::int64_t>(revised_lifetime_ms_) * 3 / 4);
}

bool SecureChannel::renewal_due() const {
  // While a Renew is outstanding this stays false, so only one renewal is sent at a time.
  return !renewing_ && runtime::Clock::now() >= renewal_time();
}

asio::awaitable<UaResult<void>> SecureChannel::renew() {
  co_return co_await send_open(SecurityTokenRequestType::Renew);
}

UaResult<SecureChannel::OpenedChunk> SecureChannel::open_chunk(Chunk chunk) {
  const bool asymmetric = chunk.is("OPN");
  if (!asymmetric && !chunk.is("MSG"))
    return UaError{status::BadTcpMessageTypeInvalid, "Unexpected message type from the server"};
  const SecurityPolicy& p = *config_.policy;
  auto& bytes = chunk.bytes;
  auto header = UA_TRY(parse_security_header(bytes, asymmetric, config_.decode_limits));
  // Before the first token (channel_id_ still 0), any channel id is accepted.
  if (channel_id_ != 0 && header.channel_id != channel_id_)
    return UaError{status::BadSecureChannelIdInvalid,
                   fmt::format("Chunk for unknown channel {}", header.channel_id)};
  const SymmetricKeys* keys = nullptr;
  if (asymmetric) {
    if (header.policy_uri.view() != p.uri())
      return UaError{status::BadSecurityPolicyRejected,
                     fmt::format("The server answered with policy {}", header.policy_uri.str())};
    if (auto r = p.check_asymmetric_header(header.sender_certificate.bytes(),
                                           header.receiver_thumbprint.bytes());
        !r)
      return security_failure(r.error());
  } else {
    const std::uint32_t token = header.token_id;
    // A chunk under the current token shows the server has switched, so the old keys are dropped.
    if (token == current_.id) {
      keys = &current_.keys.server;
      previous_.reset();  // the server has moved to the new token
    } else if (previous_ && token == previous_->id) {
      keys = &previous_->keys.server;
    } else {
      return UaError{status::BadSecureChannelTokenUnknown,
                     fmt::format("Chunk for unknown token {}", token)};
    }
  }
  const std::size_t header_size = header.size;
  SecurityLayout l = asymmetric ? p.asymmetric_receive_layout() : p.symmetric_layout();

  // Opening reverses sealing: decrypt first, then verify the signature over the plaintext, then
  // strip the padding.
  if (encrypts(asymmetric)) {
    std::span<std::uint8_t> region(bytes.data() + header_size, bytes.size() - header_size);
    // Checking for 0 first also keeps the modulo from dividing by zero.
    if (l.cipher_block_size == 0 || region.size() % l.cipher_block_size != 0)
      return security_failure("The encrypted part is not a whole number of blocks");
    if (asymmetric) {
      auto plain = p.asymmetric_decrypt(region);
      if (!plain) return security_failure(plain.error());
      bytes.resize(header_size);
      bytes.insert(bytes.end(), plain->begin(), plain->end());
    } else if (auto r = p.symmetric_decrypt(*keys, region); !r) {
      return security_failure(r.error());
    }
  }
  std::size_t end = bytes.size();
  if (signs(asymmetric)) {
    std::size_t sig = l.signature_size;
    // The chunk must hold at least the headers, the sequence header and the signature.
    if (end < header_size + kSequenceHeaderSize + sig)
      return security_failure("Chunk too short for its signature");
    // The signed data is everything before the signature, headers included.
    std::span<const std::uint8_t> data(bytes.data(), end - sig),
        signature(bytes.data() + end - sig, sig);
    auto ok = asymmetric ? p.asymmetric_verify(data, signature)
                         : p.symmetric_verify(*keys, data, signature);
    if (!ok) return security_failure(ok.error());
    end -= sig;
  }
  if (encrypts(asymmetric)) {
    // The padding lies after the sequence header: it may not reach into it or the headers.
    if (end <= header_size + kSequenceHeaderSize)
      return security_failure("Chunk too short for its padding");
    // read_padding reads only the span between the sequence header and the signature and returns
    // the number of bytes to drop from its end.
    const std::size_t start = header_size + kSequenceHeaderSize;
    auto padding = crypto::read_padding(
        std::span<const std::uint8_t>(bytes.data() + start, end - start), l.extra_padding_byte);
    if (!padding) return security_failure(fmt::format("Invalid padding: {}", padding.error()));
    end -= *padding;
  }
  // This rejects chunks where the removed signature and padding leave nothing of the headers.
  if (end < header_size) return UaError{status::BadDecodingError, "Truncated chunk"};
  auto sequence = UA_TRY(parse_sequence_header(
      std::span<const std::uint8_t>(bytes.data() + header_size, end - header_size)));
  // The sequence number must pass received_sequence_'s check before any body is handed on.
  UA_TRYV(received_sequence_.accept(sequence.sequence_number));
  OpenedChunk out;
  out.request_id = sequence.request_id;
  // The body runs from after the sequence header to the start of the padding or signature.
  out.body.assign(bytes.begin() + static_cast<std::ptrdiff_t>(header_size + kSequenceHeaderSize),
                  bytes.begin() + static_cast<std::ptrdiff_t>(end));
  out.chunk = std::move(chunk);
  // The chunk is kept for its chunk type; its bytes are released because the body has been copied
  // out.
  out.chunk.bytes.clear();
  return out;
}

UaResult<std::optional<IncomingMessage>> SecureChannel::take_chunk(Chunk chunk) {
  auto opened = UA_TRY(open_chunk(std::move(chunk)));
  // The assembler returns a message once the final chunk of a request id arrives, and nothing
  // before that.
  return assembler_.add(opened.chunk.chunk_type, opened.request_id, opened.body);
}

asio::awaitable<UaResult<IncomingMessage>> SecureChannel::receive() {
  for (;;) {
    UA_CO_TRY(auto chunk, co_await transport_->read_chunk());
    // The type is read now because the chunk is moved into take_chunk.
    const bool opn = chunk.is("OPN");
    UA_CO_TRY(auto message, take_chunk(std::move(chunk)));
    if (!message) continue;
    // Service messages go straight to the caller. Every OPN, and any MSG carrying the pending
    // renewal's request id, goes on to be treated as a renewal answer.
    if (!opn && !(renewing_ && message->request_id == renewal_request_id_))
      co_return std::move(*message);
    // Without the renewed token the channel would run out, so a failed renewal ends it.
    if (!message->body) co_return open_failure(message->body.error());
    // A MSG that answers the renewal's request id cannot carry the token, so it ends the channel.
    if (!opn)
      co_return UaError{status::BadTcpMessageTypeInvalid,
                        "The answer to OpenSecureChannel came as a service message"};
    // Once the new token is installed, the loop goes on to read the next response.
    UA_CO_TRYV(take_open_response(*message->body));
  }
}

asio::awaitable<void> SecureChannel::close() {
  // CLO is sent only on an open transport. Encoding or send failures are ignored, and the socket
  // is closed in every case.
  if (transport_->is_open()) {
    CloseSecureChannelRequest req;
    req.request_header = make_request_header(NodeId(), 0, 0);
    std::vector<std::uint8_t> body;
    Encoder e(body);
    encode_message(e, req);
    if (e.ok()) (void)co_await send_chunks("CLO", body, allocate_request_id());
  }
  transport_->close();
}

// Unlike close(), no CloseSecureChannel is sent.
void SecureChannel::abort() { transport_->close(); }

}  // namespace vellora::opcua
