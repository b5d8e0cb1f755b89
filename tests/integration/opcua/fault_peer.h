#pragma once
// A misbehaving server for the error paths: a TCP listener on 127.0.0.1 that, depending on its
// mode, forwards to the real test peer (and can cut every live connection), accepts and then never
// answers, answers with garbage, or forwards while rewriting the server's answers.
//
// It runs its own io_context on its own thread, so a test can stall the client without stalling
// the peer.
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstring>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "opcua/structures.h"

namespace vellora::opcua::testing {

class FaultPeer {
 public:
  enum class Mode {
    Forward,  // a transparent proxy to the upstream port
    Stall,    // accept, read everything, answer nothing
    Garbage,  // answer the first bytes received with bytes that are no OPC UA message
  };
  // Rewrites one complete server-to-client chunk (header included) while forwarding; nothing keeps
  // it as it is.
  using Rewrite =
      std::function<std::optional<std::vector<std::uint8_t>>(std::vector<std::uint8_t>)>;

  // Listens on `listen_at` (127.0.0.1 and a free port when left out).
  FaultPeer(Mode mode, std::uint16_t upstream_port = 0, Rewrite rewrite = {},
            std::optional<asio::ip::tcp::endpoint> listen_at = std::nullopt);
  // A forwarding peer that names itself instead of the upstream in the server's answers (the
  // endpoint URLs), so clients come back through it; `rewrite` then sees each chunk as readdressed.
  // Only answers on channels with the security policy None are readdressed: a changed byte would
  // break a signature.
  static std::unique_ptr<FaultPeer> in_front_of(std::uint16_t upstream_port, Rewrite rewrite = {});
  ~FaultPeer();
  FaultPeer(const FaultPeer&) = delete;
  FaultPeer& operator=(const FaultPeer&) = delete;

  std::uint16_t port() const { return port_; }
  void set_mode(Mode mode) { mode_ = mode; }
  // Closes every live connection at once (both directions), as a dropped network would.
  void drop_connections();
  // While refusing, new connections are closed right after they are accepted.
  void set_refusing(bool refusing) { refusing_ = refusing; }
  // While stalled, a forwarding peer swallows what the server sends: live connections stay open
  // but no answer arrives.
  void set_stalled(bool stalled) { stalled_ = stalled; }
  // A forwarded connection whose client sends a request of this type (its binary encoding id) is
  // stalled from then on: neither that request nor anything after it reaches the server, and no
  // answer reaches the client, while the connection stays open. Set it before the first
  // connection.
  void stall_at_request(std::uint32_t request_type) { stall_at_request_ = request_type; }
  // Sees every client-to-server chunk of a forwarding peer before it goes on and may change it
  // (nullopt keeps it as it is): for requests the server must see otherwise, or for counting them.
  // Set it before the first connection (the proxy's thread takes it under a lock of its own).
  void rewrite_requests(Rewrite rewrite);
  int connections_accepted() const { return accepted_; }
  // Forwarded connections that neither side nor drop_connections() has closed yet.
  int connections_open() const { return open_; }
  // Connections stalled by stall_at_request().
  int connections_stalled() const { return stalled_links_; }
  // Waits until the counts above satisfy `holds` (read on the proxy's thread as they change), at
  // most `limit`; answers whether they did.
  bool wait_for_counts(const std::function<bool()>& holds, std::chrono::milliseconds limit);
  // New connections are forwarded to this port from now on (live ones stay where they are).
  void set_upstream(std::uint16_t port) { upstream_port_ = port; }
  // From now on every endpoint URL of the GetEndpoints answers forwarded to clients (on channels
  // with the policy None) is `url`, as a server behind a forwarding address, or a man in the
  // middle, would advertise; empty leaves them as the server wrote them.
  void set_advertised_url(std::string url);
  // Every byte that clients sent through this peer so far, in arrival order per connection.
  std::vector<std::uint8_t> client_bytes();

 private:
  struct Link;
  void accept_next();
  void start_link(std::shared_ptr<Link> link);
  void pump(std::shared_ptr<Link> link, bool from_client);
  std::vector<std::uint8_t> pass(Link& link, bool from_client, std::span<const std::uint8_t> bytes);
  void drain(std::shared_ptr<Link> link);
  void close(Link& link);

