#pragma once
#include "runtime/result.h"

#include <string>

namespace vellora::app {

// Opens `url` with the desktop's opener programs, tried in turn until one succeeds. Blocks until the
// opener has exited, so call it off the main loop. The URL is passed as one argument, never through a
// shell.
Result<void> open_with_desktop(const std::string& url);

}  // namespace vellora::app
