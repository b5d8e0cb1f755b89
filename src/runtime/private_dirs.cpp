/*
 * Creates private folder chains and checks who owns a path. make_private_dirs walks up from the
 * target with stat until it reaches a folder that exists. It then creates the missing folders from
 * the top down, each with mode 0700. check_own compares the owner of the path, and of a link's
 * target, with the effective user, and builds its error text through foreign and user_name.
 */
#include "runtime/private_dirs.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

namespace vellora {

namespace fs = std::filesystem;

namespace {

std::string user_name(uid_t uid) {
  // If the lookup fails or finds no entry or an empty name, the numeric uid is used instead.
  std::vector<char> buf(16384);
  passwd pw{};
  passwd* found = nullptr;
  if (::getpwuid_r(uid, &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_name &&
      *found->pw_name)
    return found->pw_name;
  return std::to_string(uid);
}

Error foreign(const fs::path& path, uid_t owner) {
  return Error{path.string() + " is owned by user " + user_name(owner) +
               ", not by the current user"};
}

}  // namespace

Result<void> make_private_dirs(const fs::path& dir) {
  std::vector<fs::path> missing;
  struct stat st {};
  for (fs::path at = dir; !at.empty(); at = at.parent_path()) {
    if (::stat(at.c_str(), &st) == 0) break;
    missing.push_back(at);
    // The root is its own parent, so this stops the walk there.
    if (at == at.parent_path()) break;
  }
  // Walking in reverse creates parents before their children.
  for (auto it = missing.rbegin(); it != missing.rend(); ++it) {
    if (::mkdir(it->c_str(), 0700) != 0) {
      if (errno == EEXIST) continue;  // made meanwhile by someone else: left as it is
      return Error{"cannot create " + it->string() + ": " + std::strerror(errno)};
    }
    // The umask may have taken the owner's own bits.
    (void)::chmod(it->c_str(), 0700);
  }
  return {};
}

Result<void> check_own(const fs::path& path) {
  struct stat st {};
  // A path that lstat cannot read counts as missing, and that passes.
  if (::lstat(path.c_str(), &st) != 0) return {};
  if (st.st_uid != ::geteuid()) return foreign(path, st.st_uid);
  // A link's target is checked as well; a dangling link passes.
  if (S_ISLNK(st.st_mode) && ::stat(path.c_str(), &st) == 0 && st.st_uid != ::geteuid())
    return foreign(path, st.st_uid);
  return {};
}

}  // namespace vellora
