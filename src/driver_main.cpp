// vellora-driver: the core without a window. Reads one JSON request per line on stdin,
//   {"id": N, "cmd": "name", "args": {...}}
// and writes one line per answer, {"id": N, "ok": value} or {"id": N, "err": "text"}, and one line
// per event, {"event": "data-change", "payload": {...}}. Commands run concurrently, as in the app;
// at end of input it waits for the commands in flight, closes every open session (as on SIGTERM or
// SIGINT, which drop the events not written yet and wait for no reader), then exits 0. Request
// lines longer than kMaxRequestLine are refused. A command that ends the program (install_update)
// has its answer written first; the driver then exits with the requested status. The release
// server, its signing key and extra trusted certificates may be given through VELLORA_RELEASE_URL,
// VELLORA_RELEASE_PUBKEY and VELLORA_RELEASE_CA. A test and diagnosis tool.
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <thread>

#include "app/dispatcher.h"
#include "app/keyring.h"
#include "app/line_writer.h"
#include "app/opener.h"
#include "app/request_lines.h"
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

void write_event(const std::string& event, std::string_view payload) {
  output->event(vellora::app::event_line(event, payload));
}

std::mutex exit_mutex;
// An exit asked for by a command, taken once that command's answer is written: the handler asks and
// returns, and its answer follows on the same thread.
bool exit_pending = false;
int exit_code = 0;
std::thread::id exit_asker;

// Which end of the program closes the sessions and exits: the end of input (main, which then tears
// down the runtime and the writer) or a signal (its thread, which ends the process without tearing
// anything down). The first to claim it under exit_mutex owns the exit; the other uses nothing the
// owner may be taking apart.
enum class ExitOwner { none, input, signal };
ExitOwner exit_owner = ExitOwner::none;

// Called with exit_mutex held.
[[noreturn]] void exit_now(int code) {
  if (output) output->flush();
  std::_Exit(code);
}

void answer(const Json& id, vellora::Result<Json> r) {
  vellora::app::write_answer(*output, id, std::move(r));
  std::lock_guard lk(exit_mutex);
  if (exit_pending && exit_asker == std::this_thread::get_id()) exit_now(exit_code);
}

// How long past the closing of the sessions a signalled exit waits for answers still queued.
constexpr auto kLastAnswers = std::chrono::seconds(1);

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
    // Values still queued are of no use to anyone now; a reader that stopped reading must not
    // hold the exit either: what it has not taken by the time the sessions are closed is dropped.
    const auto deadline =
        std::chrono::steady_clock::now() + vellora::commands::kCloseAtExitBound + kLastAnswers;
    {
      std::unique_lock lk(exit_mutex);
      if (exit_owner == ExitOwner::input) {
        // The end of input is already closing the sessions: only the events go, and the exit
        // comes by the same bound should a reader that stopped reading hold the writer.
        if (output) output->drop_events();
        lk.unlock();
        std::this_thread::sleep_until(deadline);
        std::_Exit(0);
      }
      exit_owner = ExitOwner::signal;
    }
    output->drop_events();
    vellora::commands::close_sessions_before_exit(rt, state);
    std::lock_guard lk(exit_mutex);
    output->flush_until(deadline);
    std::_Exit(0);
  }).detach();
}

void handle_line(vellora::app::Dispatcher& dispatcher, std::string_view line) {
  static const vellora::app::LineAnswer to_output = answer;
  vellora::app::dispatch_line(dispatcher, line, to_output);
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
  host.value_room = [&writer] { return writer.room(); };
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

  // Standard input that can be waited on (a pipe or a socket) is read on the runtime's input
  // worker; anything else (a file) by the main thread.
  vellora::app::LineSplitter lines(
      vellora::app::kMaxRequestLine, [&](std::string_view line) { handle_line(dispatcher, line); },
      [](std::string_view head) { vellora::app::refuse_long_line(head, answer); });
  if (!vellora::app::read_lines_on_runtime(rt, STDIN_FILENO, lines))
    vellora::app::read_lines_blocking(STDIN_FILENO, lines);
  dispatcher.wait_idle();
  {
    std::unique_lock lk(exit_mutex);
    if (exit_owner == ExitOwner::signal) {
      // The signal's thread closes the sessions and ends the process.
      lk.unlock();
      for (;;) ::pause();
    }
    exit_owner = ExitOwner::input;
  }
  vellora::commands::close_sessions_before_exit(rt, *state);
  rt.shutdown();
  writer.close();
  {
    std::lock_guard lk(exit_mutex);
    output = nullptr;
  }
  return 0;
}
