/*
 * Closes every open session when the program ends, within a time bound. close_all_sessions gathers
 * the sessions held by connection entries and spawns one close_on_server task per session. It
 * waits for all of them under with_timeout and, past the bound, aborts both the sessions and the
 * tasks. close_sessions_before_exit runs it on the runtime from an outside thread and blocks on a
 * promise.
 */
#include "commands/connection/close_at_exit.h"

#include <asio/co_spawn.hpp>
#include <asio/this_coro.hpp>
#include <future>
#include <vector>

#include "app/state.h"
#include "commands/connection/session_ops.h"
#include "opcua/session.h"
#include "runtime/task.h"

namespace vellora::commands {

namespace {

asio::awaitable<void> wait_all(std::vector<runtime::TaskHandle> tasks) {
  // The tasks already run concurrently, so waiting on them in turn takes only as long as the
  // slowest one.
  for (const auto& t : tasks) co_await t.wait();
}

}  // namespace

asio::awaitable<void> close_all_sessions(std::shared_ptr<app::AppState> state,
                                         runtime::Clock::duration bound) {
  std::vector<std::shared_ptr<opcua::Session>> open;
  state->connections.for_each([&](const std::string&, const app::ConnectionEntry& e) {
    if (auto session = e.live->session()) open.push_back(std::move(session));
  });
  if (open.empty()) co_return;
  auto executor = co_await asio::this_coro::executor;
  std::vector<runtime::TaskHandle> closing;
  for (const auto& session : open)
    closing.push_back(runtime::spawn(executor, close_on_server(session)));
  if (co_await runtime::with_timeout(wait_all(closing), bound)) co_return;
  // Those still closing end their loops without waiting for the server any longer.
  for (const auto& session : open) session->abort();
  for (const auto& task : closing) task.abort();
}

void close_sessions_before_exit(runtime::Runtime& rt, std::shared_ptr<app::AppState> state,
                                runtime::Clock::duration bound) {
  if (!state) return;
  // The completion handler sets the promise whether the coroutine returned or threw, so the wait
  // below ends either way.
  auto done = std::make_shared<std::promise<void>>();
  auto finished = done->get_future();
  asio::co_spawn(rt.executor(), close_all_sessions(std::move(state), bound),
                 [done](std::exception_ptr) { done->set_value(); });
  // A runtime too busy to run the closing at all must not hold the exit either.
  (void)finished.wait_for(bound + std::chrono::seconds(1));
}

}  // namespace vellora::commands
