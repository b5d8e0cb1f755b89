#pragma once
// A second node-opcua peer in a state directory of its own (so with a server certificate of its
// own), started by the peer script with further server.js options, which returns once it
// listens; stopped and removed with the object. Needs VELLORA_PEER_SCRIPT.
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

namespace vellora::opcua::testing {

class SecondPeer {
 public:
  explicit SecondPeer(std::vector<std::string> options = {}) {
    std::string tmpl =
        (std::filesystem::temp_directory_path() / "vellora-second-peer-XXXXXX").string();
    dir_ = ::mkdtemp(tmpl.data());
    script("start", std::move(options));
    std::ifstream f(dir_ / "peer.port");
    f >> port_;
  }
  ~SecondPeer() {
    script("stop", {});
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  SecondPeer(const SecondPeer&) = delete;
  SecondPeer& operator=(const SecondPeer&) = delete;

  std::uint16_t port() const { return static_cast<std::uint16_t>(port_); }
  // A directory for the test's files beside the peer's, removed with it.
  const std::filesystem::path& directory() const { return dir_; }

 private:
  void script(const char* verb, std::vector<std::string> options) {
    std::vector<std::string> args = {"python3", VELLORA_PEER_SCRIPT, verb, dir_.string()};
    args.insert(args.end(), options.begin(), options.end());
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid;
    if (posix_spawnp(&pid, "python3", nullptr, nullptr, argv.data(), environ) == 0)
      ::waitpid(pid, nullptr, 0);
  }
  std::filesystem::path dir_;
  int port_ = 0;
};

}  // namespace vellora::opcua::testing
