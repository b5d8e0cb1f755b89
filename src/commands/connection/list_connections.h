#pragma once
#include <asio/awaitable.hpp>
#include <memory>

#include "app/state.h"
#include "runtime/result.h"

namespace vellora::commands {

// Every stored connection as a ConnectionInfo, in the map's walk order.
asio::awaitable<Result<app::Json>> list_connections(std::shared_ptr<app::AppState> state);

}  // namespace vellora::commands
