/*
 * Opens a URL with the first opener program that can be started. Each candidate is spawned through
 * a PATH lookup with the URL appended, and its exit is awaited. The first program that starts
 * decides the outcome. Only a program that cannot be spawned moves on to the next.
 */
#include "app/opener.h"

#include <fmt/format.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cerrno>
#include <csignal>
#include <cstring>

extern char** environ;

namespace vellora::app {

// A spawn failing with ENOENT keeps the earlier message, so when every program is missing the
// result is "no opener program found". Any other spawn error replaces it.
Result<void> open_with_first_opener(std::span<const OpenerCommand> openers,
                                    const std::string& url) {
  std::string last = "no opener program found";
  for (const auto& opener : openers) {
    if (opener.empty()) continue;
    std::vector<char*> argv;
    for (const auto& a : opener) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(const_cast<char*>(url.c_str()));
    argv.push_back(nullptr);
    pid_t pid = 0;
    // The driver blocks SIGTERM and SIGINT in its threads; the opener must not inherit that.
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none;
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK);
    // No file actions are given, so the child inherits the driver's descriptors.
    const int rc = posix_spawnp(&pid, argv[0], nullptr, &attr, argv.data(), environ);
    posix_spawnattr_destroy(&attr);
    if (rc != 0) {
      if (rc != ENOENT) last = fmt::format("{}: {}", opener[0], std::strerror(rc));
      continue;
    }
    int status = 0;
    while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return {};
    // Any status that is not a normal exit is reported as stopped by a signal.
    return Error{WIFEXITED(status)
                     ? fmt::format("{} exited with status {}", opener[0], WEXITSTATUS(status))
                     : fmt::format("{} was stopped by a signal", opener[0])};
  }
  return Error{last};
}

Result<void> open_with_desktop(const std::string& url) {
  static const OpenerCommand kOpeners[] = {
      {"xdg-open"}, {"gio", "open"}, {"gnome-open"}, {"kde-open"}, {"wslview"}};
  return open_with_first_opener(kOpeners, url);
}

}  // namespace vellora::app
