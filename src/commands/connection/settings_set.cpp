#include "commands/connection/settings_set.h"

#include <fmt/format.h>

#include <array>
#include <string>
#include <utility>

#include "app/live_lookup.h"
#include "app/statements.h"
#include "commands/connection/session_ops.h"
#include "commands/monitor/entry_points.h"

namespace vellora::commands {

namespace {

// Each key in its own statement and lock hold, in declared order; the first failure stops.
Result<void> store(app::DbMutex& db, const app::ConnectionSettings& s) {
  const std::array<std::pair<const char*, std::string>, 6> rows = {{
      {"connect_timeout_secs", std::to_string(s.connect_timeout_secs)},
      {"request_timeout_secs", std::to_string(s.request_timeout_secs)},
      {"session_timeout_secs", std::to_string(s.session_timeout_secs)},
      {"connect_retries", std::to_string(s.connect_retries)},
      {"monitor_mode", app::monitor_mode_text(s.monitor_mode)},
      {"poll_interval_ms", std::to_string(s.poll_interval_ms)},
  }};
  for (const auto& [key, value] : rows) {
    auto guard = VL_TRY(db.lock());
    VL_TRYV(guard->execute(app::sql::kSaveSetting, std::string_view(key), value));
  }
  return {};
}

// The connections that are open, in the map's order; an entry that update_connection holds
// reserved is read once its connection attempt has an outcome.
asio::awaitable<std::vector<std::string>> connected_ids(app::AppState& state) {
  std::vector<std::string> out;
  for (auto& id : state.connections.collect_keys(
           [](const std::string&, const app::ConnectionEntry&) { return true; })) {
    auto hold = co_await app::hold_entry(state, id);
    if (state.connections
            .read(id, [](const app::ConnectionEntry& e) { return e.live->connected(); })
            .value_or(false))
      out.push_back(std::move(id));
  }
  co_return out;
}

// Takes one connection out of its old monitoring (poll task, subscription) and into the new mode,
// with no other command of that connection in between.
asio::awaitable<void> switch_mode(std::shared_ptr<app::AppState> state, app::Dispatcher& dispatcher,
                                  std::string id, app::MonitorMode mode) {
  auto serial = co_await app::hold_commands(*state, id);
  co_await stop_poll_task(state, id);
  // Forgotten first, then deleted on the server: no item is made in it meanwhile.
  if (auto live = app::live_connection(*state, id)) {
    auto had = live->forget_subscription();
    if (had.subscriptions && had.id)
      co_await delete_subscription_on_server(std::move(had.subscriptions), *had.id);
  }
  if (mode == app::MonitorMode::polling)
    co_await start_polling(state, dispatcher, id);
  else
    co_await restore_monitoring(state, dispatcher, id);
}

}  // namespace

asio::awaitable<Result<app::Json>> set_connection_settings(std::shared_ptr<app::AppState> state,
                                                           app::Dispatcher& dispatcher,
                                                           app::ConnectionSettings received) {
  const auto old = state->settings.get();
  const auto old_mode = old.monitor_mode;
  const auto settings = app::bounded(received);
  if (auto stored = store(state->db, settings); !stored) co_return std::move(stored).take_error();
  state->settings.set(settings);
  // A poll task reads the interval when it wakes: without this, a change from five minutes to
  // 300 ms would wait out the five minutes.
  if (settings.poll_interval_ms != old.poll_interval_ms) wake_poll_tasks(*state);

  if (settings.monitor_mode != old_mode) {
    for (auto& id : co_await connected_ids(*state))
      co_await switch_mode(state, dispatcher, std::move(id), settings.monitor_mode);
  }
  co_return app::to_json(settings);
}

}  // namespace vellora::commands
