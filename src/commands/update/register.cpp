/*
 * Maps the command names "check_for_updates" and "install_update" to their coroutine handlers on
 * the dispatcher.
 */
#include "commands/update/register.h"

#include "commands/update/install.h"
#include "commands/update/release_feed.h"

namespace vellora::commands {

void register_update_commands(app::Dispatcher& d) {
  d.add_handler("check_for_updates", &update::check_for_updates);
  d.add_handler("install_update", &update::install_update);
}

}  // namespace vellora::commands
