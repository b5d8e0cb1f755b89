// Prints: data-change notifications per second from the peer's fastest-changing variable, with the
// resident memory sampled along the run; and the time from starting a session to connected, with
// and without loading the server's structure types.
//
//   opcua_subs_bench [seconds=60]
//
// The peer is started here (node tests/peer/server.js --fast, 127.0.0.1 only) and ended at exit.
#include <fmt/format.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

#include "opcua/client.h"
#include "data_types.h"
#include "opcua/session.h"
#include "opcua/subscription.h"
#include "runtime/runtime.h"

// Passed to posix_spawnp so the peer runs with this process's environment.
extern char** environ;

using namespace std::chrono_literals;
using namespace vellora;
using namespace vellora::opcua;

namespace {

// Owns the child process. The destructor sends SIGTERM and then waits to reap it, so the peer ends
// on every return from main once started.
struct Peer {
  pid_t pid = -1;
  int port = 0;
  ~Peer() {
    if (pid > 0) {
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
};

// Spawns the peer with its stdout on a pipe and reads lines until one parses as "PORT n". It
// returns true only if a positive port was read.
bool start_peer(Peer& peer, const std::string& pki) {
  int fds[2];
  if (pipe(fds) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // In the child, stdout becomes the pipe's write end and the read end is closed.
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_addclose(&actions, fds[0]);
  std::string script = VELLORA_PEER_SERVER_JS;
  std::vector<std::string> args = {"node", script, "--pki", pki, "--fast"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  int rc = posix_spawnp(&peer.pid, "node", &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // The parent closes its write end. If the child exits without printing a port, fgets then sees
  // end of file instead of blocking.
  close(fds[1]);
  if (rc != 0) {
    close(fds[0]);
    // The pid is cleared so the destructor does not signal a process that never started.
    peer.pid = -1;
    return false;
  }
  FILE* out = fdopen(fds[0], "r");
  char line[256];
  while (out && std::fgets(line, sizeof line, out)) {
    if (std::sscanf(line, "PORT %d", &peer.port) == 1) break;
  }
  // The rest of its output is not read; the peer writes little after starting.
  return peer.port > 0;
}

// The second field of statm is resident pages, converted to KiB by the page size: 4096-byte pages
// count 4 KiB each.
long rss_kib() {
  std::ifstream f("/proc/self/statm");
  long pages = 0, resident = 0;
  f >> pages >> resident;
  return resident * (sysconf(_SC_PAGESIZE) / 1024);
}

// Wrapped in an optional only because a future wants a default-constructible value.
template <class T>
T wait(runtime::Runtime& rt, asio::awaitable<T> aw) {
  auto wrapped = [](asio::awaitable<T> a) -> asio::awaitable<std::optional<T>> {
    co_return co_await std::move(a);
  };
  // Blocks the calling thread until the coroutine completes on the runtime's executor; get()
  // rethrows any exception the coroutine threw.
  return *asio::co_spawn(rt.executor(), wrapped(std::move(aw)), asio::use_future).get();
}

// The void overload needs no optional wrapper, since a future of void holds no value.
inline void wait(runtime::Runtime& rt, asio::awaitable<void> aw) {
  asio::co_spawn(rt.executor(), std::move(aw), asio::use_future).get();
}

ClientConfig config() {
  ClientConfig c = default_client_config();
  c.application_name = "Vellora benchmark";
  c.application_uri = "urn:vellora:bench";
  c.product_uri = "urn:vellora:bench:product";
  c.certificate_store =
      (std::filesystem::temp_directory_path() / "vellora-opcua-bench-pki").string();
  c.request_timeout = 10s;
  return c;
}

// Connects anonymously to the first endpoint whose security mode is None. It returns nullptr if
// fetching endpoints fails, no such endpoint exists or that one connection fails; later None
// endpoints are not tried.
std::shared_ptr<Session> prepare(runtime::Runtime& rt, Client& client, const std::string& url) {
  auto eps = wait(rt, client.get_endpoints(url));
  if (!eps) return nullptr;
  for (const auto& e : *eps) {
    if (e.security_mode != MessageSecurityMode::None) continue;
    auto s =
        wait(rt, client.connect_to_matching_endpoint(rt.executor(), e, UserIdentity::anonymous()));
    return s ? std::move(*s) : nullptr;
  }
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  // Clamped to at least 1, so the rate computed later never divides by zero seconds.
  const int seconds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 60;
  auto pki =
      (std::filesystem::temp_directory_path() / fmt::format("vellora-subs-bench-{}", getpid()));
  Peer peer;
  if (!start_peer(peer, pki.string())) {
    fmt::print(stderr, "the peer did not start (is node on PATH?)\n");
    return 1;
  }
  const std::string url = fmt::format("opc.tcp://127.0.0.1:{}", peer.port);
  runtime::Runtime rt{2};
  auto client = Client::create(config()).value();

  // Time to connected, plain and with the structure types.
  for (bool with_types : {false, true, false, true}) {
    auto session = prepare(rt, *client, url);
    if (!session) return 1;
    auto registry = std::make_shared<DataTypeRegistry>();
    // Structure types are loaded into the registry on activation; its size is printed beside the
    // timing.
    if (with_types) load_data_types_on_activation(*session, registry);
    auto t0 = std::chrono::steady_clock::now();
    session->start();
    bool ok = wait(rt, session->wait_until_settled());
    auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0);
    fmt::print("start to connected ({}): {:.1f} ms{}\n",
               with_types ? fmt::format("with {} structure types", registry->size())
                          : std::string("without types"),
               ms.count(), ok ? "" : " (FAILED)");
    wait(rt, session->disconnect());
  }

  // Notifications per second.
  auto session = prepare(rt, *client, url);
  if (!session) return 1;
  auto subs = Subscriptions::attach(session);
  session->start();
  if (!wait(rt, session->wait_until_settled())) return 1;
  std::atomic<std::uint64_t> values = 0;
  SubscriptionParameters p;
  p.publishing_interval_ms = 20;
  p.max_keep_alive_count = 50;
  p.lifetime_count = 500;
  auto info = wait(
      rt, subs->create_subscription(p, [&](const MonitoredItem&, const DataValue&) { ++values; }));
  if (!info) return 1;
  MonitoredItemRequest r;
  r.node_id = NodeId(1, "Dynamic.Fast");
  // Sampling interval 0 with a queue of 1000, discarding the oldest, so fast changes are queued
  // rather than dropped between publishes.
  r.sampling_interval_ms = 0;
  r.queue_size = 1000;
  r.discard_oldest = true;
  auto items = wait(rt, subs->create_monitored_items(info->id, {r}));
  if (!items || !(*items)[0]) return 1;
  std::this_thread::sleep_for(1s);  // warm-up
  const long rss_start = rss_kib();
  // Notifications from the warm-up second are excluded by starting the count here.
  const std::uint64_t first = values.load();
  std::uint64_t last = first;
  auto t0 = std::chrono::steady_clock::now();
  for (int s = 1; s <= seconds; ++s) {
    std::this_thread::sleep_until(t0 + std::chrono::seconds(s));
    if (s % 10 == 0 || s == seconds) {
      std::uint64_t now = values.load();
      fmt::print("t={:3d}s  notifications/s {:8.0f}  rss {} KiB\n", s,
                 static_cast<double>(now - last) / (s % 10 == 0 ? 10 : s % 10), rss_kib());
      last = now;
    }
  }
  auto total = values.load();
  auto c = subs->counters();
  fmt::print(
      "notifications per second over {} s: {:.0f} ({} Publish answers, {} keep-alives); "
      "rss {} -> {} KiB\n",
      seconds, static_cast<double>(total - first) / seconds, c.publish_responses, c.keep_alives,
      rss_start, rss_kib());
  wait(rt, session->disconnect());
  // The peer's certificate directory is removed only here; the early returns above leave it in
  // place.
  std::filesystem::remove_all(pki);
  return 0;
}
