/*
 * A loopback TCP server for tests that plays the server side of OPC UA binary chunks by hand. The
 * constructor binds a free port on the loopback address. accept, handshake and answer_open set up
 * a channel in that order: HEL is answered with ACK, then OPN with an open response.
 * answer_session then answers CreateSession and ActivateSession, and serve answers MSG chunks
 * until the client stops. Outgoing chunks are built from channel_id, token_id and the
 * next_sequence counter, which every sent chunk advances. TransparentPolicy is a SecurityPolicy
 * that neither signs nor encrypts, and it checks RSA signatures only when given a key.
 */
#include "fake_server.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "opcua/security_policy.h"

namespace vellora::opcua::testing {
namespace {

// True only when poll reports the one descriptor ready within bound; a timeout (0) or error (-1)
// gives false.
bool wait_readable(int fd, std::chrono::milliseconds bound) {
  pollfd p{fd, POLLIN, 0};
  return ::poll(&p, 1, static_cast<int>(bound.count())) == 1;
}

// Must run after the chunk is complete, because the size written is chunk.size(). The size is
// copied in host byte order.
void set_header(std::vector<std::uint8_t>& chunk, const char (&type)[4], char chunk_type) {
  std::memcpy(chunk.data(), type, 3);
  chunk[3] = static_cast<std::uint8_t>(chunk_type);
  const auto size = static_cast<std::uint32_t>(chunk.size());
  std::memcpy(chunk.data() + 4, &size, 4);
}

// An error body: the 4-byte status first, then the reason encoded as a String.
std::vector<std::uint8_t> error_body(StatusCode status, const std::string& reason) {
  // Starts with the status in place: g++ 12 misjudges appends to an empty vector here.
  std::vector<std::uint8_t> out(4);
  std::memcpy(out.data(), &status.value, 4);
  Encoder e(out);
  encode(e, String(reason));
  return out;
}

}  // namespace

// Compares the three type letters only; the chunk type letter is ignored.
bool ClientChunk::is(const char (&type)[4]) const {
  return std::memcmp(header.message_type.data(), type, 3) == 0;
}

// Port 0 lets the kernel choose a free port; getsockname reads it back so url() can report it.
FakeServer::FakeServer() {
  listener_ = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::listen(listener_, 4);
  socklen_t len = sizeof addr;
  ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len);
  port_ = ntohs(addr.sin_port);
}

// The connection is closed before the listener.
FakeServer::~FakeServer() {
  close_connection();
  if (listener_ >= 0) ::close(listener_);
}

std::string FakeServer::url() const { return "opc.tcp://127.0.0.1:" + std::to_string(port_); }

// Closes any earlier connection first, so one client is served at a time; waits up to bound for a
// pending connection.
bool FakeServer::accept(std::chrono::milliseconds bound) {
  close_connection();
  if (!wait_readable(listener_, bound)) return false;
  connection_ = ::accept(listener_, nullptr, nullptr);
  return connection_ >= 0;
}

// Shutdown before close makes the client see the end of the stream. Setting -1 turns repeat calls
// into no-ops.
void FakeServer::close_connection() {
  if (connection_ < 0) return;
  ::shutdown(connection_, SHUT_RDWR);
  ::close(connection_);
  connection_ = -1;
}

// One deadline covers every recv, so bound caps the whole read rather than each wait. A recv of 0
// (peer closed) or an error fails, and bytes already read stay in out.
bool FakeServer::read_exact(std::uint8_t* out, std::size_t n, std::chrono::milliseconds bound) {
  const auto until = std::chrono::steady_clock::now() + bound;
  while (n > 0) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        until - std::chrono::steady_clock::now());
    if (left.count() <= 0 || !wait_readable(connection_, left)) return false;
    const ssize_t got = ::recv(connection_, out, n, 0);
    if (got <= 0) return false;
    out += got;
    n -= static_cast<std::size_t>(got);
  }
  return true;
}

