#include "commands/monitor/entry_points.h"

#include <mutex>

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

}  // namespace

void observe_entry_points(EntryPointObserver o) {
  std::lock_guard lk(observer_mutex);
  observer = std::move(o);
}

asio::awaitable<void> restore_monitoring(std::shared_ptr<app::AppState>, app::Dispatcher&,
                                         std::string conn_id) {
  observe("restore_monitoring", conn_id);
  co_return;
}

asio::awaitable<void> start_polling(std::shared_ptr<app::AppState>, app::Dispatcher&,
                                    std::string conn_id) {
  observe("start_polling", conn_id);
  co_return;
}

asio::awaitable<void> stop_poll_task(std::shared_ptr<app::AppState>, std::string conn_id) {
  observe("stop_poll_task", conn_id);
  co_return;
}

}  // namespace vellora::commands
