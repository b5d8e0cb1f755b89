#include "shell/window_state.h"

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "json/reader.h"

namespace vellora::shell {

namespace {

using Json = nlohmann::ordered_json;

template <class T>
bool read_member(const Json& j, const char* key, T& out) {
  auto it = j.find(key);
  if (it == j.end()) return false;
  if constexpr (std::is_same_v<T, bool>) {
    if (!it->is_boolean()) return false;
  } else {
    if (!it->is_number_integer()) return false;
    const auto v = it->get<long long>();
    if (v < INT32_MIN || v > INT32_MAX) return false;
  }
  out = it->get<T>();
  return true;
}

}  // namespace

WindowStates parse_window_states(std::string_view text) {
  WindowStates states;
  auto read = json::parse(text);
  const Json& root = read.value;
  if (read.error || !root.is_object()) return states;
  for (auto& [label, j] : root.items()) {
    if (!j.is_object()) continue;
    WindowRecord r;
    if (read_member(j, "width", r.width) && read_member(j, "height", r.height) &&
        read_member(j, "x", r.x) && read_member(j, "y", r.y) &&
        read_member(j, "prev_x", r.prev_x) && read_member(j, "prev_y", r.prev_y) &&
        read_member(j, "maximized", r.maximized) && read_member(j, "visible", r.visible) &&
        read_member(j, "decorated", r.decorated) && read_member(j, "fullscreen", r.fullscreen))
      states.emplace(label, r);
  }
  return states;
}

std::string serialize_window_states(const WindowStates& states) {
  Json root = Json::object();
  for (const auto& [label, r] : states) {
    root[label] = Json{{"width", r.width},
                       {"height", r.height},
                       {"x", r.x},
                       {"y", r.y},
                       {"prev_x", r.prev_x},
                       {"prev_y", r.prev_y},
                       {"maximized", r.maximized},
                       {"visible", r.visible},
                       {"decorated", r.decorated},
                       {"fullscreen", r.fullscreen}};
  }
  return root.dump(2, ' ', false, Json::error_handler_t::replace);
}

WindowStates read_window_states(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  return parse_window_states(text);
}

Result<void> write_window_states(const std::string& path, const WindowStates& states) {
  namespace fs = std::filesystem;
  std::error_code ec;
  fs::create_directories(fs::path(path).parent_path(), ec);
  if (ec) return Error{"cannot create the directory of " + path + ": " + ec.message()};
  const std::string tmp = path + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    out << serialize_window_states(states);
    out.flush();
    if (!out) return Error{"cannot write " + tmp};
  }
  fs::rename(tmp, path, ec);
  if (ec) {
    fs::remove(tmp, ec);
    return Error{"cannot replace " + path};
  }
  return {};
}

}  // namespace vellora::shell
