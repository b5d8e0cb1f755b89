#pragma once
// The OPC UA connection protocol over TCP: connect, the Hello/Acknowledge handshake, and framing of
// message chunks. The transport moves whole chunks; the secure channel gives them meaning.
//
// Every operation runs on the executor of the awaiting coroutine (the owning session's strand) and
// ends with a UaError when the peer misbehaves: an ERR message becomes its own status and reason, a
// malformed or oversized header BadTcpMessageTypeInvalid or BadTcpMessageTooLarge, a closed socket
// BadConnectionClosed.
#include <array>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "opcua/chunk_assembly.h"
#include "opcua/co_try.h"
#include "opcua/error.h"
#include "opcua/url.h"

namespace vellora::opcua {

// What the client offers in its Hello.
struct TransportLimits {
  std::uint32_t receive_buffer_size = 65535;   // largest chunk the client accepts
  std::uint32_t send_buffer_size = 65535;      // largest chunk the client sends
  std::uint32_t max_message_size = 64u << 20;  // largest response the client accepts
  std::uint32_t max_chunk_count = 0;  // chunks of one response; 0 derives it from the above
};

// What both sides agreed on in Hello/Acknowledge.
struct NegotiatedLimits {
  std::uint32_t send_chunk_size = 0;        // no chunk sent is larger
  std::uint32_t receive_chunk_size = 0;     // no chunk received may be larger
  std::uint32_t max_send_message_size = 0;  // the server's limit for a request body; 0 = none
  std::uint32_t max_send_chunk_count = 0;   // the server's limit of chunks per request; 0 = none
  std::uint32_t max_receive_message_size = 0;
  std::uint32_t max_receive_chunk_count = 0;
};

// The smallest buffer either side may announce.
inline constexpr std::uint32_t kMinBufferSize = 8192;

// One chunk as it came off the wire, header included.
struct Chunk {
  std::array<char, 3> message_type{};  // "MSG", "OPN", "CLO"
  char chunk_type = 'F';               // 'F' final, 'C' intermediate, 'A' abort
  std::vector<std::uint8_t> bytes;
  bool is(const char (&type)[4]) const {
    return message_type[0] == type[0] && message_type[1] == type[1] && message_type[2] == type[2];
  }
};

class TcpTransport {
 public:
  // Resolves and connects to `url` and performs Hello/Acknowledge with `endpoint_url`.
  static asio::awaitable<UaResult<std::unique_ptr<TcpTransport>>> connect(
      const OpcTcpUrl& url, std::string endpoint_url, TransportLimits limits = {});

  // The next chunk; an ERR message ends with its status and reason.
  asio::awaitable<UaResult<Chunk>> read_chunk();
  // Writes bytes (one or more whole chunks) as they are.
  asio::awaitable<UaResult<void>> write(std::span<const std::uint8_t> bytes);
  // Closes the socket; pending reads and writes end with BadConnectionClosed.
  void close();
  bool is_open() const { return socket_.is_open(); }

  const NegotiatedLimits& limits() const { return limits_; }

  explicit TcpTransport(asio::ip::tcp::socket socket) : socket_(std::move(socket)) {}

 private:
  asio::awaitable<UaResult<void>> hello(const std::string& endpoint_url,
                                        const TransportLimits& limits);

  asio::ip::tcp::socket socket_;
  NegotiatedLimits limits_;
  std::uint32_t max_incoming_chunk_ = kMinBufferSize;
};

// Encodes a chunk header in place over the first 8 bytes of `chunk` (the size is chunk.size()).
void write_message_header(std::span<std::uint8_t> chunk, const char (&type)[4], char chunk_type);

}  // namespace vellora::opcua
