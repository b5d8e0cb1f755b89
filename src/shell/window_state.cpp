/*
 * Reads and writes the window-state file, a JSON object that maps each window label to a record of
 * ten members. Parsing keeps only complete, well-typed records and quietly skips the rest.
 * Serializing writes all ten members with a two-space indent. read_window_states parses a file's
 * whole contents and treats a missing file as no records. write_window_states creates private
 * directories, writes a temporary file beside the target and renames it over the target, so a
 * reader sees either the old file or the new one whole.
 */
#include "shell/window_state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "json/reader.h"
#include "runtime/private_dirs.h"

namespace vellora::shell {

namespace {

using Json = nlohmann::ordered_json;

// Integers must fit in 32 bits, so 3000000000 fails and drops the whole record. Booleans must be
// JSON booleans, so 1 does not count as true. out is assigned only after the checks pass.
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
  // A parse error or a root that is not an object gives an empty map. No partial result is
  // returned from malformed text.
  if (read.error || !root.is_object()) return states;
  for (auto& [label, j] : root.items()) {
    if (!j.is_object()) continue;
    WindowRecord r;
    // The first member that fails stops the chain. The record starts fresh for each label, so no
    // half-filled record is kept.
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
  // Invalid UTF-8, for example in a label, is replaced with U+FFFD instead of throwing during the
  // dump.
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
  if (auto made = make_private_dirs(fs::path(path).parent_path()); !made)
    return Error{"cannot create the directory of " + path + ": " + made.error()};
  const std::string tmp = path + ".tmp";
  ::unlink(tmp.c_str());  // one left by an interrupted save
  // O_EXCL and O_NOFOLLOW make the open fail rather than write through an existing file or symlink
  // at the temporary path.
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return Error{"cannot write " + tmp + ": " + std::strerror(errno)};
  (void)::fchmod(fd, 0600);  // the umask may have taken the owner's own bits
  const std::string text = serialize_window_states(states);
  std::size_t done = 0;
  while (done < text.size()) {
    const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
    // An interrupted write is retried. An error or a zero-byte write leaves done short, and the
    // check after the loop catches that.
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<std::size_t>(n);
  }
  // A failed close also counts as a failed write, and the partial temporary file is removed.
  if (::close(fd) != 0 || done < text.size()) {
    ::unlink(tmp.c_str());
    return Error{"cannot write " + tmp};
  }
  // rename replaces the target in one step, which is why the temporary file is placed in the same
  // directory.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    ::unlink(tmp.c_str());
    return Error{"cannot replace " + path};
  }
  return {};
}

}  // namespace vellora::shell
