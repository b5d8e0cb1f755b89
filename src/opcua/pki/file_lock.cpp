/*
 * Serialises work on a certificate store, and writes and reads its files. StoreLock::acquire takes
 * one process-wide mutex and then an exclusive flock on the given lock file, so threads and other
 * processes both wait. Both are held until the StoreLock is destroyed. The mutex is shared by
 * every lock file and is not recursive, so a thread holding a StoreLock must not acquire another.
 * write_file_atomically replaces a file through a synced temporary and a rename, and read_file
 * reads with a size cap.
 */
#include "opcua/pki/file_lock.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fstream>

namespace vellora::opcua::pki {

namespace {

std::mutex& store_mutex() {
  // A function-local static is initialised on first use, before any acquire can lock it.
  static std::mutex m;
  return m;
}

std::string errno_text() { return std::strerror(errno); }

}  // namespace

Result<std::unique_ptr<StoreLock>> StoreLock::acquire(const std::filesystem::path& lock_file) {
  std::unique_lock<std::mutex> guard(store_mutex());
  // The lock file is created on first use; only its flock matters, never its content.
  int fd = ::open(lock_file.c_str(), O_RDWR | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0)
    return make_error(fmt::format("cannot open {}: {}", lock_file.string(), errno_text()));
  int rc;
  // flock is retried when a signal interrupts the wait.
  do rc = ::flock(fd, LOCK_EX);
  while (rc != 0 && errno == EINTR);
  if (rc != 0) {
    std::string text = fmt::format("cannot lock {}: {}", lock_file.string(), errno_text());
    ::close(fd);
    return make_error(std::move(text));
  }
  // guard_ is destroyed after the destructor body, so the flock is released and the fd closed
  // before the mutex is unlocked.
  return std::unique_ptr<StoreLock>(new StoreLock(std::move(guard), fd));
}

StoreLock::~StoreLock() {
  ::flock(fd_, LOCK_UN);
  ::close(fd_);
}

Result<void> write_file_atomically(const std::filesystem::path& path, const void* data,
                                   std::size_t size, unsigned mode) {
  static std::atomic<unsigned> counter{0};
  const std::filesystem::path tmp =
      path.parent_path() /
      fmt::format(".{}.{}.{}.tmp", path.filename().string(), ::getpid(), counter.fetch_add(1));
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (fd < 0) return make_error(fmt::format("cannot create {}: {}", tmp.string(), errno_text()));
  ::fchmod(fd, mode);  // exactly `mode`, whatever the umask
  const auto* p = static_cast<const char*>(data);
  std::size_t left = size;
  while (left > 0) {
    ssize_t n = ::write(fd, p, left);
    if (n < 0 && errno == EINTR) continue;
    // A write of zero bytes counts as a failure, so the loop cannot spin without progress.
    if (n <= 0) {
      std::string text = fmt::format("cannot write {}: {}", tmp.string(), errno_text());
      ::close(fd);
      ::unlink(tmp.c_str());
      return make_error(std::move(text));
    }
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  // Data is synced before the rename, so the new name never points to unwritten content.
  const bool synced = ::fsync(fd) == 0;
  if (::close(fd) != 0 || !synced) {
    std::string text = fmt::format("cannot write {}: {}", tmp.string(), errno_text());
    ::unlink(tmp.c_str());
    return make_error(std::move(text));
  }
  // The temporary sits in the same folder as path, so rename replaces the file in one step.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    std::string text =
        fmt::format("cannot rename {} to {}: {}", tmp.string(), path.string(), errno_text());
    ::unlink(tmp.c_str());
    return make_error(std::move(text));
  }
  return {};
}

Result<std::string> read_file(const std::filesystem::path& path, std::size_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return make_error(fmt::format("cannot read {}", path.string()));
  std::string data;
  char buf[8192];
  // A short last read sets failbit but still reports gcount, so the tail is appended. A file of
  // exactly limit bytes is accepted, and at most limit plus one chunk is held before the refusal.
  while (in.read(buf, sizeof buf) || in.gcount() > 0) {
    data.append(buf, static_cast<std::size_t>(in.gcount()));
    if (data.size() > limit) return make_error(fmt::format("{} is too large", path.string()));
  }
  return data;
}

}  // namespace vellora::opcua::pki
