/*
 * Resolves per-user folders the XDG way: the variable when it is set and not empty, else a folder
 * below the home directory. The home comes from HOME or, failing that, from the password entry of
 * the real user id. The identifier is appended in either case.
 */
#include "shell/paths.h"

#include <pwd.h>
#include <unistd.h>

#include <cstdlib>

namespace vellora::shell {

namespace {

Result<std::string> home_dir() {
  // An empty HOME counts as unset.
  if (const char* home = std::getenv("HOME"); home && *home) return std::string(home);
  if (const passwd* pw = getpwuid(getuid()); pw && pw->pw_dir && *pw->pw_dir)
    return std::string(pw->pw_dir);
  return Error{"no home directory found"};
}

Result<std::string> user_dir(const char* variable, const char* below_home,
                             const std::string& identifier) {
  if (const char* dir = std::getenv(variable); dir && *dir)
    return std::string(dir) + "/" + identifier;
  auto home = VL_TRY(home_dir());
  return home + "/" + below_home + "/" + identifier;
}

}  // namespace

Result<std::string> app_config_dir(const std::string& identifier) {
  return user_dir("XDG_CONFIG_HOME", ".config", identifier);
}

Result<std::string> app_data_dir(const std::string& identifier) {
  return user_dir("XDG_DATA_HOME", ".local/share", identifier);
}

}  // namespace vellora::shell
