/*
 * Binds each connection, group, pin and settings command name to a handler. Each handler reads its
 * arguments from the command context and calls the matching command function. Handlers whose
 * functions return plain results still run as coroutines, so every handler has the same awaitable
 * signature. It also installs the placement that runs a command for an open connection on an
 * executor beside that connection's session.
 */
#include "commands/connection/register.h"

#include "app/live_lookup.h"
#include "app/settings.h"
#include "commands/connection/connections.h"
#include "commands/connection/groups.h"
#include "commands/connection/settings_set.h"
#include "opcua/session.h"

namespace vellora::commands {

using app::CommandContext;
using app::Json;

namespace {

asio::awaitable<Result<Json>> connect_command(CommandContext& ctx) {
  auto& a = ctx.args;
  // Member by member: g++ 12 mishandles brace-initialised aggregates inside coroutines.
  app::ConnectionRecord args;
  args.name = a.text("name");
  args.url = a.text("url");
  args.endpoint_url = a.text("endpointUrl");
  args.security_policy = a.text("securityPolicy");
  args.username = a.text("username");
  args.password = a.text("password");
  co_return co_await connect(ctx.state, ctx.dispatcher, std::move(args));
}

// Unlike connect_command, this also reads connId and securityMode. connect makes the id and takes
// the mode of the endpoint it chooses, while an update carries every stored field but group and
// pin.
asio::awaitable<Result<Json>> update_connection_command(CommandContext& ctx) {
  auto& a = ctx.args;
  app::ConnectionRecord args;
  args.id = a.text("connId");
  args.name = a.text("name");
  args.url = a.text("url");
  args.endpoint_url = a.text("endpointUrl");
  args.security_policy = a.text("securityPolicy");
  args.security_mode = a.text("securityMode");
  args.username = a.text("username");
  args.password = a.text("password");
  co_return co_await update_connection(ctx.state, ctx.dispatcher, std::move(args));
}

// reconnect, disconnect and remove take only connId. Of the three, only reconnect also needs the
// dispatcher, as connect and update do.
asio::awaitable<Result<Json>> reconnect_command(CommandContext& ctx) {
  co_return co_await reconnect(ctx.state, ctx.dispatcher, ctx.args.text("connId"));
}

asio::awaitable<Result<Json>> disconnect_command(CommandContext& ctx) {
  co_return co_await disconnect(ctx.state, ctx.args.text("connId"));
}

asio::awaitable<Result<Json>> remove_connection_command(CommandContext& ctx) {
  co_return co_await remove_connection(ctx.state, ctx.args.text("connId"));
}

// list_groups and create_group are plain calls, so co_return hands back their result without
// suspending.
asio::awaitable<Result<Json>> list_groups_command(CommandContext& ctx) {
  co_return list_groups(*ctx.state);
}

asio::awaitable<Result<Json>> create_group_command(CommandContext& ctx) {
  co_return create_group(*ctx.state, ctx.args.text("name"));
}

// oldName is passed as received, because rename_group trims only the new name.
asio::awaitable<Result<Json>> rename_group_command(CommandContext& ctx) {
  co_return co_await rename_group(*ctx.state, ctx.args.text("oldName"), ctx.args.text("newName"));
}

asio::awaitable<Result<Json>> delete_group_command(CommandContext& ctx) {
  co_return co_await delete_group(*ctx.state, ctx.args.text("name"));
}

asio::awaitable<Result<Json>> set_connection_group_command(CommandContext& ctx) {
  co_return co_await set_connection_group(*ctx.state, ctx.args.text("connId"),
                                          ctx.args.text("group"));
}

// pinned is read as a boolean rather than as text.
asio::awaitable<Result<Json>> set_connection_pinned_command(CommandContext& ctx) {
  co_return co_await set_connection_pinned(*ctx.state, ctx.args.text("connId"),
                                           ctx.args.boolean("pinned"));
}

// The settings are parsed at the pointer /settings of the request document. A parse failure
// returns its error before anything is stored or any connection is switched.
asio::awaitable<Result<Json>> set_connection_settings_command(CommandContext& ctx) {
  auto received =
      app::read_connection_settings(ctx.args.doc(), "/settings", ctx.args.json("settings"));
  if (!received) co_return std::move(received).take_error();
  co_return co_await set_connection_settings(ctx.state, ctx.dispatcher, received.value());
}

}  // namespace

void register_connection_commands(app::Dispatcher& d) {
  d.add_handler("connect", connect_command);
  d.add_handler("reconnect", reconnect_command);
  d.add_handler("disconnect", disconnect_command);
  d.add_handler("update_connection", update_connection_command);
  d.add_handler("remove_connection", remove_connection_command);
  d.add_handler("list_groups", list_groups_command);
  d.add_handler("create_group", create_group_command);
  d.add_handler("rename_group", rename_group_command);
  d.add_handler("delete_group", delete_group_command);
  d.add_handler("set_connection_group", set_connection_group_command);
  d.add_handler("set_connection_pinned", set_connection_pinned_command);
  d.add_handler("set_connection_settings", set_connection_settings_command);
  // A command on an open connection runs on its session's worker: its requests go out and their
  // answers come back there without a hand-off between threads.
  d.set_placement(
      [&rt = d.runtime()](app::AppState& state,
                          const std::string& conn_id) -> std::optional<runtime::Executor> {
        // Placement is chosen per connection id. If there is no live connection, or its session is
        // null, no executor is answered, so nothing is placed beside a session that does not
        // exist.
        auto live = app::live_connection(state, conn_id);
        auto session = live ? live->session() : nullptr;
        if (!session) return std::nullopt;
        // rt is captured by reference to the dispatcher's runtime, so that runtime must outlive
        // the placement function.
        return rt.executor_beside(session->executor());
      });
}

}  // namespace vellora::commands
