/*
 * Builds and tears down a private download folder with descriptor-relative calls. create opens the
 * parent once, clears any old entry of the same name, makes the folder with mkdirat and reopens it
 * with O_NOFOLLOW, then checks owner and mode with fstat on that open handle. Files are then
 * created or opened through the folder's descriptor, and remove deletes the tree through the
 * parent's descriptor, so each step acts on what was first opened rather than on a path looked up
 * again. UniqueFd owns each descriptor and closes it when it is replaced or destroyed.
 */
#include "commands/update/download_folder.h"

#include <dirent.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <vector>

namespace vellora::commands::update {

namespace {

Error system_error(int err) { return Error{std::strerror(err)}; }

// Removes `name` inside the folder `parent` with everything below it, without following links.
void remove_tree_at(int parent, const char* name) {
  // A plain file or link goes with a flagless unlinkat; a folder makes it fail and falls through
  // to the recursive path, and an entry already gone counts as done.
  if (::unlinkat(parent, name, 0) == 0 || errno == ENOENT) return;
  const int fd = ::openat(parent, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return;
  if (DIR* d = ::fdopendir(fd)) {
    // Names are gathered before anything is deleted, so readdir never walks a folder that is
    // changing under it.
    std::vector<std::string> entries;
    while (dirent* e = ::readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
        entries.emplace_back(e->d_name);
    }
    // Children are removed through this folder's own descriptor, so no level is reached by a path
    // again; the emptied folder itself goes last with AT_REMOVEDIR.
    for (const auto& entry : entries) remove_tree_at(::dirfd(d), entry.c_str());
    ::closedir(d);
  } else {
    ::close(fd);
  }
  ::unlinkat(parent, name, AT_REMOVEDIR);
}

}  // namespace

// Self-assignment is skipped because reset would otherwise close the very descriptor this object
// is about to take back.
UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    reset();
    fd_ = o.release();
  }
  return *this;
}

void UniqueFd::reset() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

std::filesystem::path temporary_directory() {
  const char* dir = std::getenv("TMPDIR");
  return dir && *dir ? std::filesystem::path(dir) : std::filesystem::path("/tmp");
}

Result<DownloadFolder> DownloadFolder::create(const std::filesystem::path& parent,
                                              const std::string& name) {
  DownloadFolder f;
  f.name_ = name;
  f.path_ = parent / name;
  std::error_code ec;
  std::filesystem::create_directories(parent, ec);
  if (ec) return Error{ec.message()};
  // The parent handle is kept so that remove still works after the folder itself fails its checks.
  f.parent_ = UniqueFd(::open(parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (f.parent_.get() < 0) return system_error(errno);
  remove_tree_at(f.parent_.get(), name.c_str());
  // If something reappeared at the name after the removal, mkdirat fails with EEXIST instead of
  // reusing it.
  if (::mkdirat(f.parent_.get(), name.c_str(), 0700) != 0) return system_error(errno);
  // From here on a failure takes away what was made.
  const auto undo = [&f](Error e) {
    f.remove();
    return e;
  };
  f.dir_ = UniqueFd(
      ::openat(f.parent_.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (f.dir_.get() < 0) return undo(system_error(errno));
  struct stat st {};
  if (::fstat(f.dir_.get(), &st) != 0) return undo(system_error(errno));
  // The mask 077 rejects any group or other permission bit, so a mode of 0750 fails while 0700
  // passes.
  if (!S_ISDIR(st.st_mode) || st.st_uid != ::geteuid() || (st.st_mode & 077) != 0)
    return undo(Error{fmt::format("{} is not a private folder of this user", f.path_.string())});
  // The file-creation mask may have taken the owner's own bits.
  if (::fchmod(f.dir_.get(), 0700) != 0) return undo(system_error(errno));
  return f;
}

Result<UniqueFd> DownloadFolder::create_file(const std::string& name) const {
  UniqueFd fd(::openat(dir_.get(), name.c_str(),
                       O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (fd.get() < 0) return system_error(errno);
  return fd;
}

Result<UniqueFd> DownloadFolder::open_file(const std::string& name) const {
  // O_NOFOLLOW refuses a final link, and fstat on the opened descriptor then turns away anything
  // but a regular file, such as a folder.
  UniqueFd fd(::openat(dir_.get(), name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
  if (fd.get() < 0) return system_error(errno);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) return system_error(errno);
  if (!S_ISREG(st.st_mode)) return Error{fmt::format("{} is not a regular file", name)};
  return fd;
}

void DownloadFolder::remove() const {
  if (parent_.get() >= 0) remove_tree_at(parent_.get(), name_.c_str());
}

}  // namespace vellora::commands::update
