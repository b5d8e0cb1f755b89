#pragma once
// The multi-threaded asynchronous runtime: one single-threaded io_context per worker thread, and
// tasks spawned on them as C++20 coroutines.
//
// A worker's own work stays on its thread: what it posts to its own io_context runs there next,
// without waking another thread, and only work meant for another worker wakes that one (shared by
// all workers, every post would wake an idle thread and every wake contend for one queue).
// executor() spreads new strands over the workers in turn; local_executor() keeps one on the
// calling worker, for short work started there (a command that needs no server answers on the
// worker that read it); executor_beside() puts one on the worker of another, so that work which
// waits on a socket runs on the thread that reads it. resident_executor() places long-lived
// residents (sessions) evenly, the calling worker first: a session opened by a command sits on
// the thread that reads that command's successors, as long as that keeps the workers even.
// input_executor() keeps one worker for the host's input: once it is asked for, that worker takes
// one resident at most (the first session, whose commands are then read, sent and answered on one
// thread) and the others go to the other workers, so reading the next request, and answering one
// that needs no server, waits behind one session's traffic at most, however many there are.
//
// Every coroutine runs on a strand. The operators `||` and `&&` (asio's awaitable_operators, and
// with_timeout built on them) start their branches on the awaiting coroutine's executor. On an
// io_context run by several threads two of them would run the branches at the same time: one
// branch can finish, and free the group's shared state, while another thread is still starting
// the next branch inside it. On a strand the branches of a group run one after the other. So
// executor() hands out a new strand on each call, spawn() starts each task on a strand of its
// own, and with_timeout moves onto a strand when it is awaited anywhere else. Code that composes
// with `||` or `&&` itself must run on one of these.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <memory>
#include <span>
#include <thread>
#include <typeinfo>
#include <vector>

namespace vellora::runtime {

template <class T = void>
using Task = asio::awaitable<T>;
using Executor = asio::any_io_executor;

// Whether `ex` serialises what runs on it: one of the runtime's strands.
// (By the type's identity: this asio's any_io_executor::target() does not check the type.)
inline bool is_strand(const Executor& ex) {
  const std::type_info& type = ex.target_type();
  return type == typeid(asio::strand<asio::io_context::executor_type>) ||
         type == typeid(asio::strand<Executor>);
}

// `ex` itself when it is a strand already, otherwise a new strand over it.
inline Executor strand_of(const Executor& ex) {
  return is_strand(ex) ? ex : Executor(asio::make_strand(ex));
}

class Runtime {
 public:
  // threads == 0 means one worker per processor.
  explicit Runtime(unsigned threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  // A new strand on every call, on the workers in turn (see above).
  Executor executor();
  // A new strand on the calling worker; called from any other thread, as executor().
  Executor local_executor();
  // A new strand on the worker that runs `ex`; as executor() when `ex` is not on a worker of this
  // runtime.
  Executor executor_beside(const Executor& ex);
  // A new strand for a new resident, given the executors of those already living: on the calling
  // worker when no worker runs fewer of them, otherwise on one of those that run fewest (in turn).
  Executor resident_executor(std::span<const Executor> residents);
  // A new strand on the worker kept for the host's input (the last one), which from the first call
  // on takes one resident at most, unless it is the only worker.
  Executor input_executor();
  // Pool for blocking work (host name look-ups, the desktop opener, file I/O).
  asio::thread_pool& blocking_pool() { return blocking_; }
  unsigned threads() const { return static_cast<unsigned>(workers_.size()); }
  // Set once shutdown has begun: long blocking jobs poll it and give up, so joining the pool does
  // not wait for them.
  const std::atomic<bool>& stopping() const { return stopping_; }

  // Stops the workers and joins them. Idempotent.
  void shutdown();

 private:
  class Context;
  // The index of the worker that runs `ex`, or -1.
  int worker_of(const Executor& ex) const;
  std::atomic<bool> stopping_{false};
  std::atomic<unsigned> next_{0};
  std::atomic<bool> input_kept_{false};
  std::vector<std::unique_ptr<Context>> contexts_;
  std::vector<asio::executor_work_guard<asio::io_context::executor_type>> guards_;
  asio::thread_pool blocking_;
  std::vector<std::thread> workers_;
};

}  // namespace vellora::runtime
