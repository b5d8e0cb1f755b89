#include "commands/connection/list_connections.h"

namespace vellora::commands {

asio::awaitable<Result<app::Json>> list_connections(std::shared_ptr<app::AppState> state) {
  app::Json out = app::Json::array();
  for (const auto& info :
       state->connections.collect([](const std::string&, const app::ConnectionEntry& e) {
         return std::optional(app::ConnectionInfo::from(e));
       }))
    out.push_back(app::to_json(info));
  co_return out;
}

void register_list_connections(app::Dispatcher& d) {
  d.add_handler("list_connections",
                [](app::CommandContext& c) { return list_connections(c.state); });
}

}  // namespace vellora::commands
