#include "commands/connection/register.h"

#include "commands/discovery/scan.h"

namespace vellora::commands {

using app::CommandContext;
using app::Json;

namespace {

asio::awaitable<Result<Json>> scan_network_command(CommandContext& ctx) {
  auto hosts = co_await scan_network(ctx.args.u16("port"), default_route_ipv4);
  if (!hosts) co_return std::move(hosts).take_error();
  co_return Json(std::move(hosts).value());
}

}  // namespace

void register_connection_commands(app::Dispatcher& d) {
  d.add_handler("scan_network", scan_network_command);
}

}  // namespace vellora::commands
