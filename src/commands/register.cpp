#include "commands/register.h"

#include "commands/connection/register.h"

namespace vellora::commands {

void register_all(app::Dispatcher& d) {
  // Each area adds its registration call here.
  register_connection_commands(d);
}

}  // namespace vellora::commands
