/*
 * Starts the driver executable as a child process with its stdin and stdout on pipes, exchanges
 * one JSON object per line with it, and ends it in several ways. send writes requests with rising
 * ids, and read_line is the only reader of the output pipe: it files each complete line under
 * events (those with an "event" key) or answers, so wait, answered and wait_events all see lines
 * read by any of them. wait_exit reaps the child and takes the lines already buffered, while
 * stall_output and terminate_unread leave the output unread on purpose. sql and seed_database work
 * on the tree's database file directly through SQLite.
 */
#include "driver_session.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sqlite3.h>
#include <sys/ioctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <thread>

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace vellora::test {

// tmp_ is declared before root_, so it is built first and root_ can copy its path.
DataTree::DataTree() : tmp_("vl-conn"), root_(tmp_.path()) {}

fs::path DataTree::database() const {
  return root_ / "data" / "com.tammerloft.vellora" / "vellora.db";
}

DriverSession::DriverSession(const DataTree& tree, const std::vector<std::string>& extra_env) {
  int in_pipe[2], out_pipe[2];
  // O_CLOEXEC keeps every pipe end out of the executed driver except the two that dup2 puts on 0
  // and 1, since dup2 does not carry the flag over.
  if (::pipe2(in_pipe, O_CLOEXEC) != 0 || ::pipe2(out_pipe, O_CLOEXEC) != 0)
    throw std::runtime_error("pipe failed");
  const auto root = tree.root();
  // The environment is built from scratch rather than inherited, so the driver finds its data,
  // config, cache and state only inside the test's tree.
  std::vector<std::string> env = {
      "HOME=" + root.string(),
      "XDG_DATA_HOME=" + (root / "data").string(),
      "XDG_CONFIG_HOME=" + (root / "config").string(),
      "XDG_CACHE_HOME=" + (root / "cache").string(),
      "XDG_STATE_HOME=" + (root / "state").string(),
      "TMPDIR=" + root.string(),
      "PATH=/usr/bin:/bin",
  };
  env.insert(env.end(), extra_env.begin(), extra_env.end());
  // In the child, stdin and stdout become the pipe ends; if execve fails the child leaves with
  // status 127 through _exit, which runs none of the parent's copied destructors or atexit
  // handlers.
  pid_ = ::fork();
  if (pid_ == 0) {
    ::dup2(in_pipe[0], 0);
    ::dup2(out_pipe[1], 1);
    std::vector<char*> envp;
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    char* argv[] = {const_cast<char*>(VELLORA_DRIVER), nullptr};
    ::execve(VELLORA_DRIVER, argv, envp.data());
    ::_exit(127);
  }
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  // With the child's ends closed here, read on out_ returns 0 once the driver is gone, and closing
  // in_ is enough for the driver to see the end of its input.
  in_ = in_pipe[1];
  out_ = out_pipe[0];
}

// pid_ is -1 once wait_exit or terminate_unread has reaped the child, so a reaped pid is never
// signalled; otherwise SIGKILL and waitpid keep a zombie from outliving the test.
DriverSession::~DriverSession() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  if (in_ >= 0) ::close(in_);
  if (out_ >= 0) ::close(out_);
}

// Ids start at 1 and rise by one per request; partial writes are resumed, and a failing write ends
// the loop with the id still returned, so waiting on it ends in a timeout.
int DriverSession::send(const std::string& cmd, const Json& args) {
  int id = next_id_++;
  Json req = {{"id", id}, {"cmd", cmd}, {"args", args}};
  std::string line = req.dump() + "\n";
  const char* p = line.data();
  std::size_t left = line.size();
  while (left > 0) {
    auto n = ::write(in_, p, left);
    if (n <= 0) break;
    p += n;
    left -= static_cast<std::size_t>(n);
  }
  return id;
}

