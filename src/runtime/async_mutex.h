#pragma once
// A mutex for coroutines: waiting for it suspends the task instead of blocking a worker thread.
// Ownership passes directly to the next waiter on unlock, so waiters are served in order.
#include "runtime/wait_list.h"

#include <asio/awaitable.hpp>
#include <asio/this_coro.hpp>
#include <system_error>

namespace vellora::runtime {

class AsyncMutex;

class AsyncLock {
 public:
  AsyncLock() = default;
  explicit AsyncLock(AsyncMutex* m) : m_(m) {}
  AsyncLock(AsyncLock&& o) noexcept : m_(std::exchange(o.m_, nullptr)) {}
  AsyncLock& operator=(AsyncLock&& o) noexcept;
  AsyncLock(const AsyncLock&) = delete;
  ~AsyncLock();
  bool owns_lock() const { return m_ != nullptr; }
  void unlock();

 private:
  AsyncMutex* m_ = nullptr;
};

class AsyncMutex {
 public:
  // Completes holding the mutex; throws operation_aborted when the waiting task is aborted.
  asio::awaitable<AsyncLock> lock() {
    co_await list_.wait([this] {
      if (locked_) return false;
      locked_ = true;
      return true;
    });
    co_return AsyncLock(this);
  }

  bool try_lock() {
    return list_.locked([this] {
      if (locked_) return false;
      locked_ = true;
      return true;
    });
  }

  void unlock() {
    list_.locked([this] {
      // Hand the lock straight to the next waiter; otherwise release it.
      if (!list_.wake_one_locked()) locked_ = false;
    });
  }

  bool is_locked() {
    return list_.locked([this] { return locked_; });
  }

 private:
  detail::WaitList list_;
  bool locked_ = false;
};

inline AsyncLock& AsyncLock::operator=(AsyncLock&& o) noexcept {
  if (this != &o) {
    unlock();
    m_ = std::exchange(o.m_, nullptr);
  }
  return *this;
}
inline AsyncLock::~AsyncLock() { unlock(); }
inline void AsyncLock::unlock() {
  if (m_) std::exchange(m_, nullptr)->unlock();
}

}  // namespace vellora::runtime
