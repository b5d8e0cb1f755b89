/*
 * Gathers each command area's registration function and calls them all from register_all, so that
 * one call installs every area's handlers into the given dispatcher; the areas are registered one
 * after another in a fixed order.
 */
#include "commands/register.h"

#include "commands/browse/register.h"
#include "commands/connection/list_connections.h"
#include "commands/connection/register.h"
#include "commands/connection/settings_get.h"
#include "commands/decode/decode.h"
#include "commands/discovery/register.h"
#include "commands/monitor/list_monitors.h"
#include "commands/monitor/saved_nodes.h"
#include "commands/update/register.h"
#include "commands/write/write.h"

namespace vellora::commands {

// Each call gets the same dispatcher by reference, so everything registered ends up in that one
// dispatcher; nothing here checks for a name that two areas both register.
void register_all(app::Dispatcher& d) {
  // Each area adds its registration call here.
  register_discovery_commands(d);
  register_connection_commands(d);
  register_list_connections(d);
  register_get_connection_settings(d);
  register_list_monitors(d);
  register_browse_commands(d);
  register_write_commands(d);
  register_decode_commands(d);
  register_monitor_commands(d);
  register_update_commands(d);
}

}  // namespace vellora::commands
