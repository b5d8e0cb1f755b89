/*
 * A loopback TCP proxy for tests that stands between an OPC UA client and a server and misbehaves
 * on purpose: it can swallow everything, answer with junk, or forward traffic while stalling,
 * rewriting or readdressing chosen chunks. Each accepted connection becomes a shared Link, driven
 * by asio handlers on one background thread, and the peer keeps only weak references to it in
 * links_. Forwarding runs two pumps per link, and each pump sends every read through pass.
 * Counters of accepted, open and stalled connections change on that thread and wake test threads
 * blocked in wait_for_counts. Every byte a client sends is also recorded for client_bytes.
 */
#include "fault_peer.h"

#include <algorithm>
#include <asio/connect.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/write.hpp>
#include <cstring>
#include <deque>
#include <set>
#include <span>
#include <string>

#include "opcua/structures.h"

namespace vellora::opcua::testing {

struct FaultPeer::Link {
  asio::ip::tcp::socket client;
  asio::ip::tcp::socket server;
  // Scratch buffer for the Stall and Garbage modes, whose reads are thrown away.
  std::array<std::uint8_t, 65536> up{};
  // The port this connection was forwarded to.
  std::uint16_t upstream = 0;
  // Bytes not yet forming a whole chunk, per direction (only where chunks are looked at).
  std::vector<std::uint8_t> from_client, from_server;
  // Whether the channel on this connection signs or encrypts (its answers are then never
  // readdressed: a changed byte would break the signature).
  bool secured = false;
  // Once set, pass drops every later byte on this link in both directions.
  bool stalled = false;
  // Makes close decrement open_ only once, however many handlers call it.
  bool closed = false;
  explicit Link(asio::io_context& io) : client(io), server(io) {}
};

namespace {

// Takes the next whole chunk off the front of `pending`, if there is one.
std::optional<std::vector<std::uint8_t>> next_chunk(std::vector<std::uint8_t>& pending) {
  // The chunk size sits at offset 4, after the type bytes. For example, 20 pending bytes declaring
  // 12 give back the first 12 and leave 8.
  if (pending.size() < 8) return std::nullopt;
  std::uint32_t size;
  std::memcpy(&size, pending.data() + 4, 4);
  if (size < 8 || pending.size() < size) return std::nullopt;
  std::vector<std::uint8_t> chunk(pending.begin(), pending.begin() + size);
  pending.erase(pending.begin(), pending.begin() + size);
  return chunk;
}

// Whether an OpenSecureChannel chunk names a security policy other than None.
bool opens_a_secured_channel(const std::vector<std::uint8_t>& chunk) {
  static const std::string none = "http://opcfoundation.org/UA/SecurityPolicy#None";
  if (chunk.size() < 16 || std::memcmp(chunk.data(), "OPN", 3) != 0) return false;
  std::int32_t length;
  // Reads the length of the security policy string, whose text starts at offset 16.
  std::memcpy(&length, chunk.data() + 12, 4);  // after the message header and the channel id
  // A negative or overrunning length counts as secured, so such a channel is never altered.
  return length < 0 || chunk.size() < 16 + static_cast<std::size_t>(length) ||
         std::string(chunk.begin() + 16, chunk.begin() + 16 + length) != none;
}

}  // namespace

FaultPeer::FaultPeer(Mode mode, std::uint16_t upstream_port, Rewrite rewrite,
                     std::optional<asio::ip::tcp::endpoint> listen_at)
    : acceptor_(
          io_, listen_at.value_or(asio::ip::tcp::endpoint(asio::ip::make_address("127.0.0.1"), 0))),
      upstream_port_(upstream_port),
      rewrite_(std::move(rewrite)),
      mode_(mode) {
  // With the default endpoint, port 0 lets the system pick a free port, and port_ reports which
  // one.
  port_ = acceptor_.local_endpoint().port();
  // The accept is queued before io_.run starts so that run has work and does not return at once.
  accept_next();
  thread_ = std::thread([this] { io_.run(); });
}

std::unique_ptr<FaultPeer> FaultPeer::in_front_of(std::uint16_t upstream_port, Rewrite rewrite) {
  auto peer = std::make_unique<FaultPeer>(Mode::Forward, upstream_port, std::move(rewrite));
  // Forward mode with readdressing, so URLs in unsecured answers name this peer instead of the
  // server.
  peer->readdress_ = true;
  return peer;
}

FaultPeer::~FaultPeer() {
  asio::post(io_, [this] {
    std::error_code ec;
    acceptor_.close(ec);
  });
  // Closing the acceptor and the links is posted to the io thread, which owns the sockets. Only
  // after that is the loop stopped and the thread joined.
  drop_connections();
  io_.stop();
  thread_.join();
}

void FaultPeer::close(Link& link) {
  if (!link.closed) {
    link.closed = true;
    --open_;
    counts_changed();
  }
  // Sockets are closed on every call; errors go into ec and are ignored.
  std::error_code ec;
  link.client.close(ec);
  link.server.close(ec);
}

void FaultPeer::counts_changed() {
  // Taken once so that a waiter between its check and its wait cannot miss the change.
  { std::lock_guard lk(counts_m_); }
  counts_cv_.notify_all();
}

bool FaultPeer::wait_for_counts(const std::function<bool()>& holds,
                                std::chrono::milliseconds limit) {
  std::unique_lock lk(counts_m_);
  // holds is checked under counts_m_. The result is false only if it still fails when the limit
  // runs out.
  return counts_cv_.wait_for(lk, limit, holds);
}

void FaultPeer::drop_connections() {
  asio::post(io_, [this] {
    std::lock_guard lk(m_);
    // Links already destroyed have expired and are skipped. Clearing the list keeps a later call
    // from revisiting them, and accepting goes on.
    for (auto& w : links_)
      if (auto l = w.lock()) close(*l);
    links_.clear();
  });
}

void FaultPeer::accept_next() {
  auto link = std::make_shared<Link>(io_);
  acceptor_.async_accept(link->client, [this, link](std::error_code ec) {
    // An error, for example once the acceptor is closed, ends the accept loop for good.
    if (ec) return;
    ++accepted_;
    ++open_;
    counts_changed();
    // A refused connection is still counted as accepted and open, then closed at once, so open_
    // settles back.
    if (refusing_) {
      close(*link);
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
  // The mode is read once per connection, so changing it affects only connections accepted
  // afterwards.
  switch (mode_.load()) {
    case Mode::Stall:
      drain(link);
      return;
    case Mode::Garbage: {
      // Waits for the client's first bytes and only then sends the junk. buf is captured so it
      // outlives the write.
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
      link->upstream = upstream_port_;
      asio::ip::tcp::endpoint ep(asio::ip::make_address("127.0.0.1"), link->upstream);
      link->server.async_connect(ep, [this, link](std::error_code ec) {
        // If the server cannot be reached, the client's connection is closed as well.
        if (ec) return close(*link);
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
                                 if (ec) return close(*link);
                                 drain(link);
                               });
}

// Copies one direction until either side closes.
void FaultPeer::pump(std::shared_ptr<Link> link, bool from_client) {
  auto buf = std::make_shared<std::array<std::uint8_t, 65536>>();
  auto& src = from_client ? link->client : link->server;
  // A new read is started only after the previous write completes. This keeps bytes in order with
  // one write outstanding per direction. An empty result from pass still goes through the write,
  // and the loop carries on.
  src.async_read_some(
      asio::buffer(*buf), [this, link, buf, from_client](std::error_code ec, std::size_t n) {
        if (ec) return close(*link);
        auto& dst = from_client ? link->server : link->client;
        auto out = std::make_shared<std::vector<std::uint8_t>>(
            pass(*link, from_client, std::span(buf->data(), n)));
        asio::async_write(dst, asio::buffer(*out),
                          [this, link, out, from_client](std::error_code wec, std::size_t) {
                            if (wec) return close(*link);
                            pump(link, from_client);
                          });
      });
}

void FaultPeer::rewrite_requests(Rewrite rewrite) {
  // An empty function clears the rewrite. A non-empty one is shared, so pass can use a snapshot
  // without holding the lock.
  auto shared = rewrite ? std::make_shared<const Rewrite>(std::move(rewrite)) : nullptr;
  std::lock_guard lk(rewrite_requests_m_);
  rewrite_requests_ = std::move(shared);
}

// What of `bytes` goes on to the other side. Where chunks are looked at (requests while a request
// type stalls, answers while readdressing or rewriting), bytes are cut into whole chunks first.
std::vector<std::uint8_t> FaultPeer::pass(Link& link, bool from_client,
                                          std::span<const std::uint8_t> bytes) {
  if (from_client) {
    std::lock_guard lk(sent_m_);
    // Recorded before any stall check, so client_bytes also holds bytes that were never forwarded.
    sent_by_clients_.insert(sent_by_clients_.end(), bytes.begin(), bytes.end());
  }
  // stalled_ withholds answers on every link, while link.stalled silences only this one.
  if (link.stalled || (!from_client && stalled_)) return {};
  // A value of 0 means no request type stalls.
  const std::uint32_t stall_at = stall_at_request_;
  std::shared_ptr<const Rewrite> rewrite_requests;
  if (from_client) {
    std::lock_guard lk(rewrite_requests_m_);
    rewrite_requests = rewrite_requests_;
  }
  const bool in_chunks = from_client ? stall_at != 0 || rewrite_requests != nullptr
                                     : readdress_ || rewrite_ || advertising_;
  // Without any chunk-level work, bytes pass through whole and nothing is buffered.
  if (!in_chunks) return {bytes.begin(), bytes.end()};
  auto& pending = from_client ? link.from_client : link.from_server;
  pending.insert(pending.end(), bytes.begin(), bytes.end());
  std::vector<std::uint8_t> out;
  while (auto chunk = next_chunk(pending)) {
    if (from_client) {
      // The matching chunk is dropped and the loop stops. Chunks earlier in the same read still go
      // out in out, and link.stalled holds back everything after.
      if (stall_at != 0 && message_type(*chunk) == stall_at) {
        link.stalled = true;
        ++stalled_links_;
        counts_changed();
        break;
      }
      if (rewrite_requests)
        if (auto changed = (*rewrite_requests)(*chunk)) *chunk = std::move(*changed);
    } else {
      // Secured detection runs first, because readdressing or advertising would break a signature.
      // rewrite_ still applies to secured links and sees the bytes as already readdressed.
      if (opens_a_secured_channel(*chunk)) link.secured = true;
      if (readdress_ && !link.secured)
        *chunk = redirect_urls(std::move(*chunk), link.upstream, port_);
      if (advertising_ && !link.secured) {
        std::lock_guard lk(advertised_m_);
        *chunk = rewrite_answer<GetEndpointsResponse>(std::move(*chunk), [&](auto& r) {
          for (auto& e : r.endpoints) e.endpoint_url = String(advertised_url_);
        });
      }
      if (rewrite_)
        if (auto changed = rewrite_(*chunk)) *chunk = std::move(*changed);
    }
    out.insert(out.end(), chunk->begin(), chunk->end());
  }
  return out;
}

using detail::kSymmetricHeader;

std::vector<std::uint8_t> redirect_urls(std::vector<std::uint8_t> chunk, std::uint16_t from,
                                        std::uint16_t to) {
  const std::string a = "127.0.0.1:" + std::to_string(from), b = "127.0.0.1:" + std::to_string(to);
  // Only a same-length swap keeps the encoded string lengths and chunk size valid. For example,
  // 4840 to 5123 is replaced, while 4840 to 60000 leaves the chunk unchanged.
  if (a.size() != b.size()) return chunk;
  for (auto it = chunk.begin();;) {
    it = std::search(it, chunk.end(), a.begin(), a.end());
    if (it == chunk.end()) break;
    std::copy(b.begin(), b.end(), it);
    // Skipping past the copied text keeps the search from matching its own replacement.
    it += static_cast<std::ptrdiff_t>(b.size());
  }
  return chunk;
}

std::optional<std::uint32_t> message_type(std::span<const std::uint8_t> chunk) {
  // Only final MSG chunks qualify. The request's type NodeId is decoded right after the symmetric
  // header.
  if (chunk.size() < kSymmetricHeader || std::memcmp(chunk.data(), "MSGF", 4) != 0)
    return std::nullopt;
  Decoder d(chunk.subspan(kSymmetricHeader));
  NodeId type;
  decode(d, type);
  // Only numeric ids in namespace 0 are returned; anything else yields no type.
  if (!d.ok() || type.namespace_index != 0 || !type.is_numeric()) return std::nullopt;
  return type.numeric();
}

std::vector<std::uint8_t> endless_continuation(std::vector<std::uint8_t> chunk) {
  auto endless = [](auto& response) {
    // Every Browse or BrowseNext result gets ByteString::empty_value() as its continuation point.
    // Both rewrites run in turn, so one function serves either response.
    for (auto& r : response.results) r.continuation_point = ByteString::empty_value();
  };
  chunk = rewrite_answer<BrowseResponse>(std::move(chunk), endless);
  return rewrite_answer<BrowseNextResponse>(std::move(chunk), endless);
}

std::unique_ptr<FaultPeer> faulting_monitored_items(std::uint16_t upstream_port,
                                                    std::function<bool(const NodeId&)> faults,
                                                    StatusCode status, FaultedCallMakes makes,
                                                    std::shared_ptr<std::atomic<int>> made_before) {
  // The request id of an unencrypted chunk, which its answer carries too.
  const auto request_id = [](std::span<const std::uint8_t> c) {
    std::uint32_t id = 0;
    // The id sits in the last four bytes of the symmetric header.
    std::memcpy(&id, c.data() + kSymmetricHeader - 4, 4);
    return id;
  };
  struct Faulted {
    std::mutex m;
    std::set<std::uint32_t> ids;
  };
  auto faulted = std::make_shared<Faulted>();
  auto peer = FaultPeer::in_front_of(
      upstream_port,
      [faulted, request_id,
       status](std::vector<std::uint8_t> c) -> std::optional<std::vector<std::uint8_t>> {
        // The server's answer to the emptied request: whatever it is, the fault replaces it.
        if (!message_type(c)) return std::nullopt;
        {
          std::lock_guard lk(faulted->m);
          // Erasing the id makes each recorded request produce exactly one fault.
          if (faulted->ids.erase(request_id(c)) == 0) return std::nullopt;
        }
        // The header bytes are kept and the body is replaced by a ServiceFault carrying status.
        // The size at offset 4 is then patched to the new length.
        std::vector<std::uint8_t> out(c.begin(), c.begin() + kSymmetricHeader);
        ServiceFault fault;
        fault.response_header.service_result = status;
        Encoder e(out);
        encode_message(e, fault);
        const auto size = static_cast<std::uint32_t>(out.size());
        std::memcpy(out.data() + 4, &size, 4);
        return out;
      });
  peer->rewrite_requests(
      [faulted, request_id, faults = std::move(faults), makes,
       made_before](std::vector<std::uint8_t> c) -> std::optional<std::vector<std::uint8_t>> {
        bool named = false;
        auto emptied =
            rewrite_answer<CreateMonitoredItemsRequest>(c, [&](CreateMonitoredItemsRequest& r) {
              // For example, with items A, B, C where faults(B) holds, ItemsBefore keeps only A
              // and adds 1 to made_before. Otherwise none are kept. The client then receives the
              // fault.
              std::size_t first = 0;  // the first item it faults on
              while (first < r.items_to_create.size() &&
                     !faults(r.items_to_create[first].item_to_monitor.node_id))
                ++first;
              named = first < r.items_to_create.size();
              if (!named) return;
              // The server makes none of the items, or those before the one it faults on.
              r.items_to_create.resize(makes == FaultedCallMakes::ItemsBefore ? first : 0);
              if (made_before) *made_before += static_cast<int>(r.items_to_create.size());
            });
        // Requests naming no faulting node, and chunks of any other type, pass unchanged.
        if (!named) return std::nullopt;
        std::lock_guard lk(faulted->m);
        faulted->ids.insert(request_id(c));
        return emptied;
      });
  return peer;
}

void FaultPeer::set_advertised_url(std::string url) {
  std::lock_guard lk(advertised_m_);
  // An empty url turns advertising off. The lock is shared with pass, which reads advertised_url_
  // while holding it.
  advertising_ = !url.empty();
  advertised_url_ = std::move(url);
}

std::vector<std::uint8_t> FaultPeer::client_bytes() {
  std::lock_guard lk(sent_m_);
  // Returns a copy taken under the lock, so the caller sees a consistent snapshot while pumps keep
  // appending.
  return sent_by_clients_;
}

}  // namespace vellora::opcua::testing
