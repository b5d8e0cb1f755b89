#pragma once
#include <asio/awaitable.hpp>
#include <memory>

#include "app/state.h"
#include "runtime/result.h"

namespace vellora::commands {

// The settings the running program uses; the database is not read.
asio::awaitable<Result<app::Json>> get_connection_settings(std::shared_ptr<app::AppState> state);

}  // namespace vellora::commands
