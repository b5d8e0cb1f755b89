#include "runtime/runtime.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/use_future.hpp>
#include <atomic>
#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <set>
#include <thread>
#include <utility>
#include <vector>

#include "runtime/async_mutex.h"
#include "runtime/semaphore.h"
#include "runtime/task.h"
#include "runtime/timeout.h"

using namespace std::chrono_literals;
using namespace vellora::runtime;

// Coroutines here take their state as parameters: a capturing lambda coroutine would outlive its
// captures once the temporary lambda is gone.
namespace {

template <class T>
T run_blocking(Runtime& rt, asio::awaitable<T> aw) {
  return asio::co_spawn(rt.executor(), std::move(aw), asio::use_future).get();
}

bool eventually(const std::function<bool()>& cond) {
  for (int i = 0; i < 500; ++i) {
    if (cond()) return true;
    std::this_thread::sleep_for(10ms);
  }
  return cond();
}

Task<> sleep_then_count(Clock::duration d, std::atomic<int>& count) {
  co_await sleep_for(d);
  ++count;
}

Task<int> value_after(Clock::duration d, int v) {
  co_await sleep_for(d);
  co_return v;
}

Task<> hold_mutex(AsyncMutex& m, int& inside, int& max_inside, int& total) {
  auto lock = co_await m.lock();
  max_inside = std::max(max_inside, ++inside);
  co_await sleep_for(1ms);
  --inside;
  ++total;
}

Task<> wait_mutex(AsyncMutex& m) { auto l = co_await m.lock(); }

Task<> hold_permit(Semaphore& sem, std::atomic<int>& inside, std::atomic<int>& max_inside) {
  auto p = co_await sem.acquire();
  int now = ++inside;
  int prev = max_inside.load();
  while (now > prev && !max_inside.compare_exchange_weak(prev, now)) {
  }
  co_await sleep_for(3ms);
  --inside;
}

// Owns the queues its waiters park in: a waiter holding the owner alive while parked is a
// reference cycle that only the runtime's shutdown can break.
struct Owner {
  AsyncMutex mutex;
  Semaphore semaphore{0};
  TaskHandle endless;
};

enum class ParkIn { Mutex, Semaphore, TaskWait };

Task<> park_holding(std::shared_ptr<Owner> owner, ParkIn where, std::atomic<bool>& parking) {
  parking = true;
  switch (where) {
    case ParkIn::Mutex:
      (void)co_await owner->mutex.lock();
      break;
    case ParkIn::Semaphore:
      (void)co_await owner->semaphore.acquire();
      break;
    case ParkIn::TaskWait:
      co_await owner->endless.wait();
      break;
  }
}

}  // namespace

TEST(Task, FinishesAndCanBeAwaited) {
  Runtime rt(2);
  std::atomic<int> steps = 0;
  auto h = spawn(rt.executor(), sleep_then_count(20ms, steps));
  run_blocking(rt, h.wait());
  EXPECT_TRUE(h.is_finished());
  EXPECT_EQ(steps, 1);
}

TEST(Task, AbortEndsTaskAtNextWait) {
  Runtime rt(2);
  std::atomic<int> passed_wait = 0;
  auto h = spawn(rt.executor(), sleep_then_count(1h, passed_wait));
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(h.is_finished());
  h.abort();
  EXPECT_TRUE(eventually([&] { return h.is_finished(); }));
  EXPECT_EQ(passed_wait, 0);
  h.abort();  // idempotent on a finished task
}

TEST(Task, DroppingTheHandleDoesNotStopTheTask) {
  Runtime rt(2);
  std::atomic<int> done = 0;
  { spawn(rt.executor(), sleep_then_count(30ms, done)); }
  EXPECT_TRUE(eventually([&] { return done.load() == 1; }));
}

TEST(Timeout, ValueOrNothing) {
  Runtime rt(2);
  auto fast = run_blocking(rt, with_timeout(value_after(5ms, 7), 1s));
  ASSERT_TRUE(fast.has_value());
  EXPECT_EQ(*fast, 7);
  EXPECT_FALSE(run_blocking(rt, with_timeout(value_after(1h, 7), 20ms)).has_value());
  EXPECT_FALSE(run_blocking(rt, with_timeout(sleep_for(1h), 10ms)));
  EXPECT_TRUE(run_blocking(rt, with_timeout(sleep_for(1ms), 1s)));
}

