#pragma once
// The plugins this program registers, in the order start-up registers them.
#include <memory>
#include <span>

#include "shell/plugin.h"

namespace vellora::shell {

// True when one of the arguments, the program's path included, is exactly "--reset".
bool reset_requested(std::span<const char* const> args);

// "window-state-reset": when `reset` is set, deletes the window-state file before the window-state
// plugin reads it. Fails only when the configuration directory cannot be resolved.
std::unique_ptr<Plugin> make_window_state_reset_plugin(bool reset);

// Restores size, position, maximized, decorations and full screen of every window when it is
// created (a window saved as not visible is shown all the same), and saves these and `visible`
// when the application exits.
std::unique_ptr<Plugin> make_window_state_plugin();

// The clipboard plugin; the page may write text to the clipboard (`shell:clipboard.write_text`),
// nothing more.
std::unique_ptr<Plugin> make_clipboard_plugin();

}  // namespace vellora::shell
