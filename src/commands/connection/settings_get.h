#pragma once
#include <asio/awaitable.hpp>
#include <memory>

#include "app/dispatcher.h"
#include "app/state.h"
#include "runtime/result.h"

namespace vellora::commands {

// The settings the running program uses; the database is not read.
asio::awaitable<Result<app::Json>> get_connection_settings(std::shared_ptr<app::AppState> state);

// Installs `get_connection_settings` and the reader of every `settings` argument.
void register_get_connection_settings(app::Dispatcher& d);

}  // namespace vellora::commands
