#pragma once
#include "app/dispatcher.h"

namespace vellora::commands {

// browse_node, read_node and read_node_values.
void register_browse_commands(app::Dispatcher& d);

}  // namespace vellora::commands
