#pragma once
// A node-opcua peer of the test's own, for what the shared fixture peer must not go through: being
// stopped and started again on the same port, running with other options, or presenting another
// certificate. It listens on 127.0.0.1 only and keeps its certificate store and log in a
// temporary directory of its own, removed with it.
#include <sys/types.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

namespace vellora::test {

class PeerProcess {
 public:
  // `options` are further switches of server.js (e.g. "--reject-unknown-certificates").
  explicit PeerProcess(std::vector<std::string> options = {});
  ~PeerProcess();
  PeerProcess(const PeerProcess&) = delete;
  PeerProcess& operator=(const PeerProcess&) = delete;

  // Starts the peer and waits until it listens: on a free port the first time, on the same port
  // again after stop(). False when it did not come up in time.
  bool start(std::chrono::seconds bound = std::chrono::seconds(90));
  // Ends it at once, as a crash or a power cut would (every connection drops unanswered).
  void stop();
  bool running() const { return pid_ > 0; }
  std::uint16_t port() const { return port_; }
  std::string url() const;

 private:
  std::filesystem::path dir_;
  std::vector<std::string> options_;
  std::filesystem::path log_;
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace vellora::test
