// AsyncMutex on the runtime's workers: locks per second when it is free, and hand-overs per second
// when tasks queue for it (every hand-over parks and wakes a waiter).
#include <benchmark/benchmark.h>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/use_future.hpp>
#include <vector>

#include "runtime/async_mutex.h"
#include "runtime/runtime.h"
#include "runtime/task.h"

namespace vellora::runtime {
namespace {

constexpr int kLocksPerTask = 2000;

Task<> lock_repeatedly(AsyncMutex& m, int n, bool yield_inside) {
  for (int i = 0; i < n; ++i) {
    auto lock = co_await m.lock();
    // Holding the lock across a reschedule makes the other tasks queue behind it.
    if (yield_inside) co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
  }
}

Task<> all(Executor ex, AsyncMutex& m, int tasks, bool yield_inside) {
  std::vector<TaskHandle> hs;
  for (int i = 0; i < tasks; ++i)
    hs.push_back(spawn(ex, lock_repeatedly(m, kLocksPerTask, yield_inside)));
  for (auto& h : hs) co_await h.wait();
}

void run(benchmark::State& state, bool yield_inside) {
  Runtime rt(4);
  AsyncMutex m;
  const int tasks = static_cast<int>(state.range(0));
  for (auto _ : state)
    asio::co_spawn(rt.executor(), all(rt.executor(), m, tasks, yield_inside), asio::use_future)
        .get();
  state.SetItemsProcessed(state.iterations() * tasks * kLocksPerTask);
}

void BM_MutexFree(benchmark::State& state) { run(state, false); }
void BM_MutexQueued(benchmark::State& state) { run(state, true); }

BENCHMARK(BM_MutexFree)->Arg(1)->UseRealTime();
BENCHMARK(BM_MutexQueued)->Arg(8)->Arg(64)->UseRealTime();

}  // namespace
}  // namespace vellora::runtime

BENCHMARK_MAIN();
