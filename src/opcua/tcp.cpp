/*
 * Opens a TCP connection to an OPC UA server, runs the Hello/Acknowledge exchange, and then reads
 * and writes chunks framed by an 8-byte header. connect resolves the host, connects the socket,
 * then calls hello. hello sends HEL, reads the reply through read_chunk and stores the agreed
 * sizes in limits_. max_incoming_chunk_ is the bound read_chunk passes to the header parser:
 * during the handshake it is the larger of the offered receive buffer and kMinBufferSize, and
 * afterwards the agreed receive chunk size. Every socket failure goes through socket_error.
 */
#include "opcua/tcp.h"

#include <fmt/format.h>

#include <algorithm>
#include <asio/connect.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/read.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <cstring>
#include <system_error>

#include "opcua/binary.h"

namespace vellora::opcua {
namespace {

// Completion token that makes each awaited asio operation hand back its error code in a tuple
// instead of throwing, so failures can be turned into UaError values.
constexpr auto use_tuple = asio::experimental::as_tuple(asio::use_awaitable);
constexpr std::uint32_t kProtocolVersion = 0;
constexpr std::size_t kMaxEndpointUrlLength = 4096;
// More than the headers, padding and signature of any chunk take.
constexpr std::uint32_t kMaxChunkOverhead = 1024;

// A cancelled wait is the owning task being aborted: it must end the task, not read as an outage.
UaError socket_error(const std::error_code& ec) {
  if (ec == asio::error::operation_aborted) throw std::system_error(ec);
  // End of stream, reset, a closed descriptor or a broken pipe all mean the connection is gone and
  // map to BadConnectionClosed. Any other error keeps the system message under
  // BadCommunicationError.
  if (ec == asio::error::eof || ec == asio::error::connection_reset ||
      ec == asio::error::bad_descriptor || ec == asio::error::broken_pipe)
    return {status::BadConnectionClosed, "The connection was closed"};
  return {status::BadCommunicationError, fmt::format("Network error: {}", ec.message())};
}

}  // namespace

// Bytes 0-2 take the message type and byte 3 the chunk type. Bytes 4-7 take the whole chunk length
// including the header, copied in host byte order. The chunk must already have its final size and
// at least 8 bytes.
void write_message_header(std::span<std::uint8_t> chunk, const char (&type)[4], char chunk_type) {
  std::memcpy(chunk.data(), type, 3);
  chunk[3] = static_cast<std::uint8_t>(chunk_type);
  std::uint32_t size = static_cast<std::uint32_t>(chunk.size());
  std::memcpy(chunk.data() + 4, &size, 4);
}

asio::awaitable<UaResult<std::unique_ptr<TcpTransport>>> TcpTransport::connect(
    const OpcTcpUrl& url, std::string endpoint_url, TransportLimits limits) {
  auto ex = co_await asio::this_coro::executor;
  asio::ip::tcp::resolver resolver(ex);
  auto [rec, endpoints] =
      co_await resolver.async_resolve(url.host, std::to_string(url.port), use_tuple);
  // A failed resolve or connect is reported as BadConnectionRejected, with the host and the system
  // message.
  if (rec)
    co_return UaError{status::BadConnectionRejected,
                      fmt::format("Cannot resolve host {}: {}", url.host, rec.message())};
  asio::ip::tcp::socket socket(ex);
  auto [cec, ep] = co_await asio::async_connect(socket, endpoints, use_tuple);
  if (cec)
    co_return UaError{
        status::BadConnectionRejected,
        fmt::format("Cannot connect to {}:{}: {}", url.host, url.port, cec.message())};
  // Disables Nagle's algorithm, so small chunks go out at once instead of waiting to be coalesced.
  socket.set_option(asio::ip::tcp::no_delay(true));
  auto transport = std::make_unique<TcpTransport>(std::move(socket));
  // The transport is returned only after the handshake succeeds; on failure it is destroyed here,
  // which closes the socket.
  UA_CO_TRYV(co_await transport->hello(endpoint_url, limits));
  co_return std::move(transport);
}

asio::awaitable<UaResult<void>> TcpTransport::hello(const std::string& endpoint_url,
                                                    const TransportLimits& limits) {
  if (endpoint_url.size() > kMaxEndpointUrlLength)
    co_return UaError{status::BadTcpEndpointUrlInvalid,
                      "The endpoint URL is longer than 4096 bytes"};
  // Room for the header is reserved first and filled in only after the body is encoded, because
  // the size field needs the final length.
  std::vector<std::uint8_t> msg(kMessageHeaderSize);
  Encoder e(msg);
  encode(e, kProtocolVersion);
  encode(e, limits.receive_buffer_size);
  encode(e, limits.send_buffer_size);
  encode(e, limits.max_message_size);
  std::uint32_t chunk_count = limits.max_chunk_count;
  // Counted in the smallest chunks a server may choose to send, not in our buffer's size: a
  // message of the largest accepted size must be able to arrive in them.
  if (chunk_count == 0 && limits.max_message_size != 0)
    chunk_count = limits.max_message_size / (kMinBufferSize - kMaxChunkOverhead) + 1;
  encode(e, chunk_count);
  encode(e, String(endpoint_url));
  write_message_header(msg, "HEL", 'F');
  // Until the ACK arrives, read_chunk accepts chunks up to the offered receive buffer, but never a
  // bound below 8192 bytes, so the reply can be read.
  max_incoming_chunk_ = std::max(limits.receive_buffer_size, kMinBufferSize);
  UA_CO_TRYV(co_await write(msg));

  UA_CO_TRY(auto reply, co_await read_chunk());
  if (!reply.is("ACK"))
    co_return UaError{status::BadTcpMessageTypeInvalid, "The server did not acknowledge the Hello"};
  // Decoding starts past the 8-byte header; a short or truncated body leaves d not ok.
  Decoder d(std::span<const std::uint8_t>(reply.bytes).subspan(kMessageHeaderSize));
  std::uint32_t version = 0, recv = 0, send = 0, max_msg = 0, max_chunks = 0;
  decode(d, version);
  decode(d, recv);
  decode(d, send);
  decode(d, max_msg);
  decode(d, max_chunks);
  if (!d.ok()) co_return UaError{status::BadTcpMessageTypeInvalid, "Malformed Acknowledge message"};
  if (recv < kMinBufferSize || send < kMinBufferSize)
    co_return UaError{status::BadTcpInternalError,
                      fmt::format("The server announced buffers below {} bytes", kMinBufferSize)};
  // The server may lower what was offered, never raise it.
  limits_.send_chunk_size = std::min(recv, limits.send_buffer_size);
  // The server's send buffer bounds what we receive, just as its receive buffer bounds what we
  // send. For example, offering 65535 and getting send 16384 gives a receive chunk size of 16384.
  limits_.receive_chunk_size = std::min(send, limits.receive_buffer_size);
  // The server's message and chunk limits are kept as announced, where 0 means none. The receive
  // limits are what was offered, including the derived chunk count.
  limits_.max_send_message_size = max_msg;
  limits_.max_send_chunk_count = max_chunks;
  limits_.max_receive_message_size = limits.max_message_size;
  limits_.max_receive_chunk_count = chunk_count;
  max_incoming_chunk_ = limits_.receive_chunk_size;
  co_return UaResult<void>{};
}

// Reads the header first and checks it against max_incoming_chunk_. It then grows the buffer to
// the announced size and reads exactly the rest, so bytes holds the whole chunk.
asio::awaitable<UaResult<Chunk>> TcpTransport::read_chunk() {
  Chunk chunk;
  chunk.bytes.resize(kMessageHeaderSize);
  auto [ec, n] = co_await asio::async_read(socket_, asio::buffer(chunk.bytes), use_tuple);
  if (ec) co_return socket_error(ec);
  UA_CO_TRY(auto header, parse_message_header(std::span<const std::uint8_t, kMessageHeaderSize>(
                                                  chunk.bytes.data(), kMessageHeaderSize),
                                              max_incoming_chunk_));
  chunk.message_type = header.message_type;
  chunk.chunk_type = header.chunk_type;
  const std::uint32_t size = header.size;
  chunk.bytes.resize(size);
  auto [bec, bn] = co_await asio::async_read(
      socket_, asio::buffer(chunk.bytes.data() + kMessageHeaderSize, size - kMessageHeaderSize),
      use_tuple);
  if (bec) co_return socket_error(bec);
  if (chunk.is("ERR")) {
    // A report that claims success is still an error.
    auto error = parse_error_message(chunk.bytes, status::BadTcpInternalError);
    if (!error)
      co_return UaError{status::BadTcpMessageTypeInvalid,
                        "Malformed error message from the server"};
    co_return std::move(*error);
  }
  co_return chunk;
}

// async_write completes only once every byte is written or an error stops it.
asio::awaitable<UaResult<void>> TcpTransport::write(std::span<const std::uint8_t> bytes) {
  auto [ec, n] =
      co_await asio::async_write(socket_, asio::buffer(bytes.data(), bytes.size()), use_tuple);
  if (ec) co_return socket_error(ec);
  co_return UaResult<void>{};
}

void TcpTransport::close() {
  // Errors from shutdown and close are discarded, so calling close on a socket that is already
  // closed or disconnected does not throw.
  std::error_code ignored;
  socket_.shutdown(asio::ip::tcp::socket::shutdown_both, ignored);
  socket_.close(ignored);
}

}  // namespace vellora::opcua