// Gives nullopt without a connection, on timeout, on a declared size below the header or above 16
// MiB, or when the headers do not parse.
std::optional<ClientChunk> FakeServer::read(std::chrono::milliseconds bound) {
  if (connection_ < 0) return std::nullopt;
  ClientChunk c;
  c.bytes.resize(kMessageHeaderSize);
  if (!read_exact(c.bytes.data(), kMessageHeaderSize, bound)) return std::nullopt;
  std::uint32_t size = 0;
  std::memcpy(c.header.message_type.data(), c.bytes.data(), 3);
  c.header.chunk_type = static_cast<char>(c.bytes[3]);
  std::memcpy(&size, c.bytes.data() + 4, 4);
  c.header.size = size;
  // Checked before resizing, so a declared size of, say, 20 MiB is refused without allocating for
  // it.
  if (size < kMessageHeaderSize || size > (16u << 20)) return std::nullopt;
  c.bytes.resize(size);
  if (!read_exact(c.bytes.data() + kMessageHeaderSize, size - kMessageHeaderSize, bound))
    return std::nullopt;
  // Only these three types carry security and sequence headers; for HEL and the like, body stays
  // empty and the whole chunk is in bytes.
  if (c.is("OPN") || c.is("MSG") || c.is("CLO")) {
    auto security = parse_security_header(c.bytes, c.is("OPN"), DecodeLimits{});
    if (!security) return std::nullopt;
    c.security = std::move(*security);
    // security.size serves as an offset from the chunk's first byte, so it must include the
    // message header.
    auto plain = std::span<const std::uint8_t>(c.bytes).subspan(c.security.size);
    auto sequence = parse_sequence_header(plain);
    if (!sequence) return std::nullopt;
    c.sequence = *sequence;
    // The body is everything after the sequence header; nothing is removed from the end.
    c.body.assign(plain.begin() + kSequenceHeaderSize, plain.end());
  }
  return c;
}

// True only if a connection exists and nothing arrives within quiet.
bool FakeServer::quiet_for(std::chrono::milliseconds quiet) {
  return connection_ >= 0 && !wait_readable(connection_, quiet);
}

// send may take part of the buffer, hence the loop. MSG_NOSIGNAL turns a closed peer into a failed
// send instead of a SIGPIPE.
bool FakeServer::write(std::span<const std::uint8_t> bytes) {
  while (!bytes.empty()) {
    const ssize_t n = ::send(connection_, bytes.data(), bytes.size(), MSG_NOSIGNAL);
    if (n <= 0) return false;
    bytes = bytes.subspan(static_cast<std::size_t>(n));
  }
  return true;
}

// Fields are decoded in the order the HEL body holds them, and any decode failure gives nullopt.
// The ACK carries protocol version 0 and the limits from ack.
std::optional<Hello> FakeServer::handshake(const Acknowledge& ack) {
  auto hel = read();
  if (!hel || !hel->is("HEL")) return std::nullopt;
  Decoder d(std::span<const std::uint8_t>(hel->bytes).subspan(kMessageHeaderSize));
  Hello h;
  String url;
  decode(d, h.version);
  decode(d, h.receive_buffer);
  decode(d, h.send_buffer);
  decode(d, h.max_message);
  decode(d, h.max_chunks);
  decode(d, url);
  if (!d.ok()) return std::nullopt;
  h.endpoint_url = url.str();
  // The reply starts with header-sized room that set_header fills once the size is known.
  std::vector<std::uint8_t> reply(kMessageHeaderSize);
  Encoder e(reply);
  encode(e, std::uint32_t{0});
  encode(e, ack.receive_buffer);
  encode(e, ack.send_buffer);
  encode(e, ack.max_message);
  encode(e, ack.max_chunks);
  set_header(reply, "ACK", 'F');
  if (!write(reply)) return std::nullopt;
  return h;
}

// token_id is set only after the response went out, so later MSG chunks carry the new token.
std::optional<OpenSecureChannelRequest> FakeServer::answer_open(std::uint32_t token,
                                                                std::uint32_t lifetime_ms) {
  auto opn = read();
  if (!opn || !opn->is("OPN")) return std::nullopt;
  auto request = opn->decode_as<OpenSecureChannelRequest>();
  if (!request) return std::nullopt;
  OpenSecureChannelResponse response;
  response.response_header.request_handle = request->request_header.request_handle;
  response.security_token.channel_id = channel_id;
  response.security_token.token_id = token;
  response.security_token.revised_lifetime = lifetime_ms;
  response.server_nonce = ByteString::empty_value();
  if (!send_open_chunk(opn->sequence.request_id, encoded_message(response))) return std::nullopt;
  token_id = token;
  return request;
}

// Each step runs only if the previous one succeeded.
bool FakeServer::accept_channel(const Acknowledge& ack, std::uint32_t token,
                                std::uint32_t lifetime_ms) {
  return accept() && handshake(ack) && answer_open(token, lifetime_ms);
}

