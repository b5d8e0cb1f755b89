#pragma once
#include "app/dispatcher.h"

namespace vellora::commands {

// Connections, groups, pins, settings and the network scan.
void register_connection_commands(app::Dispatcher& d);

}  // namespace vellora::commands
