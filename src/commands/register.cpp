#include "commands/register.h"

namespace vellora::commands {

void register_all(app::Dispatcher& d) {
  (void)d;
  // Each area adds its registration call here.
}

}  // namespace vellora::commands
