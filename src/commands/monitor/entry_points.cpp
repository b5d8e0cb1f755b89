#include "commands/monitor/entry_points.h"

#include <mutex>

#include "app/live_lookup.h"
#include "app/state.h"
#include "commands/monitor/polling.h"
#include "commands/monitor/saved_nodes.h"
#include "commands/monitor/subscription_monitoring.h"
#include "opcua/session.h"
#include "opcua/subscription.h"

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

asio::awaitable<void> start_poll_task(std::shared_ptr<app::AppState> state,
                                      app::Dispatcher& dispatcher, std::string conn_id) {
  auto live = app::live_connection(*state, conn_id);
  if (!live) co_return;
  // Beside the session: its Reads go out and come back on one thread.
  const auto session = live->session();
  auto& rt = dispatcher.runtime();
  auto executor = session ? rt.executor_beside(session->executor()) : rt.executor();
  auto sink = data_change_sink(dispatcher.host());
  std::weak_ptr<app::AppState> weak = state;
  co_await live->start_polling([&](std::shared_ptr<app::PollSignal> signal) {
    return runtime::spawn(executor, poll_task(weak, sink, conn_id, std::move(signal)));
  });
}

// Takes the connection out of the mode it is not in: its poll task in subscription mode, and every
// subscription of its session but its own (none in polling mode). A connection that was away while
// the mode changed was passed over by the switch and comes back with the old mode's poll task or
// subscription still running; a subscription whose deletion failed in a switch is still held by
// the session. Deletion failures are dropped: what stays is tried again at the next restore.
asio::awaitable<void> leave_other_mode(app::AppState& state, const std::string& conn_id,
                                       app::MonitorMode mode) {
  auto live = app::live_connection(state, conn_id);
  if (!live) co_return;
  if (mode == app::MonitorMode::subscription) co_await live->stop_polling();
  // Under the subscription lock, so that one being made meanwhile is known as the connection's.
  auto held = co_await live->hold_subscription();
  if (mode == app::MonitorMode::polling) (void)live->forget_subscription();
  const auto own = live->subscription();
  if (!own.subscriptions) co_return;
  std::vector<std::uint32_t> others;
  for (auto id : own.subscriptions->ids())
    if (id != own.id) others.push_back(id);
  // Deleting a subscription deletes its monitored items with it.
  if (!others.empty()) (void)co_await own.subscriptions->delete_subscriptions(std::move(others));
}

}  // namespace

void observe_entry_points(EntryPointObserver o) {
  std::lock_guard lk(observer_mutex);
  observer = std::move(o);
}

asio::awaitable<void> restore_monitoring(std::shared_ptr<app::AppState> state,
                                         app::Dispatcher& dispatcher, std::string conn_id) {
  observe("restore_monitoring", conn_id);
  const auto mode = state->settings.get().monitor_mode;
  co_await leave_other_mode(*state, conn_id, mode);
  if (mode == app::MonitorMode::polling) {
    co_await start_poll_task(state, dispatcher, conn_id);
    co_return;
  }
  auto node_ids = monitored_node_ids(*state, conn_id);
  if (node_ids.empty()) co_return;  // no subscription for a connection that watches nothing
  // Every failure is dropped: the flags stay, and the next restore tries again. A node the server
  // refuses to monitor is told by an event with the server's status.
  (void)co_await monitor_nodes(*state, conn_id, std::move(node_ids),
                               data_change_sink(dispatcher.host()), true);
}

asio::awaitable<void> start_polling(std::shared_ptr<app::AppState> state,
                                    app::Dispatcher& dispatcher, std::string conn_id) {
  observe("start_polling", conn_id);
  co_await start_poll_task(std::move(state), dispatcher, std::move(conn_id));
}

asio::awaitable<void> stop_poll_task(std::shared_ptr<app::AppState> state, std::string conn_id) {
  observe("stop_poll_task", conn_id);
  if (auto live = app::live_connection(*state, conn_id)) co_await live->stop_polling();
}

void wake_poll_tasks(const app::AppState& state) {
  std::vector<std::shared_ptr<app::LiveConnection>> all;
  state.connections.for_each(
      [&](const std::string&, const app::ConnectionEntry& e) { all.push_back(e.live); });
  for (const auto& live : all) live->wake_polling();
}

void wake_poll_task(const app::AppState& state, const std::string& conn_id) {
  if (auto live = app::live_connection(state, conn_id)) live->wake_polling();
}

}  // namespace vellora::commands
