#include "commands/discovery/register.h"

#include "commands/discovery/discovery.h"
#include "commands/discovery/scan.h"

namespace vellora::commands {

using app::CommandContext;
using app::Json;

namespace {

asio::awaitable<Result<Json>> scan_network_command(CommandContext& ctx) {
  const LocalAddressSource local = default_route_ipv4;
  auto hosts = co_await scan_network(ctx.args.u16("port"), local);
  if (!hosts) co_return std::move(hosts).take_error();
  co_return Json(std::move(hosts).value());
}

asio::awaitable<Result<Json>> find_servers_command(CommandContext& ctx) {
  co_return co_await find_servers(*ctx.state, ctx.args.text("url"));
}

asio::awaitable<Result<Json>> get_endpoints_command(CommandContext& ctx) {
  co_return co_await get_endpoints(*ctx.state, ctx.args.text("url"));
}

}  // namespace

void register_discovery_commands(app::Dispatcher& d) {
  d.add_handler("scan_network", scan_network_command);
  d.add_handler("find_servers", find_servers_command);
  d.add_handler("get_endpoints", get_endpoints_command);
}

}  // namespace vellora::commands
