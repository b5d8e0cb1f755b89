#include "commands/monitor/entry_points.h"

#include <atomic>
#include <mutex>
#include <unordered_map>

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

// The stop flag of each connection's running poll task, changed under the connection's polling
// lock. The flag keeps a task that is past its last wait from sending once it has been stopped.
std::mutex stop_flags_mutex;
std::unordered_map<std::string, std::shared_ptr<std::atomic<bool>>> stop_flags;

void set_stop_flag(const std::string& conn_id, std::shared_ptr<std::atomic<bool>> flag) {
  std::lock_guard lk(stop_flags_mutex);
  if (flag)
    stop_flags[conn_id] = std::move(flag);
  else
    stop_flags.erase(conn_id);
}

std::shared_ptr<std::atomic<bool>> take_stop_flag(const std::string& conn_id) {
  std::lock_guard lk(stop_flags_mutex);
  auto it = stop_flags.find(conn_id);
  if (it == stop_flags.end()) return nullptr;
  auto flag = std::move(it->second);
  stop_flags.erase(it);
  return flag;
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
  auto stopped = std::make_shared<std::atomic<bool>>(false);
  auto task = runtime::spawn(dispatcher.runtime().executor(),
                             poll_task(state, dispatcher.host().emit, conn_id, stopped));
  // When the entry is gone the task ends in its first cycle, finding no session.
  if (state->connections.update(conn_id, [&](app::ConnectionEntry& e) { e.poll_task = task; }))
    set_stop_flag(conn_id, std::move(stopped));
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
  if (auto flag = take_stop_flag(conn_id)) flag->store(true);
  if (task) task->abort();
}

}  // namespace vellora::commands
