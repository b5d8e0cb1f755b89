#pragma once
// Which of the shell's own commands the page of a window may call. The program's own commands are
// outside this scheme and always admitted; a shell command outside the grant is refused.
#include <span>
#include <string>
#include <string_view>

namespace vellora::shell {

// Every shell command name starts with this prefix ("shell:window.minimize"); names without it are
// the program's commands.
inline constexpr std::string_view kShellCommandPrefix = "shell:";

struct Capability {
  std::string_view window;                    // label of the window the grant applies to
  std::span<const std::string_view> granted;  // full command names

  bool allows(std::string_view window_label, std::string_view command) const;
};

// The one capability of this program: the window "main" may call every command of the shell's
// command table (window_commands.h) and nothing else, so a granted name always has a handler. Of
// the clipboard's commands only writing text is there.
const Capability& main_capability();

}  // namespace vellora::shell
