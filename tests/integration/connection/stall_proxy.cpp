/*
 * A TCP proxy for tests that runs on its own thread with a private io_context. accept_loop starts
 * one serve coroutine for each client. serve dials the upstream port and runs two pumps over a
 * shared Link: server-to-client, which rewrites the upstream address to the proxy's own, and
 * client-to-server. Both pumps move whole chunks framed by an 8-byte header. After the first
 * CreateSession request, both directions read chunks and drop them. The counters are atomic
 * because the test thread reads them while the proxy thread updates them.
 */
#include "stall_proxy.h"

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <memory>
#include <string>
#include <vector>

namespace vellora::test {

namespace {

using asio::ip::tcp;
// This is compared against the little-endian two-byte identifier at bytes 26 and 27 of a chunk.
constexpr std::uint16_t kCreateSessionRequest = 461;  // its binary encoding id

// Shared by both pumps through shared_ptr, so it outlives whichever pump ends first. stalled needs
// no atomic because only the proxy thread runs either pump.
struct Link {
  tcp::socket client;
  tcp::socket server;
  bool stalled = false;
  explicit Link(tcp::socket c) : client(std::move(c)), server(client.get_executor()) {}
};

// Reads one chunk (8-byte header with its total size, then the rest); false at the end.
asio::awaitable<bool> read_chunk(tcp::socket& from, std::vector<std::uint8_t>& chunk) {
  std::error_code ec;
  chunk.resize(8);
  co_await asio::async_read(from, asio::buffer(chunk),
                            asio::redirect_error(asio::use_awaitable, ec));
  if (ec) co_return false;
  // The size is little-endian in bytes 4 to 7; the cast keeps the top byte's shift unsigned. For
  // example, bytes 1C 00 00 00 give 28.
  std::uint32_t size = chunk[4] | chunk[5] << 8 | chunk[6] << 16 | std::uint32_t(chunk[7]) << 24;
  // A size smaller than the header or above 16 MiB ends the stream the same way a read error does.
  if (size < 8 || size > (1u << 24)) co_return false;
  chunk.resize(size);
  co_await asio::async_read(from, asio::buffer(chunk.data() + 8, size - 8),
                            asio::redirect_error(asio::use_awaitable, ec));
  co_return !ec;
}

bool is_create_session(const std::vector<std::uint8_t>& chunk) {
  // MSG header (8), channel id, token id, sequence number, request id, then the type's node id in
  // its four-byte form.
  if (chunk.size() < 28 || std::string(chunk.begin(), chunk.begin() + 3) != "MSG") return false;
  // 8 header bytes plus four 4-byte fields put the node id at byte 24: encoding byte 0x01, then
  // namespace 0 at byte 25.
  return chunk[24] == 0x01 && chunk[25] == 0 &&
         (chunk[26] | chunk[27] << 8) == kCreateSessionRequest;
}

void replace_all(std::vector<std::uint8_t>& bytes, const std::string& from, const std::string& to) {
  auto it = bytes.begin();
  // Overwrites in place without resizing, so it only works when both strings have the same length;
  // the caller checks this first.
  while ((it = std::search(it, bytes.end(), from.begin(), from.end())) != bytes.end()) {
    std::copy(to.begin(), to.end(), it);
    it += static_cast<std::ptrdiff_t>(to.size());
  }
}

}  // namespace

StallProxy::StallProxy(std::uint16_t upstream_port)
    : acceptor_(io_, tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0)),
      port_(acceptor_.local_endpoint().port()),
      upstream_(upstream_port) {
  // Queued before the thread starts, so run() has work and does not return at once.
  asio::co_spawn(io_, accept_loop(), asio::detached);
  thread_ = std::thread([this] { io_.run(); });
}

StallProxy::~StallProxy() {
  io_.stop();
  thread_.join();
}

asio::awaitable<void> StallProxy::accept_loop() {
  for (;;) {
    std::error_code ec;
    auto client = co_await acceptor_.async_accept(asio::redirect_error(asio::use_awaitable, ec));
    // Any accept error ends the loop, and no more clients are accepted.
    if (ec) co_return;
    ++accepted_;
    asio::co_spawn(io_, serve(std::move(client)), asio::detached);
  }
}

asio::awaitable<void> StallProxy::serve(tcp::socket client) {
  ++open_;
  auto link = std::make_shared<Link>(std::move(client));
  std::error_code ec;
  // A failed dial is kept in ec: no server pump starts, and the client pump below drops every
  // chunk.
  co_await link->server.async_connect({asio::ip::make_address("127.0.0.1"), upstream_},
                                      asio::redirect_error(asio::use_awaitable, ec));
  // Server to client, with the peer's address replaced by ours (same length: both are
  // five-digit ephemeral ports).
  const std::string peer = "127.0.0.1:" + std::to_string(upstream_);
  const std::string self = "127.0.0.1:" + std::to_string(port_);
  if (!ec) {
    asio::co_spawn(
        io_,
        [link, peer, self]() -> asio::awaitable<void> {
          std::vector<std::uint8_t> chunk;
          while (co_await read_chunk(link->server, chunk)) {
            if (link->stalled) continue;
            if (peer.size() == self.size()) replace_all(chunk, peer, self);
            std::error_code wec;
            co_await asio::async_write(link->client, asio::buffer(chunk),
                                       asio::redirect_error(asio::use_awaitable, wec));
            if (wec) break;
          }
        },
        asio::detached);
  }
  // Client to server, until CreateSession; after it, read and drop until the client goes.
  std::vector<std::uint8_t> chunk;
  while (co_await read_chunk(link->client, chunk)) {
    if (!link->stalled && is_create_session(chunk)) {
      link->stalled = true;
      ++stalled_;
    }
    if (link->stalled || ec) continue;
    std::error_code wec;
    co_await asio::async_write(link->server, asio::buffer(chunk),
                               asio::redirect_error(asio::use_awaitable, wec));
  }
  // Closing both sockets also ends the server pump's pending read.
  --open_;
  std::error_code ignored;
  link->server.close(ignored);
  link->client.close(ignored);
}

}  // namespace vellora::test
