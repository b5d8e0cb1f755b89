#pragma once
// Serialises work on a certificate-store directory: a process-wide mutex for the threads of this
// process and an advisory lock file for other processes.
#include <filesystem>
#include <mutex>

#include "runtime/result.h"

namespace vellora::opcua::pki {

class StoreLock {
 public:
  static Result<std::unique_ptr<StoreLock>> acquire(const std::filesystem::path& lock_file);
  ~StoreLock();
  StoreLock(const StoreLock&) = delete;
  StoreLock& operator=(const StoreLock&) = delete;

 private:
  StoreLock(std::unique_lock<std::mutex> guard, int fd) : guard_(std::move(guard)), fd_(fd) {}
  std::unique_lock<std::mutex> guard_;
  int fd_;
};

// Writes `data` to a temporary file beside `path` with `mode`, flushes it and renames it over
// `path`, so readers see the old file or the new one, never a part.
Result<void> write_file_atomically(const std::filesystem::path& path, const void* data,
                                   std::size_t size, unsigned mode);

Result<std::string> read_file(const std::filesystem::path& path, std::size_t limit);

}  // namespace vellora::opcua::pki
