/*
 * Provides header-only helpers for the crypto tests: hex and text to bytes, whole-file writes and
 * reads, and run_openssl. run_openssl starts the openssl tool directly through posix_spawnp,
 * captures its standard output through a pipe, and returns that output together with the exit
 * status.
 */
#pragma once
// Helpers for the cryptography tests: hex and the openssl command line
// as an independent second implementation.
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "opcua/crypto/bytes.h"
#include "temp_dir.h"

namespace vellora::opcua::crypto::test {

inline Bytes hex(std::string_view s) {
  Bytes out;
  // OR-ing with 0x20 lowercases letters, so both 'A'–'F' and 'a'–'f' map to 10–15.
  auto nib = [](char c) { return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10; };
  // The loop stops when fewer than two characters remain, so an odd trailing digit is dropped; for
  // example, "abc" gives the single byte 0xab.
  for (std::size_t i = 0; i + 1 < s.size(); i += 2)
    out.push_back(static_cast<std::uint8_t>(nib(s[i]) * 16 + nib(s[i + 1])));
  return out;
}

inline Bytes bytes_of(std::string_view s) { return Bytes(s.begin(), s.end()); }

inline void write_bytes(const std::filesystem::path& p, ByteView data) {
  // The temporary stream is closed at the end of the statement, so the file is complete before
  // openssl reads it.
  std::ofstream(p, std::ios::binary)
      .write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
}

inline Bytes read_bytes(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  return Bytes(std::istreambuf_iterator<char>(in), {});
}

using vellora::test::TempDir;

struct CliResult {
  // The status stays at -1 if the pipe or spawn fails, or if the child does not exit normally.
  int status = -1;
  std::string out;
};

// Runs `openssl` with these arguments (no shell), standard output captured, standard error
// discarded.
inline CliResult run_openssl(const std::vector<std::string>& args) {
  int fds[2];
  CliResult r;
  if (::pipe(fds) != 0) return r;
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // In the child, standard output becomes the pipe's write end, the read end is closed, and
  // standard error is opened on /dev/null.
  posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
  posix_spawn_file_actions_addclose(&fa, fds[0]);
  posix_spawn_file_actions_addopen(&fa, 2, "/dev/null", O_WRONLY, 0);
  std::vector<char*> argv;
  std::string prog = "openssl";
  argv.push_back(prog.data());
  // The arguments are copied because argv needs non-const char* pointers into strings that outlive
  // the spawn.
  std::vector<std::string> copy = args;
  for (auto& a : copy) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  int rc = posix_spawnp(&pid, "openssl", &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(fds[1]);
  if (rc == 0) {
    char buf[4096];
    ssize_t n;
    // Output is read until end-of-file before waitpid, so a child with large output cannot block
    // forever on a full pipe.
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0)
      r.out.append(buf, static_cast<std::size_t>(n));
    int status = 0;
    ::waitpid(pid, &status, 0);
    r.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  }
  ::close(fds[0]);
  return r;
}

}  // namespace vellora::opcua::crypto::test
