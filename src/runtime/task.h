#pragma once
// Spawning long-lived coroutine tasks. The handle can abort the task (it ends at its next wait),
// tell whether it has finished, and be awaited. Dropping the handle does not stop the task.
#include <asio/bind_cancellation_slot.hpp>
#include <asio/cancellation_signal.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/dispatch.hpp>
#include <asio/strand.hpp>
#include <atomic>
#include <exception>
#include <memory>

#include "runtime/runtime.h"
#include "runtime/wait_list.h"

namespace vellora::runtime {

class TaskHandle {
 public:
  TaskHandle() = default;

  bool valid() const { return state_ != nullptr; }
  // Requests termination; the task ends at its next wait. Safe from any thread, idempotent.
  void abort() const;
  bool is_finished() const { return !state_ || state_->finished.load(); }
  // Completes when the task has ended (at once when it already has).
  asio::awaitable<void> wait() const;

 private:
  struct State {
    Executor strand;
    asio::cancellation_signal signal;
    std::atomic<bool> finished{false};
    detail::WaitList done;
    explicit State(Executor ex) : strand(strand_of(ex)) {}
  };
  template <class T>
  friend TaskHandle spawn(Executor ex, asio::awaitable<T> task);
  std::shared_ptr<State> state_;
};

// Starts `task` on a strand: `ex` when it is one, otherwise a new one over it (see runtime.h).
// Exceptions that escape the task end it quietly.
template <class T>
TaskHandle spawn(Executor ex, asio::awaitable<T> task) {
  TaskHandle h;
  h.state_ = std::make_shared<TaskHandle::State>(ex);
  auto st = h.state_;
  auto slot = st->signal.slot();
  asio::co_spawn(st->strand, std::move(task),
                 asio::bind_cancellation_slot(slot, [st](std::exception_ptr, auto&&...) {
                   st->done.locked([&] {
                     st->finished.store(true);
                     st->done.wake_all_locked();
                   });
                 }));
  return h;
}

inline void TaskHandle::abort() const {
  if (!state_) return;
  auto st = state_;
  asio::post(st->strand, [st] {
    if (!st->finished.load()) st->signal.emit(asio::cancellation_type::terminal);
  });
}

inline asio::awaitable<void> TaskHandle::wait() const {
  if (!state_) co_return;
  auto st = state_;
  co_await st->done.wait([&] { return st->finished.load(); });
}

}  // namespace vellora::runtime
