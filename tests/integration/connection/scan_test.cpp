// The network scan against listeners on loopback addresses. The local address comes from an
// injected source, so every probe goes to 127.0.0.x: nothing leaves the machine.
#include "commands/discovery/scan.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "runtime/runtime.h"

using namespace std::chrono_literals;
using vellora::Error;
using vellora::Result;
using vellora::commands::scan_network;

namespace {

// A listening TCP socket on one loopback address; closed with the object.
class Listener {
 public:
  Listener(const std::string& address, std::uint16_t port, int backlog = 16) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    if (::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0 ||
        ::listen(fd_, backlog) != 0) {
      ::close(fd_);
      fd_ = -1;
    }
  }
  ~Listener() {
    if (fd_ >= 0) ::close(fd_);
  }
  Listener(const Listener&) = delete;
  bool ok() const { return fd_ >= 0; }
  std::uint16_t port() const {
    sockaddr_in sa{};
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    return ntohs(sa.sin_port);
  }
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
};

// A blocking client connection; closed with the object.
struct Client {
  int fd = -1;
  Client(const std::string& address, std::uint16_t port) {
    fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_port = htons(port);
    ::inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  ~Client() {
    if (fd >= 0) ::close(fd);
  }
  Client(const Client&) = delete;
};

// A listener whose accept queue is full: the kernel drops every further SYN, so a connection to it
// completes only after the client's SYN retransmission (about a second later) once room is made.
struct SlowHost {
  Listener listener;
  Client filler;
  SlowHost(const std::string& address, std::uint16_t port)
      : listener(address, port, 0), filler(address, port) {}
  bool ok() const { return listener.ok() && filler.fd >= 0; }
  // Takes the queued connection off the queue: the host answers again.
  void make_room() {
    int fd = ::accept(listener.fd(), nullptr, nullptr);
    if (fd >= 0) ::close(fd);
  }
};

vellora::commands::LocalAddressSource loopback(const char* address) {
  return [a = std::string(address)]() -> Result<asio::ip::address_v4> {
    return asio::ip::make_address_v4(a);
  };
}

using ScanResult = Result<std::vector<std::string>>;

// std::future needs a default-constructible value.
asio::awaitable<std::optional<ScanResult>> scan_once(std::uint16_t port,
                                                     vellora::commands::LocalAddressSource source) {
  co_return co_await scan_network(port, source);
}

ScanResult scan(vellora::runtime::Runtime& rt, std::uint16_t port,
                vellora::commands::LocalAddressSource source) {
  auto f = asio::co_spawn(rt.executor(), scan_once(port, std::move(source)), asio::use_future);
  if (f.wait_for(60s) != std::future_status::ready) return Error{"scan did not end"};
  return *f.get();
}

// A port that nothing listens on in 127.0.0.0/24 (the kernel picked it free and we let it go).
std::uint16_t unused_port() {
  Listener l("127.0.0.1", 0);
  return l.port();
}

}  // namespace

TEST(ScanNetwork, ListsOpenHostsOfTheLocalNetworkSortedAsText) {
  vellora::runtime::Runtime rt(4);
  Listener a("127.0.0.2", 0);
  ASSERT_TRUE(a.ok());
  const auto port = a.port();
  Listener b("127.0.0.10", port);
  Listener self("127.0.0.57", port);  // the machine's own address is probed like any other
  // Outside x.y.z.1 to x.y.z.254: never probed.
  Listener network("127.0.0.0", port);
  Listener broadcast("127.0.0.255", port);
  Listener other_net("127.0.1.5", port);
  SlowHost slow("127.0.0.7", port);
  ASSERT_TRUE(b.ok() && self.ok() && slow.ok());
  ASSERT_TRUE(network.ok() && broadcast.ok() && other_net.ok());

  // The slow host accepts again 450 ms after the scan started; its probe gave up at 400 ms.
  auto room = std::async(std::launch::async, [&] {
    std::this_thread::sleep_for(450ms);
    slow.make_room();
  });
  auto found = scan(rt, port, loopback("127.0.0.57"));
  room.wait();
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_EQ(found.value(), (std::vector<std::string>{"127.0.0.10", "127.0.0.2", "127.0.0.57"}));

  // The slow host is a live listener: without a time limit its connection does complete.
  Client late("127.0.0.7", port);
  EXPECT_GE(late.fd, 0);
}

TEST(ScanNetwork, NoOpenHostAnswersAnEmptyList) {
  vellora::runtime::Runtime rt(2);
  auto found = scan(rt, unused_port(), loopback("127.0.0.200"));
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_TRUE(found.value().empty());
}

TEST(ScanNetwork, WithoutALocalAddressNoProbeStarts) {
  vellora::runtime::Runtime rt(2);
  auto found = scan(rt, 4840, [] { return Result<asio::ip::address_v4>(Error{"no route"}); });
  ASSERT_FALSE(found.ok());
  EXPECT_EQ(found.error(), "could not determine local IPv4 address");
}

// Every host silent: the probes run in waves of at most 64, each given its full 400 ms from the
// moment it may start, so the scan cannot end before four waves have passed.
TEST(ScanNetwork, ProbesRunSixtyFourAtATimeEachWithItsOwnTime) {
  vellora::runtime::Runtime rt(4);
  const auto port = unused_port();
  std::vector<std::unique_ptr<SlowHost>> hosts;
  for (int h = 1; h <= 254; ++h) {
    hosts.push_back(std::make_unique<SlowHost>("127.0.3." + std::to_string(h), port));
    ASSERT_TRUE(hosts.back()->ok()) << h;
  }
  auto start = std::chrono::steady_clock::now();
  auto found = scan(rt, port, loopback("127.0.3.1"));
  auto elapsed = std::chrono::steady_clock::now() - start;
  ASSERT_TRUE(found.ok()) << found.error();
  EXPECT_TRUE(found.value().empty());
  EXPECT_GE(elapsed, 1500ms);
}
