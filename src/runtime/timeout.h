#pragma once
// Time-outs composed at the call site: `co_await with_timeout(op(), 5s)` yields the operation's
// result, or nothing when the time ran out first (the operation is then cancelled). The race of
// the two runs on a strand (see runtime.h): awaited elsewhere, it moves onto a new one first.
#include <asio/co_spawn.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <optional>
#include <variant>

#include "runtime/runtime.h"

namespace vellora::runtime {

using Clock = std::chrono::steady_clock;

inline asio::awaitable<void> sleep_for(Clock::duration d) {
  asio::steady_timer t(co_await asio::this_coro::executor, d);
  co_await t.async_wait(asio::use_awaitable);
}

template <class T>
asio::awaitable<std::optional<T>> with_timeout(asio::awaitable<T> op, Clock::duration d) {
  using namespace asio::experimental::awaitable_operators;
  if (auto ex = co_await asio::this_coro::executor; !is_strand(ex))
    co_return co_await asio::co_spawn(asio::make_strand(ex), with_timeout(std::move(op), d),
                                      asio::use_awaitable);
  auto r = co_await (std::move(op) || sleep_for(d));
  if (r.index() == 0) co_return std::get<0>(std::move(r));
  co_return std::nullopt;
}

// For operations without a value: true when the operation finished in time.
inline asio::awaitable<bool> with_timeout(asio::awaitable<void> op, Clock::duration d) {
  using namespace asio::experimental::awaitable_operators;
  if (auto ex = co_await asio::this_coro::executor; !is_strand(ex))
    co_return co_await asio::co_spawn(asio::make_strand(ex), with_timeout(std::move(op), d),
                                      asio::use_awaitable);
  auto r = co_await (std::move(op) || sleep_for(d));
  co_return r.index() == 0;
}

}  // namespace vellora::runtime
