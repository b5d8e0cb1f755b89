#pragma once
// Closing every open session when the program ends (the window closed, SIGTERM or SIGINT, the end
// of the driver's input). A session left open stays on its server until its time-out, and a server
// with a few session slots (a PLC) refuses new clients after a few restarts.
#include <asio/awaitable.hpp>
#include <chrono>
#include <memory>

#include "runtime/runtime.h"
#include "runtime/timeout.h"

namespace vellora::app {
struct AppState;
}

namespace vellora::commands {

// How long the exit waits for the servers in all.
inline constexpr std::chrono::seconds kCloseAtExitBound{2};

// Sends CloseSession (deleting the session's subscriptions) and closes the channel of every open
// session, all at once, and abandons those not closed within `bound`: an unreachable or stalled
// server never holds the exit. The entries are left as they are.
asio::awaitable<void> close_all_sessions(std::shared_ptr<app::AppState> state,
                                         runtime::Clock::duration bound);

// The same from a thread outside the runtime (the main thread on its way out); returns when done
// or shortly after `bound`.
void close_sessions_before_exit(runtime::Runtime& rt, std::shared_ptr<app::AppState> state,
                                runtime::Clock::duration bound = kCloseAtExitBound);

}  // namespace vellora::commands
