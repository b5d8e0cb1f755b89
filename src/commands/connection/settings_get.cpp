#include "commands/connection/settings_get.h"

namespace vellora::commands {

asio::awaitable<Result<app::Json>> get_connection_settings(std::shared_ptr<app::AppState> state) {
  co_return app::to_json(state->settings.get());
}

}  // namespace vellora::commands
