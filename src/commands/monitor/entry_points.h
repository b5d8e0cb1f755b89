#pragma once
// How the connection commands hand a connection over to monitoring. The connection commands call
// these; monitoring provides what they do. They may be called while the connection's command lock
// (app/live_connection.h) is held, so they must never take it; waiting for the entry's reservation
// (lookup_session) is fine.
#include <asio/awaitable.hpp>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "app/dispatcher.h"

namespace vellora::app {
struct AppState;
}

namespace vellora::commands {

// Brings one connection's monitoring into the current mode, taking it out of the other one (a
// poll task, or a subscription the connection no longer keeps); reports nothing.
asio::awaitable<void> restore_monitoring(std::shared_ptr<app::AppState> state,
                                         app::Dispatcher& dispatcher, std::string conn_id);

// Starts the connection's poll task unless one runs.
asio::awaitable<void> start_polling(std::shared_ptr<app::AppState> state,
                                    app::Dispatcher& dispatcher, std::string conn_id);

// Stops the connection's poll task, if any.
asio::awaitable<void> stop_poll_task(std::shared_ptr<app::AppState> state, std::string conn_id);

// Ends the sleep of every running poll task, so that a changed interval takes effect at once.
void wake_poll_tasks(const app::AppState& state);
// Ends the sleep of the connection's poll task, if one runs, so that a node just started is read
// at once.
void wake_poll_task(const app::AppState& state, const std::string& conn_id);

// Called with the entry point's name and the connection id at the start of every call above, from
// the calling task; lets tests see in which order connections are handed over. Empty: none.
using EntryPointObserver = std::function<void(std::string_view entry_point, const std::string&)>;
void observe_entry_points(EntryPointObserver observer);

}  // namespace vellora::commands
