// The shared state's costs: the sharded map against one lock over the whole map under readers on
// several threads, loading a large database at start, and answering list_saved_nodes.
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <sqlite3.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/io_context.hpp>
#include <asio/use_future.hpp>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <unordered_map>
#include <vector>

#include "app/concurrent_map.h"
#include "app/setup.h"
#include "commands/monitor/list_monitors.h"

namespace fs = std::filesystem;
using namespace vellora;

namespace {

// Builds n distinct GUID-shaped keys, with the index in both the first 8 and the last 12 hex
// digits; i = 255 gives "000000ff-0000-4000-8000-0000000000ff".
std::vector<std::string> make_keys(int n) {
  std::vector<std::string> keys;
  for (int i = 0; i < n; ++i) keys.push_back(fmt::format("{:08x}-0000-4000-8000-{:012x}", i, i));
  return keys;
}

// The 4096 keys are built once on first call and shared by every benchmark thread; a
// function-local static is initialized once even when threads race to it.
const std::vector<std::string>& keys() {
  static const auto k = make_keys(4096);
  return k;
}

// One lock over one map: what the shards are meant to beat.
struct SingleLockMap {
  // Declared mutable, so readers holding only a const SingleLockMap can still take the shared
  // lock.
  mutable std::shared_mutex m;
  std::unordered_map<std::string, std::uint64_t> map;
};

// Both maps are allocated with new and never freed, so they outlive every benchmark thread. Each
// is filled once with all 4096 keys at value 1, so every later read or update finds its key.
app::ConcurrentMap<std::string, std::uint64_t>& sharded() {
  static auto* m = [] {
    auto* map = new app::ConcurrentMap<std::string, std::uint64_t>();
    for (auto& k : keys()) map->insert(k, 1);
    return map;
  }();
  return *m;
}

SingleLockMap& single() {
  static auto* m = [] {
    auto* map = new SingleLockMap();
    for (auto& k : keys()) map->map.emplace(k, 1);
    return map;
  }();
  return *m;
}

// Mostly reads with one write in sixteen, as commands and poll tasks touch connection entries.
void BM_ShardedMap(benchmark::State& state) {
  auto& m = sharded();
  // Each thread starts at its own key offset, thread_index times 7919, so threads walk the key
  // list at different places; thread 1 starts at index 7919 % 4096 = 3823.
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 7919;
  for (auto _ : state) {
    const auto& k = keys()[i++ % keys().size()];
    // i is incremented after the key is picked, so one step in sixteen writes: for thread 0 these
    // are the 16th, 32nd and later iterations.
    if (i % 16 == 0)
      m.update(k, [](std::uint64_t& v) { ++v; });
    else
      benchmark::DoNotOptimize(m.read(k, [](const std::uint64_t& v) { return v; }));
  }
}
// ThreadRange(1, 8) runs with 1, 2, 4 and 8 threads. UseRealTime reports wall-clock time rather
// than CPU time summed over the threads.
BENCHMARK(BM_ShardedMap)->ThreadRange(1, 8)->UseRealTime();

void BM_SingleLockMap(benchmark::State& state) {
  auto& m = single();
  std::size_t i = static_cast<std::size_t>(state.thread_index()) * 7919;
  for (auto _ : state) {
    const auto& k = keys()[i++ % keys().size()];
    if (i % 16 == 0) {
      std::unique_lock lk(m.m);
      // The iterator from find is dereferenced without a check, which relies on single() having
      // inserted every key.
      ++m.map.find(k)->second;
    } else {
      std::shared_lock lk(m.m);
      benchmark::DoNotOptimize(m.map.find(k)->second);
    }
  }
}
BENCHMARK(BM_SingleLockMap)->ThreadRange(1, 8)->UseRealTime();

// A data directory with `connections` connections, two groups and `per_group` saved nodes each.
fs::path prepare_data(int connections, int per_group) {
  // mkdtemp replaces the X characters in place and creates the directory, so each call gets a
  // fresh root.
  char tmpl[] = "/tmp/vellora-bench-XXXXXX";
  const fs::path root = ::mkdtemp(tmpl);
  const fs::path dir = root / "data";
  fs::create_directories(dir);
  auto db = app::open_database(dir / "vellora.db");
  if (!db.ok()) std::abort();
  (void)db->exec("BEGIN");
  for (int c = 0; c < connections; ++c) {
    const auto cid = fmt::format("c{}", c);
    (void)db->execute(
        "INSERT INTO connections (id, name, url, password, created_at) "
        "VALUES (?1, ?2, 'opc.tcp://127.0.0.1:4840', 'pw', datetime('now'))",
        cid, cid);
    // Each connection gets two monitors of per_group saved nodes. With per_group 50 that is 100
    // nodes per connection, which is where the connections * 100 counters come from.
    for (int g = 0; g < 2; ++g) {
      const auto mid = fmt::format("{}-m{}", cid, g);
      (void)db->execute("INSERT INTO monitors VALUES (?1, ?2, ?1, datetime('now'))", mid, cid);
      for (int n = 0; n < per_group; ++n)
        (void)db->execute(
            "INSERT INTO saved_nodes VALUES (?1, ?2, ?3, ?4, 'b', 'd', 'Double', 1, "
            "datetime('now'))",
            fmt::format("{}-n{}", mid, n), cid, mid, fmt::format("ns=2;i={}", g * 100000 + n));
    }
  }
  (void)db->exec("COMMIT");
  return root;
}

void BM_SetupLoad(benchmark::State& state) {
  const int connections = static_cast<int>(state.range(0));
  // The database is written once, outside the timed loop, so every iteration times only setup
  // loading the same data.
  const fs::path root = prepare_data(connections, 50);
  app::SetupPaths paths{root / "data", root};
  for (auto _ : state) {
    auto s = app::setup(paths);
    // A failed setup marks the run as errored.
    if (!s.ok()) state.SkipWithError(s.error().c_str());
    benchmark::DoNotOptimize(s);
  }
  state.counters["saved_nodes"] = connections * 100;
  fs::remove_all(root);
}
BENCHMARK(BM_SetupLoad)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

void BM_ListSavedNodes(benchmark::State& state) {
  const int connections = static_cast<int>(state.range(0));
  const fs::path root = prepare_data(connections, 50);
  auto s = app::setup(app::SetupPaths{root / "data", root});
  if (!s.ok()) std::abort();
  // One io_context is reused for every iteration. run() returns and leaves it stopped once its
  // work is done, so restart() must come before each run().
  asio::io_context io;
  for (auto _ : state) {
    auto wrapped = [](std::shared_ptr<app::AppState> st) -> asio::awaitable<std::size_t> {
      auto r = co_await commands::list_saved_nodes(std::move(st));
      // Yields the length of the dumped JSON, or 0 on error, so the timing includes serializing
      // the answer.
      co_return r.ok() ? r->dump().size() : 0;
    };
    // The coroutine gets its own copy of the app state's shared pointer. The future is ready once
    // io.run() has finished it, so f.get() does not wait.
    auto f = asio::co_spawn(io, wrapped(*s), asio::use_future);
    io.restart();
    io.run();
    benchmark::DoNotOptimize(f.get());
  }
  state.counters["saved_nodes"] = connections * 100;
  fs::remove_all(root);
}
BENCHMARK(BM_ListSavedNodes)->Arg(10)->Arg(100)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