// Each true return moves exactly one complete line out of buffer_; a trailing partial line stays
// there for the next call. A line that does not parse becomes a discarded value, which is not an
// object, so it lands in answers_.
bool DriverSession::read_line(std::chrono::steady_clock::time_point deadline) {
  for (;;) {
    auto nl = buffer_.find('\n');
    if (nl != std::string::npos) {
      auto j = Json::parse(buffer_.substr(0, nl), nullptr, false);
      buffer_.erase(0, nl + 1);
      if (j.is_object() && j.contains("event"))
        events_.push_back(std::move(j));
      else
        answers_.push_back(std::move(j));
      return true;
    }
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    // With a deadline already past, only lines already in buffer_ are taken and the pipe is not
    // read at all.
    if (left.count() <= 0) return false;
    pollfd pfd{out_, POLLIN, 0};
    // A poll timeout or interruption goes back to recompute the time left; the millisecond cast
    // turns a remainder under 1 ms into 0 and ends the call.
    if (::poll(&pfd, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[65536];
    auto n = ::read(out_, buf, sizeof buf);
    // Zero means the driver's end of the pipe is closed, which is the case once it has exited.
    if (n <= 0) return false;
    buffer_.append(buf, static_cast<std::size_t>(n));
  }
}

// Answers read earlier, for instance while waiting on another id, are searched before reading
// more, so none is lost; the match is removed, so a second wait for the same id times out.
Json DriverSession::wait(int id, std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  for (;;) {
    for (auto it = answers_.begin(); it != answers_.end(); ++it) {
      if (it->contains("id") && (*it)["id"] == id) {
        Json j = std::move(*it);
        answers_.erase(it);
        return j;
      }
    }
    if (!read_line(deadline)) return Json{{"timeout", true}};
  }
}

// Looks only at answers already read; it never touches the pipe.
bool DriverSession::answered(int id) const {
  for (const auto& a : answers_)
    if (a.contains("id") && a["id"] == id) return true;
  return false;
}

// The condition is tested before any read, so one that already holds returns true at once; events
// are kept until clear_events.
bool DriverSession::wait_events(const std::function<bool(const std::vector<Json>&)>& done,
                                std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  while (!done(events_))
    if (!read_line(deadline)) return done(events_);
  return true;
}

// An answer without "ok", including {"timeout":true}, comes back as a string starting "ERR: " with
// the error text or the whole answer dumped.
Json DriverSession::ok(const std::string& cmd, const Json& args) {
  auto a = call(cmd, args);
  if (a.contains("ok")) return a["ok"];
  return Json("ERR: " + (a.contains("err") ? a["err"].get<std::string>() : a.dump()));
}

Json DriverSession::connect_unsecured(const std::string& name, const std::string& url) {
  return ok("connect", {{"name", name},
                        {"url", url},
                        {"endpointUrl", url},
                        {"securityPolicy", "http://opcfoundation.org/UA/SecurityPolicy#None"},
                        {"username", ""},
                        {"password", ""}});
}

// The mirror of ok: any answer without "err", a timeout included, is answered as "OK: " plus the
// dumped answer.
std::string DriverSession::err(const std::string& cmd, const Json& args) {
  auto a = call(cmd, args);
  if (a.contains("err")) return a["err"].get<std::string>();
  return "OK: " + a.dump();
}

// in_ is set to -1 so that the destructor and later calls do not close the descriptor a second
// time.
int DriverSession::finish(std::chrono::milliseconds limit) {
  if (in_ >= 0) {
    ::close(in_);
    in_ = -1;
  }
  return wait_exit(limit);
}

// Neither waits nor reaps; pid_ stays set, so the destructor still kills and reaps the child.
void DriverSession::signal(int signal) {
  if (pid_ > 0) ::kill(pid_, signal);
}

int DriverSession::terminate(int signal, std::chrono::milliseconds limit) {
  if (pid_ > 0) ::kill(pid_, signal);
  return wait_exit(limit);
}

int DriverSession::end_input_then_signal(int signal, std::chrono::microseconds after,
                                         std::chrono::milliseconds limit) {
  if (in_ >= 0) {
    ::close(in_);
    in_ = -1;
  }
  std::this_thread::sleep_for(after);
  // An exit that came first leaves a zombie until the wait below: the pid is still ours.
  if (pid_ > 0) ::kill(pid_, signal);
  return wait_exit(limit);
}

namespace {

// Whether a thread of `pid` is in write(1, ...) or writev(1, ...).
bool writing_to_output(int pid) {
  std::error_code ec;
  const std::filesystem::path tasks = "/proc/" + std::to_string(pid) + "/task";
  for (const auto& task : std::filesystem::directory_iterator(tasks, ec)) {
    std::ifstream f(task.path() / "syscall");
    long number = -1;
    std::string fd;
    if (f >> number >> fd && (number == SYS_write || number == SYS_writev) && fd == "0x1")
      return true;
  }
  return false;
}

}  // namespace

// F_SETPIPE_SZ fails while the pipe holds more than 4096 bytes, so buffered lines are taken and
// the resize is retried until it succeeds or the limit passes; on success it answers the size
// actually set.
bool DriverSession::stall_output(std::chrono::milliseconds limit) {
  const auto deadline = std::chrono::steady_clock::now() + limit;
  // A pipe holding more than the new size cannot shrink: what is there is read first.
  int size = -1;
  while (size < 0 && std::chrono::steady_clock::now() < deadline) {
    while (read_line(std::chrono::steady_clock::now())) {
    }
    size = ::fcntl(out_, F_SETPIPE_SZ, 4096);
  }
  // Full: within a line of its size, and a thread of the driver sits in a write to its output.
  // Nothing signals a writer that blocks, so the state is looked at until it holds or the limit ends.
  for (int queued = 0; std::chrono::steady_clock::now() < deadline;
       std::this_thread::sleep_for(std::chrono::milliseconds(10))) {
    // With a 4096-byte pipe, more than 3072 queued bytes counts as full; size stays -1 if the
    // resize never succeeded, and the check then never passes.
    if (size > 0 && ::ioctl(out_, FIONREAD, &queued) == 0 && queued > size - 1024 &&
        writing_to_output(pid_))
      return true;
  }
  return false;
}

// The pidfd is opened before the signal, while the child cannot yet have been reaped, so it refers
// to this child; its exit wakes poll even with a full pipe.
int DriverSession::terminate_unread(int signal, std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1;
  // The process's descriptor becomes readable when it exits: wait on that, not on a clock.
  const int exited = static_cast<int>(::syscall(SYS_pidfd_open, pid_, 0));
  if (exited < 0) return -1;
  ::kill(pid_, signal);
  pollfd p{exited, POLLIN, 0};
  int status = -1;
  const bool ended = ::poll(&p, 1, static_cast<int>(limit.count())) == 1 &&
                     ::waitpid(pid_, &status, 0) == pid_;
  ::close(exited);
  // On a timeout pid_ stays set, so the destructor still kills and reaps the driver.
  if (!ended) return -1;
  pid_ = -1;
  return status;
}

// Between WNOHANG checks, reading lines for up to 20 ms paces the loop and empties the pipe, so a
// driver blocked on a full output can get to its exit.
int DriverSession::wait_exit(std::chrono::milliseconds limit) {
  auto deadline = std::chrono::steady_clock::now() + limit;
  int status = -1;
  // A zero limit answers -1 without checking the child once.
  while (std::chrono::steady_clock::now() < deadline) {
    if (::waitpid(pid_, &status, WNOHANG) == pid_) {
      // Cleared before draining, so the destructor will not signal a reaped pid.
      pid_ = -1;
      while (read_line(std::chrono::steady_clock::now())) {
      }
      return status;
    }
    while (read_line(std::chrono::steady_clock::now() + 20ms)) {
    }
  }
  return -1;
}

int peer_port() {
  // The environment variable wins over the compiled default; an unreadable file leaves 0, which
  // callers read as the peer not running.
  const char* file = std::getenv("VELLORA_PEER_PORT_FILE");
  if (!file) file = VELLORA_PEER_PORT_FILE_DEFAULT;
  std::ifstream f(file);
  int port = 0;
  f >> port;
  return port;
}

std::string peer_url() { return "opc.tcp://127.0.0.1:" + std::to_string(peer_port()); }

}  // namespace vellora::test

namespace vellora::test {

std::vector<std::vector<std::string>> sql(const fs::path& db, const std::string& statement) {
  sqlite3* h = nullptr;
  std::vector<std::vector<std::string>> rows;
  // Opening without SQLITE_OPEN_CREATE makes a missing file an error rather than a new empty
  // database.
  if (sqlite3_open_v2(db.c_str(), &h, SQLITE_OPEN_READWRITE, nullptr) != SQLITE_OK) {
    rows.push_back({std::string("ERR: ") + sqlite3_errmsg(h)});
    sqlite3_close(h);
    return rows;
  }
  // Waits up to 5000 ms on a locked database before failing.
  sqlite3_busy_timeout(h, 5000);
  char* err = nullptr;
  // sqlite3_exec runs every statement in the text and calls this once per result row of any of
  // them.
  auto collect = [](void* out, int n, char** values, char**) {
    auto& r = *static_cast<std::vector<std::vector<std::string>>*>(out);
    r.emplace_back();
    for (int i = 0; i < n; ++i) r.back().push_back(values[i] ? values[i] : "<null>");
    return 0;
  };
  if (sqlite3_exec(h, statement.c_str(), collect, &rows, &err) != SQLITE_OK) {
    // An error replaces any rows gathered so far with the single error row.
    rows = {{std::string("ERR: ") + (err ? err : "?")}};
    sqlite3_free(err);
  }
  sqlite3_close(h);
  return rows;
}

std::string seed_database(const DataTree& tree, const std::string& statements) {
  {
    // The first driver is finished and destroyed inside this scope, so it has exited before sql
    // opens the file.
    DriverSession first(tree);
    if (const int status = first.finish(); status != 0)
      return "the driver that creates the database exited with " + std::to_string(status);
  }
  const auto rows = sql(tree.database(), statements);
  // The first cell is answered whether it is an error or a value, so a statement that returns
  // rows, such as SELECT 1, answers "1".
  return rows.empty() ? "" : rows[0][0];
}

}  // namespace vellora::test
