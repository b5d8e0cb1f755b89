#pragma once
// The user's own folders: made the way the XDG base-directory rule asks (0700, whatever the umask)
// and, where the program keeps what others must not read or replace, checked for their owner
// before anything is put in them.
#include <filesystem>

#include "runtime/result.h"

namespace vellora {

// Creates `dir` and every missing folder above it with mode 0700 exactly, whatever the umask.
// Folders that exist are left as they are. Fails with "cannot create {path}: {reason}" for the
// first folder it could not make.
Result<void> make_private_dirs(const std::filesystem::path& dir);

// Succeeds when `path` is missing or is this user's (the effective user id's): the path itself
// and, for a symbolic link, what it names. Otherwise "{path} is owned by user {name}, not by the
// current user", the name from the user database or else the number.
Result<void> check_own(const std::filesystem::path& path);

}  // namespace vellora
