#pragma once
#include <asio/awaitable.hpp>
#include <memory>

#include "app/dispatcher.h"
#include "app/state.h"
#include "runtime/result.h"

namespace vellora::commands {

// Every stored connection as a ConnectionInfo, in the map's walk order.
asio::awaitable<Result<app::Json>> list_connections(std::shared_ptr<app::AppState> state);

void register_list_connections(app::Dispatcher& d);

}  // namespace vellora::commands
