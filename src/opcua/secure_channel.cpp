#include "opcua/secure_channel.h"

#include <fmt/format.h>

#include <algorithm>
#include <cstring>

namespace vellora::opcua {
namespace {

constexpr std::size_t kSequenceHeaderSize = 8;
// Sequence numbers wrap to a small number once they pass this value.
constexpr std::uint32_t kSequenceWrapAbove = 4294966271u;
// Limits how many partly received messages a server can make the client hold at once.
constexpr std::size_t kMaxOpenAssemblies = 4096;

void put_u32(std::uint8_t* p, std::uint32_t v) { std::memcpy(p, &v, 4); }
std::uint32_t get_u32(const std::uint8_t* p) {
  std::uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

void append_u32(std::vector<std::uint8_t>& out, std::uint32_t v) {
  std::uint8_t b[4];
  put_u32(b, v);
  out.insert(out.end(), b, b + 4);
}

UaError security_failure(const std::string& what) {
  return {status::BadSecurityChecksFailed, what};
}

}  // namespace

RequestHeader make_request_header(const NodeId& authentication_token, std::uint32_t request_handle,
                                  std::uint32_t timeout_hint_ms) {
  RequestHeader h;
  h.authentication_token = authentication_token;
  h.timestamp = DateTime::now();
  h.request_handle = request_handle;
  h.timeout_hint = timeout_hint_ms;
  return h;
}

SecureChannel::SecureChannel(std::unique_ptr<TcpTransport> transport, ChannelConfig config)
    : transport_(std::move(transport)), config_(std::move(config)) {
  if (!config_.policy) config_.policy = make_none_policy();
}

asio::awaitable<UaResult<std::unique_ptr<SecureChannel>>> SecureChannel::open(
    const OpcTcpUrl& url, ChannelConfig config) {
  if (config.mode == MessageSecurityMode::Invalid)
    co_return UaError{status::BadSecurityModeRejected, "The security mode Invalid cannot be used"};
  if (config.policy && config.policy->uri() == kSecurityPolicyNoneUri &&
      config.mode != MessageSecurityMode::None)
    co_return UaError{status::BadSecurityModeRejected,
                      "The security policy None allows only the mode None"};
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
    UA_CO_TRY(auto opened, channel->open_chunk(std::move(chunk)));
    if (opened.chunk.chunk_type == 'A')
      co_return UaError{status::BadSecureChannelClosed, "The server aborted OpenSecureChannel"};
    auto& a = channel->assemblies_[opened.request_id];
    a.body.insert(a.body.end(), opened.body.begin(), opened.body.end());
    if (++a.chunks > 16 || a.body.size() > channel->limits().max_receive_message_size)
      co_return UaError{status::BadResponseTooLarge, "OpenSecureChannel answer too large"};
    if (opened.chunk.chunk_type == 'C') continue;
    auto body = std::move(a.body);
    channel->assemblies_.erase(opened.request_id);
    UA_CO_TRYV(channel->take_open_response(body));
    co_return std::move(channel);
  }
}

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

std::uint32_t SecureChannel::next_sequence_number() {
  sequence_number_ = sequence_number_ > kSequenceWrapAbove ? 1 : sequence_number_ + 1;
  return sequence_number_;
}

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
  std::size_t header = kMessageHeaderSize + 4 + security_header(asymmetric).size();
  SecurityLayout l =
      asymmetric ? config_.policy->asymmetric_send_layout() : config_.policy->symmetric_layout();
  std::size_t sig = signs(asymmetric) ? l.signature_size : 0;
  if (chunk <= header) return 0;
  if (encrypts(asymmetric)) {
    if (l.cipher_block_size == 0 || l.plain_block_size == 0) return 0;
    std::size_t plain = (chunk - header) / l.cipher_block_size * l.plain_block_size;
    std::size_t overhead = kSequenceHeaderSize + sig + 1 + (l.extra_padding_byte ? 1 : 0);
    return plain > overhead ? plain - overhead : 0;
  }
  std::size_t overhead = kSequenceHeaderSize + sig;
  return chunk - header > overhead ? chunk - header - overhead : 0;
}

