/*
 * Launches the node peer script as a child in its own process group, with its output going to a
 * log in a per-instance temporary directory. start() learns the listening port by polling that log
 * for a "PORT " line, and passes the saved port back as --port on later runs so a restart reuses
 * it. stop() kills the whole group and reaps the child, and the destructor also deletes the
 * directory. pid_ is positive only while a child is running.
 */
#include "peer_process.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <thread>

namespace vellora::test {

PeerProcess::PeerProcess(std::vector<std::string> options) : options_(std::move(options)) {
  std::string tmpl = (std::filesystem::temp_directory_path() / "vellora-peer-XXXXXX").string();
  // If mkdtemp fails, dir_ stays empty and start() refuses to run.
  if (::mkdtemp(tmpl.data())) dir_ = tmpl;
  log_ = dir_ / "peer.log";
}

PeerProcess::~PeerProcess() {
  stop();
  std::error_code ec;
  if (!dir_.empty()) std::filesystem::remove_all(dir_, ec);
}

std::string PeerProcess::url() const { return "opc.tcp://127.0.0.1:" + std::to_string(port_); }

bool PeerProcess::start(std::chrono::seconds bound) {
  if (running()) return true;
  if (dir_.empty()) return false;
  std::vector<std::string> args = {"node", "--security-revert=CVE-2023-46809",
                                   VELLORA_PEER_SERVER_JS, "--pki", (dir_ / "pki").string()};
  // Port 0 means no port has been learned yet, so the script chooses one.
  if (port_ != 0) args.insert(args.end(), {"--port", std::to_string(port_)});
  args.insert(args.end(), options_.begin(), options_.end());
  std::vector<char*> argv;
  // argv points into args, which must outlive the spawn call.
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);

  // Its own process group, so stop() reaches whatever node starts.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawn_file_actions_t files;
  posix_spawn_file_actions_init(&files);
  posix_spawn_file_actions_addopen(&files, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&files, 1, log_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
  // stderr is duplicated from stdout, so both go to the same truncated log.
  posix_spawn_file_actions_adddup2(&files, 1, 2);
  pid_t pid = -1;
  const int failed = posix_spawnp(&pid, argv[0], &files, &attr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&files);
  posix_spawnattr_destroy(&attr);
  if (failed) return false;
  pid_ = pid;
  const auto until = std::chrono::steady_clock::now() + bound;
  while (std::chrono::steady_clock::now() < until) {
    std::ifstream log(log_);
    for (std::string line; std::getline(log, line);) {
      // For example, "PORT 48213" gives substr(5) = "48213".
      if (line.rfind("PORT ", 0) == 0) {
        port_ = static_cast<std::uint16_t>(std::stoi(line.substr(5)));
        return true;
      }
    }
    // A child that exits before printing its port is reaped here, so start() fails at once instead
    // of after bound.
    if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
      pid_ = -1;
      return false;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  stop();
  return false;
}

void PeerProcess::stop() {
  if (pid_ <= 0) return;
  // A negative pid signals the whole group that was set up at spawn.
  kill(-pid_, SIGKILL);
  waitpid(pid_, nullptr, 0);
  pid_ = -1;
}

}  // namespace vellora::test
