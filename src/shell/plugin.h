#pragma once
// Plugins extend the shell: they are initialised in registration order when the application is
// built, see each window as it is created and see the windows once more when the application
// exits. The page reaches none of them by a command: the shell's commands are one table
// (window_commands.h).
#include <gtk/gtk.h>

#include <nlohmann/json.hpp>
#include <span>
#include <string>
#include <string_view>

#include "runtime/result.h"
#include "shell/config.h"

namespace vellora::shell {

using Json = nlohmann::ordered_json;

struct ShellWindow {
  std::string label;
  GtkWindow* gtk = nullptr;
};

class Plugin {
 public:
  virtual ~Plugin() = default;
  virtual std::string_view name() const = 0;
  virtual Result<void> init(const AppConfig&) { return {}; }
  // Before the window is first shown; a plugin may change the settings the shell still applies
  // (whether the window is shown).
  virtual void window_created(const ShellWindow&, WindowConfig& /*settings*/) {}
  // While the windows are still shown.
  virtual void exiting(std::span<const ShellWindow>) {}
};

}  // namespace vellora::shell