UaResult<std::vector<std::uint8_t>> SecureChannel::seal_chunk(const char (&type)[4],
                                                              char chunk_type,
                                                              std::uint32_t request_id,
                                                              std::span<const std::uint8_t> part,
                                                              bool asymmetric) {
  const bool sign = signs(asymmetric);
  const bool encrypt = encrypts(asymmetric);
  const SecurityPolicy& p = *config_.policy;
  SecurityLayout l = asymmetric ? p.asymmetric_send_layout() : p.symmetric_layout();
  std::size_t sig = sign ? l.signature_size : 0;

  std::vector<std::uint8_t> out(kMessageHeaderSize);
  append_u32(out, channel_id_);
  auto sh = security_header(asymmetric);
  out.insert(out.end(), sh.begin(), sh.end());
  const std::size_t header_size = out.size();
  append_u32(out, next_sequence_number());
  append_u32(out, request_id);
  out.insert(out.end(), part.begin(), part.end());

  std::size_t wire_size = out.size() + sig;
  if (encrypt) {
    std::size_t extra = l.extra_padding_byte ? 1 : 0;
    std::size_t unpadded = kSequenceHeaderSize + part.size() + 1 + extra + sig;
    std::size_t pad = (l.plain_block_size - unpadded % l.plain_block_size) % l.plain_block_size;
    out.push_back(static_cast<std::uint8_t>(pad & 0xff));
    out.insert(out.end(), pad, static_cast<std::uint8_t>(pad & 0xff));
    if (extra) out.push_back(static_cast<std::uint8_t>(pad >> 8));
    std::size_t plain_total = unpadded + pad;
    wire_size = header_size + plain_total / l.plain_block_size * l.cipher_block_size;
  }
  std::memcpy(out.data(), type, 3);
  out[3] = static_cast<std::uint8_t>(chunk_type);
  put_u32(out.data() + 4, static_cast<std::uint32_t>(wire_size));

  if (sign) {
    auto s = asymmetric ? p.asymmetric_sign(out) : p.symmetric_sign(current_.keys.client, out);
    if (!s) return security_failure(s.error());
    if (s->size() != sig) return security_failure("The signature has an unexpected length");
    out.insert(out.end(), s->begin(), s->end());
  }
  if (encrypt) {
    std::span<std::uint8_t> region(out.data() + header_size, out.size() - header_size);
    if (asymmetric) {
      auto c = p.asymmetric_encrypt(region);
      if (!c) return security_failure(c.error());
      out.resize(header_size);
      out.insert(out.end(), c->begin(), c->end());
    } else {
      auto r = p.symmetric_encrypt(current_.keys.client, region);
      if (!r) return security_failure(r.error());
    }
  }
  if (out.size() != wire_size)
    return UaError{status::BadInternalError, "Chunk size does not match its header"};
  return out;
}

std::uint32_t SecureChannel::allocate_request_id() {
  if (++next_request_id_ == 0) next_request_id_ = 1;
  return next_request_id_;
}

asio::awaitable<UaResult<void>> SecureChannel::send_chunks(const char (&type)[4],
                                                           std::span<const std::uint8_t> body,
                                                           std::uint32_t request_id) {
  const bool asymmetric = type[0] == 'O';
  auto lock = co_await send_mutex_.lock();
  std::size_t max_body = max_body_size(asymmetric);
  if (max_body == 0)
    co_return UaError{status::BadInternalError, "The agreed chunk size leaves no room for a body"};
  std::size_t count = std::max<std::size_t>(1, (body.size() + max_body - 1) / max_body);
  const auto& lim = limits();
  if ((lim.max_send_message_size != 0 && body.size() > lim.max_send_message_size) ||
      (lim.max_send_chunk_count != 0 && count > lim.max_send_chunk_count))
    co_return UaError{
        status::BadRequestTooLarge,
        fmt::format("The request of {} bytes exceeds the server's limits", body.size())};
  for (std::size_t i = 0; i < count; ++i) {
    auto part = body.subspan(i * max_body, std::min(max_body, body.size() - i * max_body));
    auto chunk = seal_chunk(type, i + 1 == count ? 'F' : 'C', request_id, part, asymmetric);
    if (!chunk) co_return chunk.error();
    UA_CO_TRYV(co_await transport_->write(*chunk));
  }
  co_return UaResult<void>{};
}

