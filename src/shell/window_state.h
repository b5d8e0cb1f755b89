#pragma once
// The window-state file: one record per window label, kept by the window-state plugin.
#include <map>
#include <string>
#include <string_view>

#include "runtime/result.h"

namespace vellora::shell {

inline constexpr std::string_view kWindowStateFile = ".window-state.json";

struct WindowRecord {
  int width = 0;
  int height = 0;
  int x = 0;
  int y = 0;
  int prev_x = 0;  // position before the window was maximized
  int prev_y = 0;
  bool maximized = false;
  bool visible = true;
  bool decorated = true;
  bool fullscreen = false;

  bool operator==(const WindowRecord&) const = default;
};

using WindowStates = std::map<std::string, WindowRecord, std::less<>>;

// Records that lack a member or hold a member of the wrong type are left out; text that is not a
// JSON object gives no records.
WindowStates parse_window_states(std::string_view text);
std::string serialize_window_states(const WindowStates& states);

// A missing or unreadable file gives no records.
WindowStates read_window_states(const std::string& path);
// Creates the directory and the folders missing above it (0700) when needed and replaces the file
// (0600) in one step.
Result<void> write_window_states(const std::string& path, const WindowStates& states);

}  // namespace vellora::shell