  asio::io_context io_;
  asio::ip::tcp::acceptor acceptor_;
  std::uint16_t port_ = 0;
  std::atomic<std::uint16_t> upstream_port_;
  std::atomic<bool> readdress_ = false;
  Rewrite rewrite_;
  std::mutex rewrite_requests_m_;
  std::shared_ptr<const Rewrite> rewrite_requests_;  // set from the test's thread
  std::mutex advertised_m_;
  std::string advertised_url_;
  std::atomic<bool> advertising_ = false;
  std::mutex sent_m_;
  std::vector<std::uint8_t> sent_by_clients_;
  std::atomic<Mode> mode_;
  std::atomic<bool> refusing_ = false;
  std::atomic<bool> stalled_ = false;
  std::atomic<std::uint32_t> stall_at_request_ = 0;
  std::atomic<int> accepted_ = 0;
  std::atomic<int> open_ = 0;
  std::atomic<int> stalled_links_ = 0;
  // Signalled whenever one of the counts changes.
  std::mutex counts_m_;
  std::condition_variable counts_cv_;
  void counts_changed();
  std::mutex m_;
  std::list<std::weak_ptr<Link>> links_;
  std::thread thread_;
};

// Rewrites of server-to-client chunks for a forwarding peer.

// The peer names its own port in every URL it hands out; behind the proxy the client must be told
// the proxy's port instead, or it would bypass the proxy. Both ports are ephemeral (five digits),
// so the texts have the same length and a byte-wise replacement keeps every length field right.
std::vector<std::uint8_t> redirect_urls(std::vector<std::uint8_t> chunk, std::uint16_t from,
                                        std::uint16_t to);
// Makes every continuation point of a (single-chunk) Browse or BrowseNext answer empty but not
// null, so the server seems to hand out continuation points without end.
std::vector<std::uint8_t> endless_continuation(std::vector<std::uint8_t> chunk);
// What the server behind faulting_monitored_items makes of a call it faults: none of its items, or
// those before the first node it faults on, as a server that makes the items in turn and faults
// the whole call at the first it cannot serve (the items it made keep reporting).
enum class FaultedCallMakes { None, ItemsBefore };
// A forwarding peer in front of `upstream_port` that answers a ServiceFault with `status` to every
// CreateMonitoredItems request naming a node for which `faults` holds, as some servers answer a
// call with one item they cannot serve (`faults` is asked on the peer's thread). `made_before`,
// when given, counts the items the server made in faulted calls.
std::unique_ptr<FaultPeer> faulting_monitored_items(
    std::uint16_t upstream_port, std::function<bool(const NodeId&)> faults, StatusCode status,
    FaultedCallMakes makes = FaultedCallMakes::None,
    std::shared_ptr<std::atomic<int>> made_before = nullptr);
// The encoding id of the service request or answer in an unencrypted single-chunk message
// ("MSGF"), if it is one.
std::optional<std::uint32_t> message_type(std::span<const std::uint8_t> chunk);
// A single-chunk answer of type T with `change` applied to it; any other chunk as it was. Requests
// have the same layout, so this serves them too (ReadRequest, BrowseNextRequest).
template <class T, class F>
std::vector<std::uint8_t> rewrite_answer(std::vector<std::uint8_t> chunk, F change);

namespace detail {
inline constexpr std::size_t kSymmetricHeader =
    24;  // message header, channel id, token id, sequence
}  // namespace detail

template <class T, class F>
std::vector<std::uint8_t> rewrite_answer(std::vector<std::uint8_t> chunk, F change) {
  if (message_type(chunk) != T::kBinaryEncodingId) return chunk;
  Decoder d(std::span<const std::uint8_t>(chunk).subspan(detail::kSymmetricHeader));
  NodeId id;
  T response;
  decode(d, id);
  decode(d, response);
  if (!d.ok()) return chunk;
  change(response);
  std::vector<std::uint8_t> out(chunk.begin(), chunk.begin() + detail::kSymmetricHeader);
  Encoder e(out);
  encode_message(e, response);
  const auto size = static_cast<std::uint32_t>(out.size());
  std::memcpy(out.data() + 4, &size, 4);
  return out;
}

}  // namespace vellora::opcua::testing