asio::awaitable<UaResult<void>> SecureChannel::send_message(std::span<const std::uint8_t> body,
                                                            std::uint32_t request_id) {
  co_return co_await send_chunks("MSG", body, request_id);
}

asio::awaitable<UaResult<void>> SecureChannel::send_open(SecurityTokenRequestType type) {
  auto nonce = config_.policy->make_nonce();
  if (!nonce) co_return security_failure(nonce.error());
  client_nonce_ = std::move(*nonce);
  OpenSecureChannelRequest req;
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
  if (type == SecurityTokenRequestType::Renew) renewing_ = true;
  auto sent = co_await send_chunks("OPN", body, allocate_request_id());
  if (!sent) {
    renewing_ = false;
    co_return sent.error();
  }
  co_return UaResult<void>{};
}

UaResult<void> SecureChannel::take_open_response(std::span<const std::uint8_t> body) {
  renewing_ = false;
  auto resp = UA_TRY(decode_response<OpenSecureChannelResponse>(body, config_.decode_limits));
  StatusCode result = resp.response_header.service_result;
  if (result.is_bad()) return UaError{result, "The server refused to open the secure channel"};
  const auto& token = resp.security_token;
  if (channel_id_ != 0 && token.channel_id != channel_id_)
    return UaError{status::BadSecureChannelIdInvalid, "The renewed token names another channel"};
  if (token.channel_id == 0)
    return UaError{status::BadSecureChannelIdInvalid, "The server gave channel id 0"};
  Token next;
  next.id = token.token_id;
  if (config_.mode != MessageSecurityMode::None) {
    if (resp.server_nonce.size() < config_.policy->nonce_length())
      return security_failure("The server nonce is too short");
    auto keys = config_.policy->derive_keys(client_nonce_, resp.server_nonce.bytes());
    if (!keys) return security_failure(keys.error());
    next.keys = std::move(*keys);
  }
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
  return token_created_ +
         std::chrono::milliseconds(static_cast<std::int64_t>(revised_lifetime_ms_) * 3 / 4);
}