// Layout: room for the header, then the channel id. OPN adds the policy URI and two empty byte
// strings, other types add token_id. Then come the post-incremented sequence number, the request
// id, the body and optional padding, with the header written last.
std::vector<std::uint8_t> FakeServer::chunk(const char (&type)[4], char chunk_type,
                                            std::uint32_t request_id,
                                            std::span<const std::uint8_t> body) {
  std::vector<std::uint8_t> out(kMessageHeaderSize);
  out.reserve(kMessageHeaderSize + 96 + body.size());
  Encoder e(out);
  encode(e, channel_id);
  // Any type starting with 'O' gets the asymmetric header.
  const bool open = type[0] == 'O';
  if (open) {
    encode(e, String(policy_uri));
    encode(e, ByteString());
    encode(e, ByteString());
  } else {
    encode(e, token_id);
  }
  encode(e, next_sequence++);
  encode(e, request_id);
  out.insert(out.end(), body.begin(), body.end());
  // Padding comes from the member as it stands: OPN gets it for any mode but None, other types
  // only with SignAndEncrypt.
  if (open ? mode != MessageSecurityMode::None : mode == MessageSecurityMode::SignAndEncrypt)
    out.insert(out.end(), padding.begin(), padding.end());
  set_header(out, type, chunk_type);
  return out;
}

namespace {

// Signatures are empty and encryption copies the bytes. Verification fails only when a server key
// is set, a signature is present, and RSA PKCS#1 v1.5 SHA-256 rejects it.
class TransparentPolicy final : public SecurityPolicy {
 public:
  TransparentPolicy() = default;
  explicit TransparentPolicy(crypto::RsaKey server_key) : server_key_(std::move(server_key)) {}

  std::string_view uri() const override { return kTransparentPolicyUri; }
  std::span<const std::uint8_t> local_certificate() const override { return {}; }
  std::vector<std::uint8_t> remote_thumbprint() const override { return {}; }
  Result<void> check_asymmetric_header(std::span<const std::uint8_t>,
                                       std::span<const std::uint8_t>) const override {
    return {};
  }
  SecurityLayout asymmetric_send_layout() const override { return kLayout; }
  SecurityLayout asymmetric_receive_layout() const override { return kLayout; }
  Result<std::vector<std::uint8_t>> asymmetric_sign(std::span<const std::uint8_t>) const override {
    return std::vector<std::uint8_t>{};
  }
  Result<void> asymmetric_verify(std::span<const std::uint8_t> data,
                                 std::span<const std::uint8_t> signature) const override {
    // The channel's chunks carry no signature; a session's signature is checked when a key is
    // given.
    if (server_key_.empty() || signature.empty()) return {};
    if (crypto::rsa_verify(server_key_, crypto::RsaSignature::pkcs1_v15_sha256, data, signature))
      return {};
    return make_error("the signature does not verify");
  }
  Result<std::vector<std::uint8_t>> asymmetric_encrypt(
      std::span<const std::uint8_t> plain) const override {
    return std::vector<std::uint8_t>(plain.begin(), plain.end());
  }
  Result<std::vector<std::uint8_t>> asymmetric_decrypt(
      std::span<const std::uint8_t> cipher) const override {
    return std::vector<std::uint8_t>(cipher.begin(), cipher.end());
  }
  std::string_view asymmetric_signature_algorithm() const override {
    return kTransparentSignatureUri;
  }
  std::string_view asymmetric_encryption_algorithm() const override { return {}; }
  std::size_t nonce_length() const override { return 0; }
  Result<std::vector<std::uint8_t>> make_nonce() const override {
    return std::vector<std::uint8_t>{};
  }
  Result<TokenKeys> derive_keys(std::span<const std::uint8_t>,
                                std::span<const std::uint8_t>) const override {
    return TokenKeys{};
  }
  SecurityLayout symmetric_layout() const override { return kLayout; }
  Result<std::vector<std::uint8_t>> symmetric_sign(const SymmetricKeys&,
                                                   std::span<const std::uint8_t>) const override {
    return std::vector<std::uint8_t>{};
  }
  Result<void> symmetric_verify(const SymmetricKeys&, std::span<const std::uint8_t>,
                                std::span<const std::uint8_t>) const override {
    return {};
  }
  Result<void> symmetric_encrypt(const SymmetricKeys&, std::span<std::uint8_t>) const override {
    return {};
  }
  Result<void> symmetric_decrypt(const SymmetricKeys&, std::span<std::uint8_t>) const override {
    return {};
  }

