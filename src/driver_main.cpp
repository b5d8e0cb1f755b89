// vellora-driver: the core without a window. Reads one JSON request per line on stdin,
//   {"id": N, "cmd": "name", "args": {...}}
// and writes one line per answer, {"id": N, "ok": value} or {"id": N, "err": "text"}, and one line
// per event, {"event": "data-change", "payload": {...}}. Commands run concurrently, as in the app;
// at end of input it waits for the commands in flight, closes every open session (as on SIGTERM or
// SIGINT), then exits 0. A command that ends the
// program (install_update) has its answer written first; the driver then exits with the requested
// status. The release server, its signing key and extra trusted certificates may be given through
// VELLORA_RELEASE_URL, VELLORA_RELEASE_PUBKEY and VELLORA_RELEASE_CA. A test and diagnosis tool.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <asio/co_spawn.hpp>
#include <asio/experimental/as_tuple.hpp>
#include <asio/posix/stream_descriptor.hpp>
#include <asio/read_until.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>

#include "app/dispatcher.h"
#include "app/keyring.h"
#include "app/line_writer.h"
#include "app/opener.h"
#include "app/setup.h"
#include "commands/connection/close_at_exit.h"
#include "commands/register.h"
#include "commands/update/release_source.h"
#include "json/writer.h"
#include "runtime/runtime.h"

using vellora::app::Json;

namespace {

// Every line leaves through here; set before the first command, ended after the last answer.
vellora::app::LineWriter* output = nullptr;

// One event's line: {"event": name, "payload": the payload's JSON text}.
void write_event(const std::string& event, std::string_view payload) {
  std::string line = "{\"event\":";
  vellora::json::append_text(line, Json(event));
  line += ",\"payload\":";
  line += payload;
  line += "}\n";
  output->event(std::move(line));
}

std::mutex exit_mutex;
// An exit asked for by a command, taken once that command's answer is written: the handler asks and
// returns, and its answer follows on the same thread.
bool exit_pending = false;
int exit_code = 0;
std::thread::id exit_asker;

[[noreturn]] void exit_now(int code) {
  output->flush();
  std::_Exit(code);
}

// A large answer arrives as text and is written as it is, between the line's head and tail.
void answer(const Json& id, vellora::Result<Json> r) {
  std::string head = "{\"id\":";
  vellora::json::append_text(head, id);
  if (!r.ok()) {
    head += ",\"err\":";
    vellora::json::append_text(head, Json(r.error()));
    head += "}\n";
    output->answer(std::move(head));
  } else if (auto* text = vellora::json::text_of(r.value())) {
    head += ",\"ok\":";
    output->answer(std::move(head), std::move(*text), "}\n");
  } else {
    head += ",\"ok\":";
    vellora::json::append_text(head, r.value());
    head += "}\n";
    output->answer(std::move(head));
  }
  std::lock_guard lk(exit_mutex);
  if (exit_pending && exit_asker == std::this_thread::get_id()) exit_now(exit_code);
}

// SIGTERM and SIGINT end the driver as the end of its input does, sessions closed first. They are
// blocked before any thread starts, so only the thread waiting for them takes them.
sigset_t exit_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  return set;
}

void exit_on_signal(vellora::runtime::Runtime& rt, std::shared_ptr<vellora::app::AppState> state) {
  std::thread([&rt, state] {
    const sigset_t set = exit_signals();
    int signal = 0;
    if (sigwait(&set, &signal) != 0) return;
    vellora::commands::close_sessions_before_exit(rt, state);
    std::lock_guard lk(exit_mutex);
    exit_now(0);
  }).detach();
}

void handle_line(vellora::app::Dispatcher& dispatcher, std::string_view line) {
  if (line.find_first_not_of(" \t\r") == std::string_view::npos) return;
  auto doc = vellora::app::JsonDoc::parse(line);
  const Json& req = doc.root();
  // A line that fails after its id was read is still answered under that id.
  const Json* read_id = doc.member_read("id");
  Json id = read_id ? *read_id : Json(nullptr);
  if (!doc.valid() || !req.is_object() || !req.contains("cmd") || !req["cmd"].is_string()) {
    answer(id, vellora::Error{doc.valid() ? "invalid request: expected {\"id\", \"cmd\", \"args\"}"
                                          : "invalid request: " + doc.parse_error()});
    return;
  }
  std::string cmd = req["cmd"].get<std::string>();
  bool taken = dispatcher.dispatch(cmd, std::move(doc).member("args"),
                                   [id](vellora::Result<Json> r) { answer(id, std::move(r)); });
  if (!taken) answer(id, vellora::Error{"Command " + cmd + " not found"});
}