bool SecureChannel::renewal_due() const {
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
  Decoder d(std::span<const std::uint8_t>(bytes).subspan(kMessageHeaderSize),
            config_.decode_limits);
  std::uint32_t channel_id = 0;
  decode(d, channel_id);
  if (!d.ok()) return UaError{status::BadDecodingError, "Truncated chunk"};
  if (channel_id_ != 0 && channel_id != channel_id_)
    return UaError{status::BadSecureChannelIdInvalid,
                   fmt::format("Chunk for unknown channel {}", channel_id)};
  const SymmetricKeys* keys = nullptr;
  if (asymmetric) {
    String uri;
    ByteString sender, thumb;
    decode(d, uri);
    decode(d, sender);
    decode(d, thumb);
    if (!d.ok()) return UaError{status::BadDecodingError, "Malformed asymmetric security header"};
    if (uri.view() != p.uri())
      return UaError{status::BadSecurityPolicyRejected,
                     fmt::format("The server answered with policy {}", uri.str())};
    if (auto r = p.check_asymmetric_header(sender.bytes(), thumb.bytes()); !r)
      return security_failure(r.error());
  } else {
    std::uint32_t token = 0;
    decode(d, token);
    if (!d.ok()) return UaError{status::BadDecodingError, "Truncated chunk"};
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
  const std::size_t header_size = kMessageHeaderSize + d.position();
  SecurityLayout l = asymmetric ? p.asymmetric_receive_layout() : p.symmetric_layout();

  if (encrypts(asymmetric)) {
    std::span<std::uint8_t> region(bytes.data() + header_size, bytes.size() - header_size);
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
    if (end < header_size + kSequenceHeaderSize + sig)
      return security_failure("Chunk too short for its signature");
    std::span<const std::uint8_t> data(bytes.data(), end - sig),
        signature(bytes.data() + end - sig, sig);
    auto ok = asymmetric ? p.asymmetric_verify(data, signature)
                         : p.symmetric_verify(*keys, data, signature);
    if (!ok) return security_failure(ok.error());
    end -= sig;
  }
  if (encrypts(asymmetric)) {
    std::size_t pad = 0, size_bytes = 1;
    if (end <= header_size + kSequenceHeaderSize)
      return security_failure("Chunk too short for its padding");
    if (l.extra_padding_byte) {
      pad = (std::size_t{bytes[end - 1]} << 8) | bytes[end - 2];
      size_bytes = 2;
    } else {
      pad = bytes[end - 1];
    }
    if (end < header_size + kSequenceHeaderSize + pad + size_bytes)
      return security_failure("Invalid padding");
    end -= pad + size_bytes;
  }
  if (end < header_size + kSequenceHeaderSize)
    return UaError{status::BadDecodingError, "Truncated chunk"};
  std::uint32_t seq = get_u32(bytes.data() + header_size);
  OpenedChunk out;
  out.request_id = get_u32(bytes.data() + header_size + 4);
  if (last_received_sequence_) {
    std::uint32_t last = *last_received_sequence_;
    bool next = seq == last + 1 || (last > kSequenceWrapAbove && seq < 1024);
    if (!next)
      return UaError{status::BadSequenceNumberInvalid,
                     fmt::format("Sequence number {} after {}", seq, last)};
  }
  last_received_sequence_ = seq;
  out.body.assign(bytes.begin() + static_cast<std::ptrdiff_t>(header_size + kSequenceHeaderSize),
                  bytes.begin() + static_cast<std::ptrdiff_t>(end));
  out.chunk = std::move(chunk);
  out.chunk.bytes.clear();
  return out;
}

asio::awaitable<UaResult<IncomingMessage>> SecureChannel::receive() {
  for (;;) {
    UA_CO_TRY(auto chunk, co_await transport_->read_chunk());
    UA_CO_TRY(auto opened, open_chunk(std::move(chunk)));
    const std::uint32_t id = opened.request_id;
    if (opened.chunk.chunk_type == 'A') {
      assemblies_.erase(id);
      Decoder d(opened.body, config_.decode_limits);
      StatusCode code;
      String reason;
      decode(d, code);
      decode(d, reason);
      if (!d.ok()) co_return UaError{status::BadDecodingError, "Malformed abort chunk"};
      if (!code.is_bad()) code = status::BadUnexpectedError;
      co_return IncomingMessage{id, UaError{code, reason.str()}};
    }
    auto it = assemblies_.find(id);
    if (it == assemblies_.end()) {
      if (assemblies_.size() >= kMaxOpenAssemblies)
        co_return UaError{status::BadTcpNotEnoughResources,
                          "Too many partial messages from the server"};
      it = assemblies_.emplace(id, Assembly{}).first;
    }
    Assembly& a = it->second;
    const auto& lim = limits();
    ++a.chunks;
    if (!a.failure) {
      if ((lim.max_receive_chunk_count != 0 && a.chunks > lim.max_receive_chunk_count) ||
          (lim.max_receive_message_size != 0 &&
           a.body.size() + opened.body.size() > lim.max_receive_message_size)) {
        a.failure = UaError{status::BadResponseTooLarge,
                            fmt::format("The response exceeds the client's limit of {} bytes",
                                        lim.max_receive_message_size)};
        a.body = {};
      } else {
        a.body.insert(a.body.end(), opened.body.begin(), opened.body.end());
      }
    }
    if (opened.chunk.chunk_type == 'C') continue;
    Assembly done = std::move(a);
    assemblies_.erase(it);
    if (opened.chunk.is("OPN")) {
      if (done.failure) co_return *done.failure;
      UA_CO_TRYV(take_open_response(done.body));
      continue;
    }
    if (done.failure) co_return IncomingMessage{id, std::move(*done.failure)};
    co_return IncomingMessage{id, std::move(done.body)};
  }
}

asio::awaitable<void> SecureChannel::close() {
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

void SecureChannel::abort() { transport_->close(); }

}  // namespace vellora::opcua