// Both branches of each race finish at about the same moment, round after round on every worker,
// awaited from the io_context's own executor as well as from a strand: a group whose shared state
// is freed while a branch is still starting shows in the sanitizer build.
Task<int> time_out_races(int rounds) {
  int answered = 0;
  for (int i = 0; i < rounds; ++i) {
    auto r = co_await with_timeout(value_after(0ms, i), 0ms);
    if (!r || *r == i) ++answered;
    (void)co_await with_timeout(sleep_for(0ms), 0ms);
  }
  co_return answered;
}

TEST(Timeout, BranchesFinishingTogetherOnManyWorkers) {
  Runtime rt(4);
  // The runtime's workers each run a context of their own; a plain executor awaited from may be
  // one that several threads run.
  asio::io_context shared;
  auto guard = asio::make_work_guard(shared);
  std::vector<std::thread> shared_threads;
  for (int i = 0; i < 4; ++i) shared_threads.emplace_back([&] { shared.run(); });
  constexpr int kTasks = 16, kRounds = 400;
  for (bool plain : {true, false}) {
    SCOPED_TRACE(plain ? "io_context executor" : "strand");
    std::vector<std::future<int>> done;
    for (int t = 0; t < kTasks; ++t) {
      Executor ex = plain ? Executor(shared.get_executor()) : rt.executor();
      done.push_back(asio::co_spawn(ex, time_out_races(kRounds), asio::use_future));
    }
    for (auto& f : done) EXPECT_EQ(f.get(), kRounds);
  }
  guard.reset();
  for (auto& t : shared_threads) t.join();
}

Task<std::thread::id> thread_of_task() { co_return std::this_thread::get_id(); }

// The thread of the caller and the thread a task started on `rt.local_executor()` there runs on.
Task<std::pair<std::thread::id, std::thread::id>> here_and_local(Runtime& rt) {
  const auto here = std::this_thread::get_id();
  auto local = co_await asio::co_spawn(rt.local_executor(), thread_of_task(), asio::use_awaitable);
  co_return std::pair{here, local};
}

// Work a worker starts for itself stays on its thread; new strands are spread over every worker;
// asked from any other thread (a worker of another runtime too), a local strand is one of ours.
//
// `other` is made first so that it is gone last: a worker of `rt` that completes the task awaited
// from `other` still holds (and then destroys) a copy of `other`'s strand after `other` has the
// answer, and only the joining of `rt`'s workers says when it is done with it.
TEST(Runtime, LocalWorkStaysOnItsWorkerOtherWorkIsSpread) {
  Runtime other(1);
  Runtime rt(4);
  std::set<std::thread::id> workers;
  for (int i = 0; i < 8; ++i) {
    auto [here, local] = run_blocking(rt, here_and_local(rt));
    EXPECT_EQ(here, local);
    workers.insert(here);
  }
  EXPECT_EQ(workers.size(), 4u);
  auto from_main = asio::co_spawn(rt.local_executor(), thread_of_task(), asio::use_future).get();
  EXPECT_EQ(workers.count(from_main), 1u);
  auto [there, local] = run_blocking(other, here_and_local(rt));
  EXPECT_NE(there, local);
  EXPECT_EQ(workers.count(local), 1u);
}

std::thread::id thread_of(const Executor& ex) {
  return asio::co_spawn(ex, thread_of_task(), asio::use_future).get();
}

// A strand beside another runs on that one's worker, whichever thread asks for it; an executor
// that is no worker of this runtime gets one of its workers.
TEST(Runtime, WorkBesideAnExecutorRunsOnItsWorker) {
  Runtime other(1);  // outlives every executor of it that `rt` is given
  Runtime rt(4);
  for (int i = 0; i < 8; ++i) {
    const Executor ex = rt.executor();
    EXPECT_EQ(thread_of(rt.executor_beside(ex)), thread_of(ex));
    EXPECT_EQ(run_blocking(rt,
                           [](Runtime& r, Executor e) -> Task<std::thread::id> {
                             co_return co_await asio::co_spawn(
                                 r.executor_beside(e), thread_of_task(), asio::use_awaitable);
                           }(rt, ex)),
              thread_of(ex));
  }
  std::set<std::thread::id> workers;
  for (int i = 0; i < 4; ++i) workers.insert(thread_of(rt.executor()));
  EXPECT_EQ(workers.count(thread_of(rt.executor_beside(other.executor()))), 1u);
  EXPECT_EQ(workers.count(thread_of(rt.executor_beside(Executor()))), 1u);
}