 private:
  static constexpr SecurityLayout kLayout{1, 1, 0, false};
  crypto::RsaKey server_key_;
};

}  // namespace

std::shared_ptr<SecurityPolicy> make_transparent_policy() {
  return std::make_shared<TransparentPolicy>();
}

std::shared_ptr<SecurityPolicy> make_transparent_policy(crypto::RsaKey server_key) {
  return std::make_shared<TransparentPolicy>(std::move(server_key));
}

bool FakeServer::send_chunk(char chunk_type, std::uint32_t request_id,
                            std::span<const std::uint8_t> body) {
  return write(chunk("MSG", chunk_type, request_id, body));
}

bool FakeServer::send_abort(std::uint32_t request_id, StatusCode status, const std::string& reason,
                            const char (&type)[4]) {
  return write(chunk(type, 'A', request_id, error_body(status, reason)));
}

bool FakeServer::send_open_chunk(std::uint32_t request_id, std::span<const std::uint8_t> body) {
  return write(chunk("OPN", 'F', request_id, body));
}

// Splits the body into parts of at most `part` bytes, each marked 'C' except the last, marked 'F'.
// With 10 bytes and part 4, it sends 4 C, 4 C, then 2 F. An empty body still sends one empty 'F'
// chunk.
bool FakeServer::send_message(std::uint32_t request_id, std::span<const std::uint8_t> body,
                              std::size_t part) {
  std::size_t at = 0;
  do {
    const std::size_t n = std::min(part, body.size() - at);
    if (!send_chunk(at + n == body.size() ? 'F' : 'C', request_id, body.subspan(at, n)))
      return false;
    at += n;
  } while (at < body.size());
  return true;
}

// A single None/None endpoint at the server's own URL with one anonymous token.
EndpointDescription FakeServer::endpoint() const {
  EndpointDescription e;
  e.endpoint_url = String(url());
  e.security_mode = MessageSecurityMode::None;
  e.security_policy_uri = String(std::string(kSecurityPolicyNoneUri));
  UserTokenPolicy anonymous;
  anonymous.policy_id = String("anonymous");
  anonymous.token_type = UserTokenType::Anonymous;
  e.user_identity_tokens.push_back(anonymous);
  return e;
}

// The answers hold fixed values: the session id, the authentication token, a 32-byte nonce of
// sevens, a 60 s timeout, and the given endpoint as the only server endpoint. Each reply reuses
// the request id of the request it answers.
bool FakeServer::answer_session(const EndpointDescription& endpoint) {
  auto create = read();
  if (!create || !create->decode_as<CreateSessionRequest>()) return false;
  CreateSessionResponse created;
  created.session_id = NodeId(1, 100u);
  created.authentication_token = NodeId(1, "token");
  created.server_nonce = ByteString(std::vector<std::uint8_t>(32, 7));
  created.revised_session_timeout = 60000;
  created.server_endpoints = {endpoint};
  if (!send_chunk('F', create->sequence.request_id, encoded_message(created))) return false;
  auto activate = read();
  if (!activate || !activate->decode_as<ActivateSessionRequest>()) return false;
  return send_chunk('F', activate->sequence.request_id, encoded_message(ActivateSessionResponse{}));
}

// Gives false only when a chunk other than MSG or CLO arrives. CLO, a failed or timed-out read, an
// empty answer and a failed send all end with true.
bool FakeServer::serve(const Answerer& answer) {
  while (auto request = read()) {
    if (request->is("CLO")) return true;
    if (!request->is("MSG")) return false;
    auto message = answer(*request);
    if (!message) return true;
    if (!send_message(request->sequence.request_id, *message)) return true;  // the client left
  }
  return true;
}

// An ERR chunk has no security or sequence header; its body follows the message header directly.
bool FakeServer::send_error(StatusCode status, const std::string& reason) {
  std::vector<std::uint8_t> out(kMessageHeaderSize);
  auto body = error_body(status, reason);
  out.insert(out.end(), body.begin(), body.end());
  set_header(out, "ERR", 'F');
  return write(out);
}

// Default client settings with fixed names, the caller's certificate store and a 20 s request
// timeout.
ClientConfig discovery_client_config(const std::string& store) {
  ClientConfig config = default_client_config();
  config.application_name = "budget test";
  config.application_uri = "urn:vellora:client";
  config.product_uri = "urn:vellora:product";
  config.certificate_store = store;
  config.request_timeout = std::chrono::seconds(20);
  return config;
}

}  // namespace vellora::opcua::testing
