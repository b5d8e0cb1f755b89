/*
 * Binds the monitor command names to their handlers: each handler reads its arguments from the
 * command's args by key and passes them, with the shared state, to the group, saved-node and
 * monitoring functions, whose awaitable result is the command's answer.
 */
#include "commands/monitor/saved_nodes.h"
#include "commands/monitor/subscription_monitoring.h"

namespace vellora::commands {

using app::CommandContext;
using app::Json;

namespace {

// An empty monitorId means no group was chosen: save_node then takes the connection's first group,
// or stores a new "default" one.
asio::awaitable<Result<Json>> save_node_command(CommandContext& ctx) {
  auto& a = ctx.args;
  // Member by member: g++ 12 mishandles brace-initialised aggregates inside coroutines.
  SaveNodeArgs args;
  args.conn_id = a.text("connId");
  args.monitor_id = a.text("monitorId");
  args.node_id = a.text("nodeId");
  args.browse_name = a.text("browseName");
  args.display_name = a.text("displayName");
  args.data_type = a.text("dataType");
  co_return co_await save_node(ctx.state, std::move(args));
}

}  // namespace

void register_monitor_commands(app::Dispatcher& d) {
  // create_monitor trims the name and refuses it when it is empty or already used by one of the
  // connection's groups.
  d.add_handler("create_monitor", [](CommandContext& c) {
    return create_monitor(c.state, c.args.text("connId"), c.args.text("name"));
  });
  d.add_handler("delete_monitor",
                [](CommandContext& c) { return delete_monitor(c.state, c.args.text("id")); });
  d.add_handler("save_node", save_node_command);
  d.add_handler("remove_saved_node",
                [](CommandContext& c) { return remove_saved_node(c.state, c.args.text("id")); });
  d.add_handler("start_monitoring", [](CommandContext& c) {
    return start_monitoring(c.state, c.dispatcher, c.args.text("id"));
  });
  d.add_handler("stop_monitoring",
                [](CommandContext& c) { return stop_monitoring(c.state, c.args.text("id")); });
}

}  // namespace vellora::commands