// The threads of strands placed one after the other as residents, asked from one worker, each
// counting those placed before it.
Task<std::vector<std::thread::id>> place_residents(Runtime& rt, int n) {
  std::vector<Executor> residents;
  std::vector<std::thread::id> threads;
  for (int i = 0; i < n; ++i) {
    residents.push_back(rt.resident_executor(residents));
    threads.push_back(
        co_await asio::co_spawn(residents.back(), thread_of_task(), asio::use_awaitable));
  }
  co_return threads;
}

// Residents fill the workers evenly, the asking worker first: the first lives beside its asker,
// the next ones on the other workers, and no worker takes a second before each has one.
TEST(Runtime, ResidentsSpreadEvenlyStartingBesideTheAsker) {
  Runtime rt(4);
  for (int round = 0; round < 4; ++round) {
    auto [asker, threads] = run_blocking(
        rt, [](Runtime& r) -> Task<std::pair<std::thread::id, std::vector<std::thread::id>>> {
          const auto here = std::this_thread::get_id();
          co_return std::pair{here, co_await place_residents(r, 12)};
        }(rt));
    EXPECT_EQ(threads.front(), asker);
    std::map<std::thread::id, int> per_worker;
    for (std::size_t i = 0; i < threads.size(); ++i) {
      ++per_worker[threads[i]];
      // After every fourth placement each worker holds as many as the others.
      if ((i + 1) % 4 == 0) {
        EXPECT_EQ(per_worker.size(), 4u) << i;
        for (auto& [thread, n] : per_worker) EXPECT_EQ(n, static_cast<int>(i + 1) / 4) << i;
      }
    }
    EXPECT_EQ(per_worker[asker], 3);
  }
  // Asked from outside the runtime, they are spread as well.
  std::vector<Executor> residents;
  std::set<std::thread::id> threads;
  for (int i = 0; i < 4; ++i) {
    residents.push_back(rt.resident_executor(residents));
    threads.insert(thread_of(residents.back()));
  }
  EXPECT_EQ(threads.size(), 4u);
}

// Once the input worker is kept, it takes the first resident asked for from there (where a command
// that opens a session runs) and no other: the rest go to the other workers, evenly. A runtime of
// one worker places them all there.
TEST(Runtime, TheInputWorkerTakesTheFirstResidentOnly) {
  Runtime rt(3);
  const Executor input = rt.input_executor();
  const auto input_thread = thread_of(input);
  EXPECT_EQ(thread_of(rt.input_executor()), input_thread);
  const auto threads = asio::co_spawn(input, place_residents(rt, 9), asio::use_future).get();
  EXPECT_EQ(threads.front(), input_thread);
  std::map<std::thread::id, int> per_worker;
  for (const auto& t : threads) ++per_worker[t];
  ASSERT_EQ(per_worker.size(), 3u);
  for (auto& [thread, n] : per_worker) EXPECT_EQ(n, thread == input_thread ? 1 : 4);

  Runtime one(1);
  const Executor only = one.input_executor();
  const std::vector<Executor> placed{only, only};
  EXPECT_EQ(thread_of(one.resident_executor(placed)), thread_of(only));
}

TEST(AsyncMutex, SerialisesTasksWithoutBlockingWorkers) {
  // One worker thread: if waiting blocked the thread, the holder could never release.
  Runtime rt(1);
  AsyncMutex m;
  int inside = 0, max_inside = 0, total = 0;
  std::vector<TaskHandle> hs;
  for (int i = 0; i < 50; ++i)
    hs.push_back(spawn(rt.executor(), hold_mutex(m, inside, max_inside, total)));
  for (auto& h : hs) run_blocking(rt, h.wait());
  EXPECT_EQ(total, 50);
  EXPECT_EQ(max_inside, 1);
  EXPECT_FALSE(m.is_locked());
}

Task<int> lock_in_a_row(AsyncMutex& m, int times) {
  int taken = 0;
  for (int i = 0; i < times; ++i) {
    auto lock = co_await m.lock();
    ++taken;
  }
  co_return taken;
}

// A free mutex is taken on the spot, the task going on where it is; taken very many times in a
// row, the nesting that builds up stays bounded.
TEST(AsyncMutex, FreeMutexTakenVeryManyTimesInARow) {
  Runtime rt(2);
  AsyncMutex m;
  EXPECT_EQ(run_blocking(rt, lock_in_a_row(m, 200000)), 200000);
}

