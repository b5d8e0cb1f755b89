#pragma once
// The multi-threaded asynchronous runtime: one io_context run by worker threads, and tasks spawned
// on it as C++20 coroutines.
//
// Every coroutine runs on a strand. The operators `||` and `&&` (asio's awaitable_operators, and
// with_timeout built on them) start their branches on the awaiting coroutine's executor. On the
// io_context's own executor two workers would run the branches at the same time: one branch can
// finish, and free the group's shared state, while another worker is still starting the next
// branch inside it. On a strand the branches of a group run one after the other. So executor()
// hands out a new strand on each call, spawn() starts each task on a strand of its own, and
// with_timeout moves onto a strand when it is awaited anywhere else. Code that composes with
// `||` or `&&` itself must run on one of these (never on io().get_executor()).
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/strand.hpp>
#include <asio/thread_pool.hpp>
#include <atomic>
#include <memory>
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

  asio::io_context& io() { return io_; }
  // A new strand over the workers on every call (see above).
  Executor executor() { return asio::make_strand(io_); }
  // Pool for blocking work (host name look-ups, the desktop opener, file I/O).
  asio::thread_pool& blocking_pool() { return blocking_; }
  unsigned threads() const { return static_cast<unsigned>(workers_.size()); }
  // Set once shutdown has begun: long blocking jobs poll it and give up, so joining the pool does
  // not wait for them.
  const std::atomic<bool>& stopping() const { return stopping_; }

  // Stops the workers and joins them. Idempotent.
  void shutdown();

 private:
  std::atomic<bool> stopping_{false};
  asio::io_context io_;
  asio::executor_work_guard<asio::io_context::executor_type> guard_;
  asio::thread_pool blocking_;
  std::vector<std::thread> workers_;
};

}  // namespace vellora::runtime
