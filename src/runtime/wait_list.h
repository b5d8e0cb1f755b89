#pragma once
// A thread-safe queue of suspended waiters, the building block of AsyncMutex, Semaphore and
// TaskHandle::wait. Waking a waiter posts its completion to the waiter's own executor, so no
// worker thread is ever blocked while waiting. A waiter whose task is aborted leaves the queue and
// completes with operation_aborted.
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/error.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>

#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <system_error>

namespace vellora::runtime::detail {

class WaitList {
 public:
  using Completion = std::function<void(std::error_code)>;

  // Suspends the awaiting coroutine unless `ready()` (called under the list's lock) returns true.
  // Throws operation_aborted when the waiting task is aborted.
  template <class Ready>
  asio::awaitable<void> wait(Ready ready) {
    return asio::async_initiate<decltype(asio::use_awaitable), void(std::error_code)>(
        [this, ready](auto handler) mutable {
          using Handler = decltype(handler);
          auto slot = asio::get_associated_cancellation_slot(handler);
          auto shared = std::make_shared<Handler>(std::move(handler));
          Completion complete = [shared](std::error_code ec) {
            auto ex = asio::get_associated_executor(*shared);
            asio::post(ex, [shared, ec]() mutable { (*shared)(ec); });
          };
          std::unique_lock lk(m_);
          if (ready()) {
            lk.unlock();
            complete({});
            return;
          }
          auto id = next_id_++;
          waiters_.push_back({id, std::move(complete)});
          if (slot.is_connected()) {
            slot.assign([this, id](asio::cancellation_type) { cancel(id); });
          }
        },
        asio::use_awaitable);
  }

  // Runs `f` under the list's lock; f may call wake_one_locked / wake_all_locked.
  template <class F>
  auto locked(F f) {
    std::lock_guard lk(m_);
    return f();
  }

  // Under the lock: true when a waiter was woken.
  bool wake_one_locked() {
    if (waiters_.empty()) return false;
    auto c = std::move(waiters_.front().complete);
    waiters_.pop_front();
    c({});
    return true;
  }
  void wake_all_locked() {
    while (wake_one_locked()) {
    }
  }

 private:
  struct Waiter {
    std::uint64_t id;
    Completion complete;
  };

  void cancel(std::uint64_t id) {
    Completion c;
    {
      std::lock_guard lk(m_);
      for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
        if (it->id == id) {
          c = std::move(it->complete);
          waiters_.erase(it);
          break;
        }
      }
    }
    if (c) c(asio::error::operation_aborted);
  }

  std::mutex m_;
  std::list<Waiter> waiters_;
  std::uint64_t next_id_ = 0;
};

}  // namespace vellora::runtime::detail
