/*
 * Counts permits for coroutines on top of a WaitList. acquire takes a permit if one is free,
 * otherwise it parks until release hands it one. A release goes to the oldest waiter first and
 * increments the count only when nobody waits. Permit is a move-only holder that gives back its
 * permit exactly once.
 */
#pragma once
// A counting semaphore for coroutines (e.g. the network scan's 64 concurrent probes).
#include "runtime/wait_list.h"

#include <asio/awaitable.hpp>
#include <cstddef>
#include <utility>

namespace vellora::runtime {

class Semaphore;

class Permit {
 public:
  Permit() = default;
  explicit Permit(Semaphore* s) : s_(s) {}
  Permit(Permit&& o) noexcept : s_(std::exchange(o.s_, nullptr)) {}
  Permit& operator=(Permit&& o) noexcept;
  Permit(const Permit&) = delete;
  ~Permit();
  void release();

 private:
  Semaphore* s_ = nullptr;
};

class Semaphore {
 public:
  explicit Semaphore(std::size_t permits) : available_(permits) {}

  asio::awaitable<Permit> acquire() {
    // The check and the decrement both run under the list's lock, so two acquirers cannot both
    // take the last permit.
    co_await list_.wait([this] {
      if (available_ == 0) return false;
      --available_;
      return true;
    });
    co_return Permit(this);
  }

  void release() {
    list_.locked([this] {
      // A released permit goes straight to the next waiter.
      if (!list_.wake_one_locked()) ++available_;
    });
  }

  std::size_t available() {
    return list_.locked([this] { return available_; });
  }

 private:
  detail::WaitList list_;
  std::size_t available_;
};

inline Permit& Permit::operator=(Permit&& o) noexcept {
  if (this != &o) {
    // Gives back the permit this Permit holds before it takes over the other's.
    release();
    s_ = std::exchange(o.s_, nullptr);
  }
  return *this;
}
inline Permit::~Permit() { release(); }
inline void Permit::release() {
  // s_ is cleared before the release, so a later release or the destructor gives back nothing.
  if (s_) std::exchange(s_, nullptr)->release();
}

}  // namespace vellora::runtime
