#pragma once
#include "app/dispatcher.h"

namespace vellora::commands {

// find_servers, get_endpoints and scan_network.
void register_discovery_commands(app::Dispatcher& d);

}  // namespace vellora::commands
