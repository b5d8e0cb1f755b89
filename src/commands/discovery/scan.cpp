#include "commands/discovery/scan.h"

#include <algorithm>
#include <array>
#include <asio/ip/tcp.hpp>
#include <asio/ip/udp.hpp>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <memory>
#include <optional>

#include "runtime/semaphore.h"
#include "runtime/task.h"
#include "runtime/timeout.h"

namespace vellora::commands {

namespace {

constexpr int kHosts = 254;

// Any global unicast address serves: it only makes the kernel pick the default route.
constexpr std::array<unsigned char, 4> kOutsideAddress = {8, 8, 8, 8};

struct ScanShared {
  explicit ScanShared(std::size_t permits) : permits(permits) {}
  runtime::Semaphore permits;
  // One slot per host number; each probe writes only its own.
  std::array<std::optional<std::string>, kHosts> found;
};

asio::awaitable<void> probe(std::shared_ptr<ScanShared> shared, int index,
                            asio::ip::tcp::endpoint target, std::chrono::milliseconds limit) {
  auto permit = co_await shared->permits.acquire();
  asio::ip::tcp::socket socket(co_await asio::this_coro::executor);
  auto connect = [&]() -> asio::awaitable<bool> {
    std::error_code ec;
    co_await socket.async_connect(target, asio::redirect_error(asio::use_awaitable, ec));
    co_return !ec;
  };
  auto done = co_await runtime::with_timeout(connect(), limit);
  if (done && *done) shared->found[index] = target.address().to_string();
  std::error_code ignored;
  socket.close(ignored);
}

// Aborts the probes that are still running when the scan itself is abandoned.
struct AbortOnExit {
  std::vector<runtime::TaskHandle>& tasks;
  ~AbortOnExit() {
    for (auto& t : tasks)
      if (!t.is_finished()) t.abort();
  }
};

}  // namespace

Result<asio::ip::address_v4> default_route_ipv4() {
  asio::io_context io;
  asio::ip::udp::socket socket(io);
  std::error_code ec;
  socket.open(asio::ip::udp::v4(), ec);
  if (!ec) socket.bind({asio::ip::address_v4::any(), 0}, ec);
  if (!ec) socket.connect({asio::ip::address_v4(kOutsideAddress), 80}, ec);
  asio::ip::udp::endpoint local;
  if (!ec) local = socket.local_endpoint(ec);
  socket.close();
  if (ec || !local.address().is_v4()) return Error{kNoLocalAddressText};
  return local.address().to_v4();
}

asio::awaitable<Result<std::vector<std::string>>> scan_network(std::uint16_t port,
                                                               const LocalAddressSource& local,
                                                               ScanLimits limits) {
  auto address = local();
  if (!address) co_return Error{kNoLocalAddressText};
  auto base = address->to_bytes();

  auto executor = co_await asio::this_coro::executor;
  auto shared = std::make_shared<ScanShared>(limits.concurrent);
  std::vector<runtime::TaskHandle> tasks;
  tasks.reserve(kHosts);
  AbortOnExit guard{tasks};
  for (int host = 1; host <= kHosts; ++host) {
    auto bytes = base;
    bytes[3] = static_cast<unsigned char>(host);
    asio::ip::tcp::endpoint target(asio::ip::address_v4(bytes), port);
    tasks.push_back(runtime::spawn(executor, probe(shared, host - 1, target, limits.per_probe)));
  }
  for (auto& t : tasks) co_await t.wait();

  std::vector<std::string> hosts;
  for (auto& f : shared->found)
    if (f) hosts.push_back(std::move(*f));
  std::sort(hosts.begin(), hosts.end());
  co_return hosts;
}

}  // namespace vellora::commands