// Takes the mutex `rounds` times, each time letting every other task on its worker run while it
// holds it, and notes the most holders seen inside at once.
Task<> take_turns(AsyncMutex& m, std::atomic<int>& inside, std::atomic<int>& most,
                  std::atomic<int>& total, int rounds) {
  for (int i = 0; i < rounds; ++i) {
    auto lock = co_await m.lock();
    const int now = ++inside;
    int seen = most.load();
    while (now > seen && !most.compare_exchange_weak(seen, now)) {
    }
    co_await asio::post(co_await asio::this_coro::executor, asio::use_awaitable);
    --inside;
    ++total;
  }
}

// Tasks on several workers keep coming back for the mutex while others wait in its queue: the one
// an unlock hands it to and one that finds it free must never both be inside.
TEST(AsyncMutex, OneHolderAtATimeAcrossWorkers) {
  Runtime rt(4);
  AsyncMutex m;
  std::atomic<int> inside = 0, most = 0, total = 0;
  constexpr int kTasks = 16, kRounds = 300;
  std::vector<TaskHandle> hs;
  for (int i = 0; i < kTasks; ++i)
    hs.push_back(spawn(rt.executor(), take_turns(m, inside, most, total, kRounds)));
  for (auto& h : hs) run_blocking(rt, h.wait());
  EXPECT_EQ(total, kTasks * kRounds);
  EXPECT_EQ(most, 1);
  EXPECT_FALSE(m.is_locked());
}

TEST(AsyncMutex, AbortedWaiterLeavesTheQueue) {
  Runtime rt(2);
  AsyncMutex m;
  ASSERT_TRUE(m.try_lock());
  auto waiter = spawn(rt.executor(), wait_mutex(m));
  std::this_thread::sleep_for(20ms);
  waiter.abort();
  EXPECT_TRUE(eventually([&] { return waiter.is_finished(); }));
  m.unlock();
  EXPECT_FALSE(m.is_locked());  // nobody inherited it
}

TEST(Semaphore, BoundsConcurrency) {
  Runtime rt(4);
  Semaphore sem(3);
  std::atomic<int> inside = 0, max_inside = 0;
  std::vector<TaskHandle> hs;
  for (int i = 0; i < 20; ++i)
    hs.push_back(spawn(rt.executor(), hold_permit(sem, inside, max_inside)));
  for (auto& h : hs) run_blocking(rt, h.wait());
  EXPECT_EQ(max_inside, 3);
  EXPECT_EQ(sem.available(), 3u);
}

TEST(WaitList, RuntimeShutdownDestroysParkedWaiters) {
  for (auto where : {ParkIn::Mutex, ParkIn::Semaphore, ParkIn::TaskWait}) {
    SCOPED_TRACE(static_cast<int>(where));
    std::weak_ptr<Owner> watch;
    {
      Runtime rt(2);
      auto owner = std::make_shared<Owner>();
      watch = owner;
      ASSERT_TRUE(owner->mutex.try_lock());
      owner->endless = spawn(rt.executor(), sleep_for(1h));
      std::atomic<bool> parking = false;
      spawn(rt.executor(), park_holding(std::move(owner), where, parking));
      ASSERT_TRUE(eventually([&] { return parking.load(); }));
      std::this_thread::sleep_for(20ms);
      EXPECT_FALSE(watch.expired());
    }
    // Only the parked coroutine held the owner; the shutdown must have destroyed it.
    EXPECT_TRUE(watch.expired());
  }
}

TEST(WaitList, QueueOutlivingItsRuntimePassesOverDroppedWaiters) {
  AsyncMutex m;
  ASSERT_TRUE(m.try_lock());
  {
    Runtime rt(2);
    spawn(rt.executor(), wait_mutex(m));
    std::this_thread::sleep_for(20ms);
  }
  // The dropped waiter must not inherit the lock: it would never give it back.
  m.unlock();
  EXPECT_FALSE(m.is_locked());
  Runtime rt(2);
  ASSERT_TRUE(m.try_lock());
  auto waiter = spawn(rt.executor(), wait_mutex(m));
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(waiter.is_finished());
  m.unlock();
  EXPECT_TRUE(eventually([&] { return waiter.is_finished(); }));
  EXPECT_FALSE(m.is_locked());
}
