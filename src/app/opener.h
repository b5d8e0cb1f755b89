#pragma once
#include <span>
#include <string>
#include <vector>

#include "runtime/result.h"

namespace vellora::app {

// An opener program and the arguments that come before the URL.
using OpenerCommand = std::vector<std::string>;

// Opens `url` with the first of `openers` that can be started, and only that one: an opener that
// started and then failed has usually shown something already, so another would open a second
// window. Blocks until the opener has exited, so call it off the main loop. The URL is passed as
// one argument, never through a shell. Fails with "no opener program found" when none can be
// started, else with the started opener's failure.
Result<void> open_with_first_opener(std::span<const OpenerCommand> openers, const std::string& url);

// open_with_first_opener with the desktop's openers, in the order they are commonly tried.
Result<void> open_with_desktop(const std::string& url);

}  // namespace vellora::app
