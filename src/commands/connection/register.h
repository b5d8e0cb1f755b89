#pragma once
#include "app/dispatcher.h"

namespace vellora::commands {

// Connections, groups, pins and settings.
void register_connection_commands(app::Dispatcher& d);

}  // namespace vellora::commands
