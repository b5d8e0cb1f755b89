#pragma once
#include <asio/awaitable.hpp>
#include <memory>

#include "app/dispatcher.h"
#include "app/state.h"
#include "runtime/result.h"

namespace vellora::commands {

// Every monitor group / saved node of every connection, in the map's walk order; the page filters.
asio::awaitable<Result<app::Json>> list_monitors(std::shared_ptr<app::AppState> state);
asio::awaitable<Result<app::Json>> list_saved_nodes(std::shared_ptr<app::AppState> state);

void register_list_monitors(app::Dispatcher& d);

}  // namespace vellora::commands
