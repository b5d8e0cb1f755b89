/*
 * A grant holds only on an exact label match and a linear search of the names. main_capability
 * builds its name list once from the command table, and the returned span refers to that static
 * vector.
 */
#include "shell/capability.h"

#include <algorithm>
#include <vector>

#include "shell/window_commands.h"

namespace vellora::shell {

bool Capability::allows(std::string_view window_label, std::string_view command) const {
  return window_label == window &&
         std::find(granted.begin(), granted.end(), command) != granted.end();
}

const Capability& main_capability() {
  static const std::vector<std::string_view> names = [] {
    std::vector<std::string_view> all;
    for (const WindowCommand& c : window_commands()) all.push_back(c.name);
    return all;
  }();
  static const Capability main{"main", names};
  return main;
}

}  // namespace vellora::shell
