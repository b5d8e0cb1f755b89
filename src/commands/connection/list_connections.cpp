#include "commands/connection/list_connections.h"

#include "app/live_lookup.h"

namespace vellora::commands {

asio::awaitable<Result<app::Json>> list_connections(std::shared_ptr<app::AppState> state) {
  app::Json out = app::Json::array();
  // Entry by entry, so one that update_connection holds reserved is shown with the outcome of its
  // connection attempt, not half-edited.
  for (const auto& id : state->connections.collect_keys(
           [](const std::string&, const app::ConnectionEntry&) { return true; })) {
    auto hold = co_await app::hold_entry(*state, id);
    auto info = state->connections.read(
        id, [](const app::ConnectionEntry& e) { return app::ConnectionInfo::from(e); });
    if (info) out.push_back(app::to_json(*info));
  }
  co_return out;
}

void register_list_connections(app::Dispatcher& d) {
  d.add_handler("list_connections",
                [](app::CommandContext& c) { return list_connections(c.state); });
}

}  // namespace vellora::commands
