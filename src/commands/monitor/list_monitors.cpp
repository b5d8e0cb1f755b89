#include "commands/monitor/list_monitors.h"

namespace vellora::commands {

namespace {

// Copies every record under its shard's read lock, then writes the JSON with no lock held.
template <class Map>
app::Json list_all(const Map& map) {
  app::Json out = app::Json::array();
  for (const auto& r :
       map.collect([](const std::string&, const auto& v) { return std::optional(v); }))
    out.push_back(app::to_json(r));
  return out;
}

}  // namespace

asio::awaitable<Result<app::Json>> list_monitors(std::shared_ptr<app::AppState> state) {
  co_return list_all(state->monitors);
}

asio::awaitable<Result<app::Json>> list_saved_nodes(std::shared_ptr<app::AppState> state) {
  co_return list_all(state->saved_nodes);
}

void register_list_monitors(app::Dispatcher& d) {
  d.add_handler("list_monitors", [](app::CommandContext& c) { return list_monitors(c.state); });
  d.add_handler("list_saved_nodes",
                [](app::CommandContext& c) { return list_saved_nodes(c.state); });
}

}  // namespace vellora::commands
