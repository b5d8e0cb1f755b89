#pragma once
// The user's directories, resolved the way the desktop does: the XDG variable when it is set, else
// the conventional folder below the home directory.
#include <string>

#include "runtime/result.h"

namespace vellora::shell {

// $XDG_CONFIG_HOME, else $HOME/.config (the password database's home when HOME is unset), joined
// with the application identifier. Fails when no home directory can be found.
Result<std::string> app_config_dir(const std::string& identifier);

// $XDG_DATA_HOME, else $HOME/.local/share, joined with the application identifier.
Result<std::string> app_data_dir(const std::string& identifier);

}  // namespace vellora::shell
