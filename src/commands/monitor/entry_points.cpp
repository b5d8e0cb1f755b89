#include "commands/monitor/entry_points.h"

namespace vellora::commands {

asio::awaitable<void> restore_monitoring(std::shared_ptr<app::AppState>, app::Dispatcher&,
                                         std::string) {
  co_return;
}

asio::awaitable<void> start_polling(std::shared_ptr<app::AppState>, app::Dispatcher&, std::string) {
  co_return;
}

asio::awaitable<void> stop_poll_task(std::shared_ptr<app::AppState>, std::string) { co_return; }

}  // namespace vellora::commands
