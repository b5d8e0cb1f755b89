#pragma once
// A server on 127.0.0.1 (an ephemeral port) that the test speaks for, chunk by chunk, with the
// policy None: it takes one connection, reads the client's chunks and writes whatever chunks the
// test makes, right or wrong. Plain blocking sockets with a bound on every wait, so a test that
// expects a chunk which never comes fails instead of hanging.
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "encoded.h"
#include "opcua/chunk_assembly.h"
#include "opcua/client.h"
#include "opcua/crypto/rsa.h"
#include "opcua/security_policy.h"
#include "opcua/structures.h"

namespace vellora::opcua::testing {

using namespace std::chrono_literals;

// A chunk from the client, its headers read.
struct ClientChunk {
  MessageHeader header;
  std::vector<std::uint8_t> bytes;  // the whole chunk
  // For OPN, MSG and CLO:
  SecurityHeader security;
  SequenceHeader sequence;
  std::vector<std::uint8_t> body;

  bool is(const char (&type)[4]) const;
  // The body decoded as the structure T (after its encoding id); nothing when it is another one.
  template <class T>
  std::optional<T> decode_as() const {
    Decoder d(body);
    NodeId type;
    decode(d, type);
    if (!type.is_ns0(T::kBinaryEncodingId)) return std::nullopt;
    T value;
    decode(d, value);
    if (!d.ok()) return std::nullopt;
    return value;
  }
};

// What the Hello asked for.
struct Hello {
  std::uint32_t version = 0, receive_buffer = 0, send_buffer = 0, max_message = 0, max_chunks = 0;
  std::string endpoint_url;
};

// The Acknowledge fields.
struct Acknowledge {
  std::uint32_t receive_buffer = 65535, send_buffer = 65535, max_message = 0, max_chunks = 0;
};

class FakeServer {
 public:
  static constexpr std::uint32_t kChannelId = 41;

  FakeServer();
  ~FakeServer();
  FakeServer(const FakeServer&) = delete;
  FakeServer& operator=(const FakeServer&) = delete;

  std::uint16_t port() const { return port_; }
  std::string url() const;

  // Takes the next connection; false when none came within `bound`.
  bool accept(std::chrono::milliseconds bound = 60s);
  void close_connection();

  // The next chunk from the client; nothing when none came within `bound` or the client closed.
  std::optional<ClientChunk> read(std::chrono::milliseconds bound = 60s);
  // True when no byte arrives within `quiet`.
  bool quiet_for(std::chrono::milliseconds quiet);
  bool write(std::span<const std::uint8_t> bytes);

  // Reads the Hello and answers with `ack`.
  std::optional<Hello> handshake(const Acknowledge& ack = {});
  // Reads the OpenSecureChannel request and answers it with `token_id` and `lifetime_ms`.
  std::optional<OpenSecureChannelRequest> answer_open(std::uint32_t token_id = 1,
                                                      std::uint32_t lifetime_ms = 600000);
  // Both of the above: the client's channel is open once its open() completes.
  bool accept_channel(const Acknowledge& ack = {}, std::uint32_t token_id = 1,
                      std::uint32_t lifetime_ms = 600000);

  // A symmetric chunk with the current token and the next sequence number, unless told otherwise.
  bool send_chunk(char chunk_type, std::uint32_t request_id, std::span<const std::uint8_t> body);
  bool send_abort(std::uint32_t request_id, StatusCode status, const std::string& reason,
                  const char (&type)[4] = "MSG");
  bool send_error(StatusCode status, const std::string& reason);
  // An OPN chunk (final) with `body`.
  bool send_open_chunk(std::uint32_t request_id, std::span<const std::uint8_t> body);
  // `body` as one message, in chunks of at most `part` bytes of it.
  bool send_message(std::uint32_t request_id, std::span<const std::uint8_t> body,
                    std::size_t part = 60000);

  // An endpoint of this server with the policy None and an anonymous user token.
  EndpointDescription endpoint() const;
  // Plays the server's part of CreateSession and ActivateSession for an anonymous session on
  // `endpoint` (on an open channel).
  bool answer_session(const EndpointDescription& endpoint);
  // Answers every request that comes (one chunk each) with the message `answer` makes of it, as
  // many chunks as it takes, until the client closes the connection or `answer` makes nothing;
  // false when a request came that it could not answer. For a thread of its own, beside a client
  // whose end closes the connection.
  using Answerer =
      std::function<std::optional<std::vector<std::uint8_t>>(const ClientChunk& request)>;
  bool serve(const Answerer& answer);

  // Fields of the chunks to come.
  std::uint32_t token_id = 1;
  std::uint32_t channel_id = kChannelId;
  std::uint32_t next_sequence = 1;
  // The channel's security as the chunks to come show it: the policy named in OPN chunks, and the
  // mode, which says which chunks end in `padding` (OPN unless None, the others in
  // SignAndEncrypt). With make_transparent_policy nothing else differs from None on the wire.
  std::string policy_uri = std::string(kSecurityPolicyNoneUri);
  MessageSecurityMode mode = MessageSecurityMode::None;
  std::vector<std::uint8_t> padding{0};

 private:
  bool read_exact(std::uint8_t* out, std::size_t n, std::chrono::milliseconds bound);
  std::vector<std::uint8_t> chunk(const char (&type)[4], char chunk_type, std::uint32_t request_id,
                                  std::span<const std::uint8_t> body);

  int listener_ = -1;
  int connection_ = -1;
  std::uint16_t port_ = 0;
};

// A client configuration for asking the fake server without a session (discovery): names of its
// own, its certificate store in `store` (made on first use), a request time-out of 20 s.
ClientConfig discovery_client_config(const std::string& store);

// A policy for channels in the modes Sign and SignAndEncrypt against the fake server that leaves
// every byte as it is: blocks of one byte, signatures of none (the session's signatures are one
// byte that any check accepts), no nonces. It lets the tests reach what the channel and the
// session check only on secured channels (padding, session nonces) without a real key.
inline constexpr std::string_view kTransparentPolicyUri = "urn:vellora:test:transparent";
inline constexpr std::string_view kTransparentSignatureUri = "urn:vellora:test:signature";
std::shared_ptr<SecurityPolicy> make_transparent_policy();
// The same, except that a session signature of the server (CreateSession's) must be an RSA
// PKCS#1 v1.5 SHA-256 signature of `server_key`, as the endpoint's certificate would require.
std::shared_ptr<SecurityPolicy> make_transparent_policy(crypto::RsaKey server_key);

}  // namespace vellora::opcua::testing
