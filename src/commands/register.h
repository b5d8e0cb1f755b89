#pragma once
#include "app/dispatcher.h"

namespace vellora::commands {

// Installs every built command handler and record reader into the dispatcher.
void register_all(app::Dispatcher& d);

}  // namespace vellora::commands
