#include "commands/monitor/entry_points.h"

#include <mutex>
#include <unordered_map>
#include <vector>

#include "app/state.h"
#include "commands/connection/conn_locks.h"
#include "commands/monitor/polling.h"
#include "commands/monitor/saved_nodes.h"
#include "commands/monitor/subscription_monitoring.h"

namespace vellora::commands {

namespace {

std::mutex observer_mutex;
EntryPointObserver observer;

void observe(std::string_view entry_point, const std::string& conn_id) {
  EntryPointObserver copy;
  {
    std::lock_guard lk(observer_mutex);
    copy = observer;
  }
  if (copy) copy(entry_point, conn_id);
}

// The signal of each connection's running poll task, changed under the connection's polling lock.
// Stopping keeps a task that is past its last wait from sending; waking ends its sleep.
std::mutex signals_mutex;
std::unordered_map<std::string, std::shared_ptr<PollSignal>> signals;

void keep_signal(const std::string& conn_id, std::shared_ptr<PollSignal> signal) {
  std::lock_guard lk(signals_mutex);
  signals[conn_id] = std::move(signal);
}

std::shared_ptr<PollSignal> take_signal(const std::string& conn_id) {
  std::lock_guard lk(signals_mutex);
  auto it = signals.find(conn_id);
  if (it == signals.end()) return nullptr;
  auto signal = std::move(it->second);
  signals.erase(it);
  return signal;
}

asio::awaitable<void> start_poll_task(std::shared_ptr<app::AppState> state,
                                      app::Dispatcher& dispatcher, std::string conn_id) {
  auto locks = connection_locks(conn_id);
  auto held = co_await locks->polling.lock();
  const bool running = state->connections
                           .read(conn_id,
                                 [](const app::ConnectionEntry& e) {
                                   return e.poll_task && !e.poll_task->is_finished();
                                 })
                           .value_or(false);
  if (running) co_return;
  auto signal = std::make_shared<PollSignal>();
  auto task = runtime::spawn(dispatcher.runtime().executor(),
                             poll_task(state, dispatcher.host().emit, conn_id, signal));
  // When the entry is gone the task ends in its first cycle, finding no session.
  if (state->connections.update(conn_id, [&](app::ConnectionEntry& e) { e.poll_task = task; }))
    keep_signal(conn_id, std::move(signal));
}

}  // namespace

void observe_entry_points(EntryPointObserver o) {
  std::lock_guard lk(observer_mutex);
  observer = std::move(o);
}

asio::awaitable<void> restore_monitoring(std::shared_ptr<app::AppState> state,
                                         app::Dispatcher& dispatcher, std::string conn_id) {
  observe("restore_monitoring", conn_id);
  if (state->settings.get().monitor_mode == app::MonitorMode::polling) {
    co_await start_poll_task(state, dispatcher, conn_id);
    co_return;
  }
  auto node_ids = monitored_node_ids(*state, conn_id);
  if (node_ids.empty()) co_return;  // no subscription for a connection that watches nothing
  // Every failure is dropped: the flags stay, and the next restore tries again.
  (void)co_await monitor_nodes(*state, conn_id, std::move(node_ids), dispatcher.host().emit);
}

asio::awaitable<void> start_polling(std::shared_ptr<app::AppState> state,
                                    app::Dispatcher& dispatcher, std::string conn_id) {
  observe("start_polling", conn_id);
  co_await start_poll_task(std::move(state), dispatcher, std::move(conn_id));
}

asio::awaitable<void> stop_poll_task(std::shared_ptr<app::AppState> state, std::string conn_id) {
  observe("stop_poll_task", conn_id);
  auto locks = connection_locks(conn_id);
  auto held = co_await locks->polling.lock();
  std::optional<runtime::TaskHandle> task;
  state->connections.update(
      conn_id, [&](app::ConnectionEntry& e) { task = std::exchange(e.poll_task, {}); });
  if (auto signal = take_signal(conn_id)) signal->stop();
  if (task) task->abort();
}

void wake_poll_tasks() {
  std::vector<std::shared_ptr<PollSignal>> running;
  {
    std::lock_guard lk(signals_mutex);
    for (const auto& [id, signal] : signals) running.push_back(signal);
  }
  for (const auto& signal : running) signal->wake();
}

void wake_poll_task(const std::string& conn_id) {
  std::shared_ptr<PollSignal> signal;
  {
    std::lock_guard lk(signals_mutex);
    if (auto it = signals.find(conn_id); it != signals.end()) signal = it->second;
  }
  if (signal) signal->wake();
}

}  // namespace vellora::commands
