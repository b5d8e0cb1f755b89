#include "app/opener.h"

#include <fmt/format.h>

#include <cerrno>
#include <vector>
#include <cstring>
#include <spawn.h>
#include <sys/wait.h>

extern char** environ;

namespace vellora::app {

Result<void> open_with_desktop(const std::string& url) {
  // The same order desktop openers are commonly tried in.
  static const char* const kOpeners[][3] = {
      {"xdg-open", nullptr, nullptr}, {"gio", "open", nullptr}, {"gnome-open", nullptr, nullptr},
      {"kde-open", nullptr, nullptr}, {"wslview", nullptr, nullptr}};
  std::string last = "no opener program found";
  for (const auto& opener : kOpeners) {
    std::vector<char*> argv;
    for (const char* a : opener)
      if (a) argv.push_back(const_cast<char*>(a));
    argv.push_back(const_cast<char*>(url.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    int rc = posix_spawnp(&pid, argv[0], nullptr, nullptr, argv.data(), environ);
    if (rc != 0) {
      if (rc != ENOENT) last = fmt::format("{}: {}", argv[0], std::strerror(rc));
      continue;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    last = WIFEXITED(status) ? fmt::format("{} exited with status {}", argv[0], WEXITSTATUS(status))
                             : fmt::format("{} was stopped by a signal", argv[0]);
  }
  return Error{last};
}

}  // namespace vellora::app
