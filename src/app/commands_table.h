#pragma once
// The program's 34 commands and the keys each reads, in reading order. This table is data: the
// dispatcher reads every argument by it before any handler runs.
#include <span>
#include <string_view>

namespace vellora::app {

enum class ArgType {
  Text,      // a JSON string
  Bool,      // a JSON boolean
  Port,      // a whole number 0..65535
  Texts,     // an array of strings
  Settings,  // a ConnectionSettings record
  Entries,   // an array of WriteEntry records
};

struct ArgSpec {
  std::string_view key;
  ArgType type;
};

enum class RunsOn { Main, Task };

struct CommandSpec {
  std::string_view name;
  std::span<const ArgSpec> args;
  RunsOn runs;
  bool needs_state;
};

std::span<const CommandSpec> command_table();
const CommandSpec* find_command(std::string_view name);

}  // namespace vellora::app
