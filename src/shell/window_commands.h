#pragma once
// The shell's own commands ("shell:window.minimize", ...): one table from name to handler. The
// window's capability grants exactly the names of this table, so every granted command is
// answered and no other shell command can be.
#include <nlohmann/json.hpp>
#include <span>
#include <string_view>

#include "runtime/result.h"

namespace vellora::shell {

using Json = nlohmann::ordered_json;
struct WindowHost;

struct WindowCommand {
  std::string_view name;  // with the "shell:" prefix
  // Runs on the main thread with the window the page sent it from and its arguments (an object).
  Result<Json> (*run)(WindowHost& window, const Json& args);
};

// Every shell command, sorted by name.
std::span<const WindowCommand> window_commands();
// The command of that name, or null.
const WindowCommand* find_window_command(std::string_view name);

}  // namespace vellora::shell
