#pragma once
// A server that answers endpoint queries but never completes a session: a proxy on 127.0.0.1 in
// front of the test peer that forwards everything (rewriting the peer's address in its answers to
// its own, so clients come back here) until a client sends CreateSession; from then on that
// connection gets no answer at all.
#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <cstdint>
#include <thread>

namespace vellora::test {

class StallProxy {
 public:
  explicit StallProxy(std::uint16_t upstream_port);
  ~StallProxy();
  StallProxy(const StallProxy&) = delete;

  std::uint16_t port() const { return port_; }
  // Client connections accepted so far, and those whose client has not closed them yet.
  int accepted() const { return accepted_; }
  int open() const { return open_; }
  int stalled() const { return stalled_; }

 private:
  asio::awaitable<void> accept_loop();
  asio::awaitable<void> serve(asio::ip::tcp::socket client);

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_;
  std::uint16_t upstream_;
  std::atomic<int> accepted_ = 0;
  std::atomic<int> open_ = 0;
  std::atomic<int> stalled_ = 0;
  std::thread thread_;
};

}  // namespace vellora::test
