#pragma once
// A mutex that owns the value it guards and remembers when a holder ended abnormally.
//
// If a guard is destroyed while an exception unwinds through its owner (a task that failed with a
// fault rather than an error result), the value may be half-changed; from then on every `lock()`
// answers "poisoned lock: another task failed inside" instead of handing the value out again.
#include <atomic>
#include <exception>
#include <mutex>
#include <utility>

#include "runtime/result.h"

namespace vellora::app {

inline constexpr const char* kPoisonedLockText = "poisoned lock: another task failed inside";

template <class T>
class PoisonMutex {
 public:
  class Guard {
   public:
    Guard(Guard&& o) noexcept
        : owner_(std::exchange(o.owner_, nullptr)),
          lock_(std::move(o.lock_)),
          exceptions_(o.exceptions_) {}
    Guard& operator=(Guard&&) = delete;
    Guard(const Guard&) = delete;
    ~Guard() {
      if (owner_ && std::uncaught_exceptions() > exceptions_) owner_->poisoned_.store(true);
    }

    T& operator*() { return owner_->value_; }
    T* operator->() { return &owner_->value_; }

   private:
    friend class PoisonMutex;
    Guard(PoisonMutex* owner, std::unique_lock<std::mutex> lock)
        : owner_(owner), lock_(std::move(lock)), exceptions_(std::uncaught_exceptions()) {}

    PoisonMutex* owner_;
    std::unique_lock<std::mutex> lock_;
    int exceptions_;
  };

  PoisonMutex() = default;
  explicit PoisonMutex(T value) : value_(std::move(value)) {}
  PoisonMutex(const PoisonMutex&) = delete;
  PoisonMutex& operator=(const PoisonMutex&) = delete;

  // Blocks until the mutex is free. Hold the guard only while the statements run: never across a
  // co_await and never together with another lock of the shared state.
  Result<Guard> lock() {
    std::unique_lock<std::mutex> lk(mutex_);
    if (poisoned_.load()) return Error{kPoisonedLockText};
    return Guard(this, std::move(lk));
  }

  bool is_poisoned() const { return poisoned_.load(); }

 private:
  std::mutex mutex_;
  std::atomic<bool> poisoned_{false};
  T value_{};
};

}  // namespace vellora::app
