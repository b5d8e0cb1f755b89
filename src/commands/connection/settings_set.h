#pragma once
// `set_connection_settings`: stores the bounded record and carries a change of the monitor mode
// over to every connected connection.
#include <asio/awaitable.hpp>
#include <memory>

#include "app/dispatcher.h"
#include "app/settings.h"
#include "app/state.h"
#include "runtime/result.h"

namespace vellora::commands {

asio::awaitable<Result<app::Json>> set_connection_settings(std::shared_ptr<app::AppState> state,
                                                           app::Dispatcher& dispatcher,
                                                           app::ConnectionSettings received);

}  // namespace vellora::commands
