#pragma once
// Blocking work (a system call that may take long, a library without an asynchronous interface)
// runs on the runtime's blocking pool; the awaiting task resumes on its own executor with the
// result, so no worker thread of the runtime waits for it.
#include <asio/associated_executor.hpp>
#include <asio/async_result.hpp>
#include <asio/executor_work_guard.hpp>
#include <asio/post.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <type_traits>
#include <utility>

namespace vellora::runtime {

// `f` must not throw; its result must be movable.
template <class F, class R = std::invoke_result_t<F&>>
asio::awaitable<R> run_blocking(asio::thread_pool& pool, F f) {
  return asio::async_initiate<decltype(asio::use_awaitable), void(R)>(
      [&pool](auto handler, F f) {
        auto work = asio::make_work_guard(asio::get_associated_executor(handler));
        asio::post(pool, [handler = std::move(handler), work = std::move(work),
                          f = std::move(f)]() mutable {
          R result = f();
          auto ex = work.get_executor();
          asio::post(ex,
                     [handler = std::move(handler), result = std::move(result),
                      work = std::move(work)]() mutable { std::move(handler)(std::move(result)); });
        });
      },
      asio::use_awaitable, std::move(f));
}

}  // namespace vellora::runtime
