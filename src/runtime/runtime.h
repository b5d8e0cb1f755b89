#pragma once
// The multi-threaded asynchronous runtime: one io_context run by worker threads, and tasks spawned
// on it as C++20 coroutines.
#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/io_context.hpp>
#include <asio/thread_pool.hpp>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

namespace vellora::runtime {

template <class T = void>
using Task = asio::awaitable<T>;
using Executor = asio::any_io_executor;

class Runtime {
 public:
  // threads == 0 means one worker per processor.
  explicit Runtime(unsigned threads = 0);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  asio::io_context& io() { return io_; }
  Executor executor() { return io_.get_executor(); }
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
