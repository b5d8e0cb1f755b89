#pragma once
// A thread-safe queue of suspended waiters, the building block of AsyncMutex, Semaphore and
// TaskHandle::wait. Waking a waiter posts its completion to the waiter's own executor, so no
// worker thread is ever blocked while waiting; a waiter that need not wait goes on at once. A
// waiter whose task is aborted leaves the queue and completes with operation_aborted.
//
// A parked waiter is kept alive only by its completion here, out of sight of the execution
// context: when the context shuts down it would never be resumed nor destroyed, and a coroutine
// frame holding a shared_ptr to the owner of the queue would leak together with that owner. So
// every parked waiter is also listed with its context's ParkedWaiters service, whose shutdown
// destroys the completion without running it, as the context does with its own pending handlers.
#include <asio/associated_cancellation_slot.hpp>
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/dispatch.hpp>
#include <asio/error.hpp>
#include <asio/execution/context.hpp>
#include <asio/execution_context.hpp>
#include <asio/post.hpp>
#include <asio/query.hpp>
#include <asio/use_awaitable.hpp>
#include <atomic>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <system_error>
#include <utility>
#include <vector>

namespace vellora::runtime::detail {

class ParkedWaiters;

// Waiters resumed right where they were woken run nested in the caller's stack, and each of them
// may wake the next the same way: past a few levels a waiter is posted instead, which unwinds.
class InlineDepth {
 public:
  static bool available() { return depth_ < kMax; }
  InlineDepth() { ++depth_; }
  ~InlineDepth() { --depth_; }
  InlineDepth(const InlineDepth&) = delete;
  InlineDepth& operator=(const InlineDepth&) = delete;

 private:
  static constexpr int kMax = 8;
  static inline thread_local int depth_ = 0;
};

// One suspended waiter: queued in its WaitList and listed with the ParkedWaiters of the context
// that will resume it.
struct Parked {
  // Resumes the waiter: posted to its executor, or dispatched (`here`) so that it goes on in the
  // caller when that runs on the waiter's own strand.
  using Completion = std::function<void(std::error_code, bool here)>;

  Parked(std::uint64_t i, ParkedWaiters* r, Completion c)
      : id(i), registry(r), complete(std::move(c)) {}

  const std::uint64_t id;
  ParkedWaiters* const registry;
  // Moved out by whoever resumes or drops the waiter; that one has unlisted it under the
  // registry's lock first.
  Completion complete;
  // Set by the context's shutdown, after which the registry may be gone: it is never touched again.
  std::atomic<bool> dropped{false};
  Parked* prev = nullptr;  // the registry's list, under its lock
  Parked* next = nullptr;
};

// Per execution context: the waiters parked for it, dropped when the context shuts down.
class ParkedWaiters final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;

  explicit ParkedWaiters(asio::execution_context& ctx) : service(ctx) {}

  // False once the context has shut down: the waiter is then dropped rather than parked.
  bool add(Parked& p);
  // Unlists `p`; false when the shutdown has dropped it already.
  bool remove(Parked& p);

 private:
  void shutdown() override;

  std::mutex m_;
  Parked* head_ = nullptr;
  bool shut_down_ = false;
};

class WaitList {
 public:
  using Completion = Parked::Completion;

  WaitList() = default;
  WaitList(const WaitList&) = delete;
  WaitList& operator=(const WaitList&) = delete;
  // Waiters still parked are dropped, their coroutines destroyed without resuming.
  ~WaitList() {
    for (auto& p : waiters_) (void)take(p);
  }

  // Suspends the awaiting coroutine unless `ready()` (called under the list's lock) returns true.
  // Throws operation_aborted when the waiting task is aborted.
  template <class Ready>
  asio::awaitable<void> wait(Ready ready) {
    return asio::async_initiate<decltype(asio::use_awaitable), void(std::error_code)>(
        [this, ready](auto handler) mutable {
          using Handler = decltype(handler);
          auto slot = asio::get_associated_cancellation_slot(handler);
          auto ex = asio::get_associated_executor(handler);
          std::unique_lock lk(m_);
          if (ready()) {
            lk.unlock();
            // Ready at once: the waiter goes on where it is, without a hand-off to another worker
            // (unless too many such waits are nested on this thread already).
            auto resume = [handler = std::move(handler)]() mutable {
              std::move(handler)(std::error_code{});
            };
            if (InlineDepth::available()) {
              InlineDepth nested;
              resume();
            } else {
              asio::post(ex, std::move(resume));
            }
            return;
          }
          auto shared = std::make_shared<Handler>(std::move(handler));
          Completion complete = [shared](std::error_code ec, bool here) {
            auto ex = asio::get_associated_executor(*shared);
            auto resume = [shared, ec]() mutable { (*shared)(ec); };
            if (here && InlineDepth::available()) {
              InlineDepth nested;
              asio::dispatch(ex, std::move(resume));
            } else {
              asio::post(ex, std::move(resume));
            }
          };
          auto& registry =
              asio::use_service<ParkedWaiters>(asio::query(ex, asio::execution::context));
          auto& p = waiters_.emplace_back(next_id_++, &registry, std::move(complete));
          if (!registry.add(p)) {
            // The context has shut down: nothing will ever resume this waiter.
            Completion dropped = std::move(p.complete);
            waiters_.pop_back();
            lk.unlock();
            return;
          }
          if (slot.is_connected()) {
            slot.assign([this, id = p.id](asio::cancellation_type) { cancel(id); });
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

  // Under the lock: true when a waiter was woken. Waiters dropped by their context's shutdown
  // are passed over.
  bool wake_one_locked() {
    while (!waiters_.empty()) {
      auto c = take(waiters_.front());
      waiters_.pop_front();
      if (c) {
        c({}, false);
        return true;
      }
    }
    return false;
  }
  void wake_all_locked() {
    while (wake_one_locked()) {
    }
  }

  // Not under the lock: wakes every waiter, and one that waits on the caller's own strand goes on
  // right here, nested in the caller, instead of being handed to another worker. The list may be
  // gone once a waiter has run (the waiter may own it).
  void wake_all_here() {
    std::vector<Completion> ready;
    {
      std::lock_guard lk(m_);
      for (auto& p : waiters_)
        if (auto c = take(p)) ready.push_back(std::move(c));
      waiters_.clear();
    }
    for (auto& c : ready) c({}, true);
  }

 private:
  // The completion of `p`, unlisted from its registry; empty when the context dropped it.
  static Completion take(Parked& p) {
    if (p.dropped.load(std::memory_order_acquire) || !p.registry->remove(p)) return {};
    return std::move(p.complete);
  }

  void cancel(std::uint64_t id) {
    Completion c;
    {
      std::lock_guard lk(m_);
      for (auto it = waiters_.begin(); it != waiters_.end(); ++it) {
        if (it->id == id) {
          c = take(*it);
          waiters_.erase(it);
          break;
        }
      }
    }
    if (c) c(asio::error::operation_aborted, false);
  }

  std::mutex m_;
  std::list<Parked> waiters_;
  std::uint64_t next_id_ = 0;
};

}  // namespace vellora::runtime::detail
