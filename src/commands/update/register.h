#pragma once
#include "app/dispatcher.h"

namespace vellora::commands {

// check_for_updates and install_update.
void register_update_commands(app::Dispatcher& d);

}  // namespace vellora::commands
