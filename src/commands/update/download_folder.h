#pragma once
// The private folder an update is downloaded into. Every step works on open folder handles and
// never follows a symbolic link, so nothing placed in a shared temporary directory can redirect a
// write.
#include <filesystem>
#include <string>

#include "runtime/result.h"

namespace vellora::commands::update {

// An open file descriptor, closed when it goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(o.release()) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  ~UniqueFd() { reset(); }
  int get() const { return fd_; }
  int release() {
    int fd = fd_;
    fd_ = -1;
    return fd;
  }
  void reset();

 private:
  int fd_ = -1;
};

class DownloadFolder {
 public:
  // Removes whatever stands at `parent`/`name` (links are removed, not followed; failures are
  // ignored), creates `parent` with its missing parents and the folder itself with mode 0700, and
  // checks that what it opened is a folder of this user that no one else may enter; a failed check
  // removes the folder again. Errors carry the system's text.
  static Result<DownloadFolder> create(const std::filesystem::path& parent,
                                       const std::string& name);

  // A new file in the folder, created exclusively, for writing, mode 0600.
  Result<UniqueFd> create_file(const std::string& name) const;
  // An existing regular file of the folder, read-only.
  Result<UniqueFd> open_file(const std::string& name) const;
  // Removes the folder with everything in it.
  void remove() const;

  const std::filesystem::path& path() const { return path_; }

 private:
  UniqueFd parent_;
  UniqueFd dir_;
  std::string name_;
  std::filesystem::path path_;
};

// The system's temporary directory: $TMPDIR, or /tmp when it is unset or empty.
std::filesystem::path temporary_directory();

}  // namespace vellora::commands::update
