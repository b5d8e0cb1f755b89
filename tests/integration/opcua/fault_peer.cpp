#include "fault_peer.h"

#include <algorithm>
#include <asio/connect.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <cstring>
#include <deque>
#include <span>
#include <string>

#include "opcua/structures.h"

namespace vellora::opcua::testing {

struct FaultPeer::Link {
  asio::ip::tcp::socket client;
  asio::ip::tcp::socket server;
  std::array<std::uint8_t, 65536> up{};
  // Server-to-client bytes not yet forming a whole chunk (only when rewriting).
  std::vector<std::uint8_t> pending;
  explicit Link(asio::io_context& io) : client(io), server(io) {}
  void close() {
    std::error_code ec;
    client.close(ec);
    server.close(ec);
  }
};

FaultPeer::FaultPeer(Mode mode, std::uint16_t upstream_port, Rewrite rewrite)
    : acceptor_(io_, {asio::ip::make_address("127.0.0.1"), 0}),
      upstream_port_(upstream_port),
      rewrite_(std::move(rewrite)),
      mode_(mode) {
  port_ = acceptor_.local_endpoint().port();
  accept_next();
  thread_ = std::thread([this] { io_.run(); });
}

std::unique_ptr<FaultPeer> FaultPeer::in_front_of(std::uint16_t upstream_port, Rewrite rewrite) {
  auto self = std::make_shared<std::atomic<std::uint16_t>>(0);
  auto readdress = [self, upstream_port, rewrite = std::move(rewrite)](
                       std::vector<std::uint8_t> chunk) -> std::optional<std::vector<std::uint8_t>> {
    chunk = redirect_urls(std::move(chunk), upstream_port, self->load());
    if (rewrite)
      if (auto changed = rewrite(chunk)) return changed;
    return chunk;
  };
  auto peer = std::make_unique<FaultPeer>(Mode::Forward, upstream_port, std::move(readdress));
  self->store(peer->port());
  return peer;
}

FaultPeer::~FaultPeer() {
  asio::post(io_, [this] {
    std::error_code ec;
    acceptor_.close(ec);
  });
  drop_connections();
  io_.stop();
  thread_.join();
}

void FaultPeer::drop_connections() {
  asio::post(io_, [this] {
    std::lock_guard lk(m_);
    for (auto& w : links_)
      if (auto l = w.lock()) l->close();
    links_.clear();
  });
}

void FaultPeer::accept_next() {
  auto link = std::make_shared<Link>(io_);
  acceptor_.async_accept(link->client, [this, link](std::error_code ec) {
    if (ec) return;
    ++accepted_;
    if (refusing_) {
      link->close();
    } else {
      {
        std::lock_guard lk(m_);
        links_.push_back(link);
      }
      start_link(link);
    }
    accept_next();
  });
}

void FaultPeer::start_link(std::shared_ptr<Link> link) {
  switch (mode_.load()) {
    case Mode::Stall:
      drain(link);
      return;
    case Mode::Garbage: {
      link->client.async_read_some(asio::buffer(link->up), [link](std::error_code ec, std::size_t) {
        if (ec) return;
        static const char junk[] = "HTTP/1.1 400 Bad Request\r\n\r\n\xff\xfe\x00\x01garbage";
        auto buf = std::make_shared<std::vector<std::uint8_t>>(junk, junk + sizeof junk);
        asio::async_write(link->client, asio::buffer(*buf),
                          [link, buf](std::error_code, std::size_t) {});
      });
      return;
    }
    case Mode::Forward: {
      asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), upstream_port_);
      link->server.async_connect(ep, [this, link](std::error_code ec) {
        if (ec) return link->close();
        pump(link, true);
        pump(link, false);
      });
      return;
    }
  }
}

// Reads and drops, so the client's writes succeed and only the answers are missing.
void FaultPeer::drain(std::shared_ptr<Link> link) {
  link->client.async_read_some(asio::buffer(link->up),
                               [this, link](std::error_code ec, std::size_t) {
                                 if (!ec) drain(link);
                               });
}

// Copies one direction until either side closes. With a rewrite, server-to-client bytes are cut
// into whole chunks first.
void FaultPeer::pump(std::shared_ptr<Link> link, bool from_client) {
  auto buf = std::make_shared<std::array<std::uint8_t, 65536>>();
  auto& src = from_client ? link->client : link->server;
  src.async_read_some(
      asio::buffer(*buf), [this, link, buf, from_client](std::error_code ec, std::size_t n) {
        if (ec) return link->close();
        auto& dst = from_client ? link->server : link->client;
        auto out = std::make_shared<std::vector<std::uint8_t>>();
        if (!from_client && stalled_) {
          // swallowed
        } else if (from_client || !rewrite_) {
          out->assign(buf->begin(), buf->begin() + static_cast<std::ptrdiff_t>(n));
          if (from_client) {
            std::lock_guard lk(sent_m_);
            sent_by_clients_.insert(sent_by_clients_.end(), out->begin(), out->end());
          }
        } else {
          auto& p = link->pending;
          p.insert(p.end(), buf->begin(), buf->begin() + static_cast<std::ptrdiff_t>(n));
          while (p.size() >= 8) {
            std::uint32_t size;
            std::memcpy(&size, p.data() + 4, 4);
            if (size < 8 || p.size() < size) break;
            std::vector<std::uint8_t> chunk(p.begin(), p.begin() + size);
            p.erase(p.begin(), p.begin() + size);
            auto rewritten = rewrite_(chunk);
            auto& c = rewritten ? *rewritten : chunk;
            out->insert(out->end(), c.begin(), c.end());
          }
        }
        asio::async_write(dst, asio::buffer(*out),
                          [this, link, out, from_client](std::error_code wec, std::size_t) {
                            if (wec) return link->close();
                            pump(link, from_client);
                          });
      });
}

using detail::kSymmetricHeader;

std::vector<std::uint8_t> redirect_urls(std::vector<std::uint8_t> chunk, std::uint16_t from,
                                        std::uint16_t to) {
  const std::string a = "127.0.0.1:" + std::to_string(from), b = "127.0.0.1:" + std::to_string(to);
  if (a.size() != b.size()) return chunk;
  for (auto it = chunk.begin();;) {
    it = std::search(it, chunk.end(), a.begin(), a.end());
    if (it == chunk.end()) break;
    std::copy(b.begin(), b.end(), it);
    it += static_cast<std::ptrdiff_t>(b.size());
  }
  return chunk;
}

std::optional<std::uint32_t> answer_type(const std::vector<std::uint8_t>& chunk) {
  if (chunk.size() < kSymmetricHeader || std::memcmp(chunk.data(), "MSGF", 4) != 0)
    return std::nullopt;
  Decoder d(std::span<const std::uint8_t>(chunk).subspan(kSymmetricHeader));
  NodeId type;
  decode(d, type);
  if (!d.ok() || type.namespace_index != 0 || !type.is_numeric()) return std::nullopt;
  return type.numeric();
}

std::vector<std::uint8_t> endless_continuation(std::vector<std::uint8_t> chunk) {
  auto endless = [](auto& response) {
    for (auto& r : response.results) r.continuation_point = ByteString::empty_value();
  };
  chunk = rewrite_answer<BrowseResponse>(std::move(chunk), endless);
  return rewrite_answer<BrowseNextResponse>(std::move(chunk), endless);
}

std::vector<std::uint8_t> FaultPeer::client_bytes() {
  std::lock_guard lk(sent_m_);
  return sent_by_clients_;
}

}  // namespace vellora::opcua::testing
