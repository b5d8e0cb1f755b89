#pragma once
// One running vellora-driver with a private HOME and XDG tree, driven line by line: send a command,
// wait (bounded) for its answer, collect events. A new session can reopen the same tree to see what
// was stored.
#include <chrono>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "temp_dir.h"

namespace vellora::test {

using Json = nlohmann::ordered_json;

class DataTree {
 public:
  DataTree();
  DataTree(const DataTree&) = delete;
  const std::filesystem::path& root() const { return root_; }
  // The program's database file inside the tree.
  std::filesystem::path database() const;

 private:
  TempDir tmp_;
  std::filesystem::path root_;
};

class DriverSession {
 public:
  // `extra_env`: further "NAME=value" entries of the driver's environment.
  explicit DriverSession(const DataTree& tree, const std::vector<std::string>& extra_env = {});
  ~DriverSession();
  DriverSession(const DriverSession&) = delete;

  // Sends a command and answers its id without waiting.
  int send(const std::string& cmd, const Json& args = Json::object());
  // The answer line of `id`: {"id":..,"ok":..} or {"id":..,"err":..}; {"timeout":true} when none
  // came.
  Json wait(int id, std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Whether the answer of `id` has been read already: it came before an answer waited for since.
  bool answered(int id) const;
  Json call(const std::string& cmd, const Json& args = Json::object(),
            std::chrono::milliseconds limit = std::chrono::seconds(60)) {
    return wait(send(cmd, args), limit);
  }
  // The value of a successful answer; the error text of a failed one prefixed "ERR: ".
  Json ok(const std::string& cmd, const Json& args = Json::object());
  std::string err(const std::string& cmd, const Json& args = Json::object());
  // `connect` to `url` without security and without a user, answered as ok() answers.
  Json connect_unsecured(const std::string& name, const std::string& url);
  int pid() const { return pid_; }
  // Events received so far.
  const std::vector<Json>& events() const { return events_; }
  // Reads until `done(events())` holds or `limit` has passed; answers whether it held.
  bool wait_events(const std::function<bool(const std::vector<Json>&)>& done,
                   std::chrono::milliseconds limit);
  // Forgets the events received so far.
  void clear_events() { events_.clear(); }
  // Ends input and waits (bounded) for the driver to exit; answers its wait status (-1 when it did
  // not exit in time).
  int finish(std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Sends `signal`, input left open, and returns at once.
  void signal(int signal);
  // Sends `signal`, input left open, and waits (bounded) for the driver to exit; answers as finish.
  int terminate(int signal, std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Ends input, sends `signal` `after` later (an offset that places the signal somewhere on the
  // driver's way out, not a wait for anything) and waits (bounded) for the driver to exit; answers
  // as finish.
  int end_input_then_signal(int signal, std::chrono::microseconds after,
                            std::chrono::milliseconds limit = std::chrono::seconds(60));
  // Reads the output no more: its pipe is shrunk to one page; answers whether the pipe filled
  // within `limit` (the driver is then held in its write).
  bool stall_output(std::chrono::milliseconds limit);
  // Sends `signal` and waits (bounded) for the driver to exit, its output left unread; answers its
  // wait status (-1 when it did not exit in time).
  int terminate_unread(int signal, std::chrono::milliseconds limit);

 private:
  int wait_exit(std::chrono::milliseconds limit);
  bool read_line(std::chrono::steady_clock::time_point deadline);

  int pid_ = -1;
  int in_ = -1;
  int out_ = -1;
  int next_id_ = 1;
  std::string buffer_;
  std::vector<Json> answers_;
  std::vector<Json> events_;
};

// The port of the node-opcua peer started by the ctest fixture (0 when it is not running).
int peer_port();
std::string peer_url();

}  // namespace vellora::test

namespace vellora::test {

// Runs one statement on a database file (no driver may have it open for writing at the time) and
// answers its rows as texts (NULL as "<null>"); a failure answers one row {"ERR: " + message}.
std::vector<std::vector<std::string>> sql(const std::filesystem::path& db,
                                          const std::string& statement);

// Lets a driver create the tree's database with its schema, then runs `statements` on it: the rows
// of a test's start. Answers the first failure's text, empty when there was none.
std::string seed_database(const DataTree& tree, const std::string& statements);

}  // namespace vellora::test