asio::awaitable<void> read_lines(asio::posix::stream_descriptor& in,
                                 vellora::app::Dispatcher& dispatcher) {
  std::string buffer;
  for (;;) {
    auto [ec, n] = co_await asio::async_read_until(
        in, asio::dynamic_buffer(buffer), '\n', asio::experimental::as_tuple(asio::use_awaitable));
    if (ec) break;
    handle_line(dispatcher, std::string_view(buffer).substr(0, n - 1));
    buffer.erase(0, n);
  }
  if (!buffer.empty()) handle_line(dispatcher, buffer);  // a last line without its line end
}

// Standard input that can be waited on (a pipe or a socket) is read on the runtime: a command
// then starts on the worker that read its line, and one that needs no server answers there,
// without a hand-off between threads. False when standard input is something else (a file),
// which the main thread reads instead.
bool read_requests_on_runtime(vellora::runtime::Runtime& rt, vellora::app::Dispatcher& dispatcher) {
  struct stat st {};
  if (::fstat(STDIN_FILENO, &st) != 0 || !(S_ISFIFO(st.st_mode) || S_ISSOCK(st.st_mode)))
    return false;
  const int flags = ::fcntl(STDIN_FILENO, F_GETFL);
  const auto reader = rt.executor();
  asio::posix::stream_descriptor in(reader);
  std::error_code ec;
  in.assign(::dup(STDIN_FILENO), ec);
  if (ec) return false;
  asio::co_spawn(reader, read_lines(in, dispatcher), asio::use_future).get();
  in.close();
  // The descriptor was made non-blocking for the wait; whoever else reads the same pipe gets it
  // back as it was.
  if (flags >= 0) ::fcntl(STDIN_FILENO, F_SETFL, flags);
  return true;
}

}  // namespace

int main() {
  const sigset_t signals = exit_signals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  vellora::runtime::Runtime rt;
  vellora::app::Host host;
  vellora::app::LineWriter writer(STDOUT_FILENO);
  output = &writer;
  host.emit = [](const std::string& event, Json payload) {
    write_event(event, vellora::json::to_text(payload));
  };
  host.emit_value = [](const std::string& event, std::string, std::string payload) {
    write_event(event, payload);
  };
  host.open_url = [](const std::string& url, std::function<void(vellora::Result<void>)> done) {
    std::thread([url, done] { done(vellora::app::open_with_desktop(url)); }).detach();
  };
  host.request_exit = [](int code) {
    {
      std::lock_guard lk(exit_mutex);
      exit_pending = true;
      exit_code = code;
      exit_asker = std::this_thread::get_id();
    }
    // Should no answer follow, the exit is not held up for long.
    std::thread([code] {
      std::this_thread::sleep_for(std::chrono::seconds(2));
      std::lock_guard lk(exit_mutex);
      exit_now(code);
    }).detach();
  };
  vellora::commands::update::use_release_source(
      vellora::commands::update::ReleaseSource::with_environment());

  vellora::app::Dispatcher dispatcher(rt, host);
  vellora::commands::register_all(dispatcher);

  auto state =
      vellora::app::setup(vellora::app::SetupPaths::from_environment(),
                          vellora::app::connect_secret_service(vellora::app::kKeyringStartLimit));
  if (!state.ok()) {
    std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n",
                 state.error().c_str());
    return 101;
  }
  dispatcher.set_state(*state);
  exit_on_signal(rt, *state);

  if (!read_requests_on_runtime(rt, dispatcher)) {
    std::string line;
    while (std::getline(std::cin, line)) handle_line(dispatcher, line);
  }
  dispatcher.wait_idle();
  vellora::commands::close_sessions_before_exit(rt, *state);
  rt.shutdown();
  writer.close();
  return 0;
}
