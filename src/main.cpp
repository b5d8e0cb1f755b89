// Vellora's entry point: prepares the environment, assembles the shell with its plugins, the setup
// hook and the command dispatcher, builds the application configuration on a thread of its own and
// hands the main thread to the shell's loop. A failed start ends the process with status 101.
#include <fmt/format.h>
#include <pthread.h>

#include <asio/post.hpp>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>

#include "app/dispatcher.h"
#include "app/keyring.h"
#include "app/opener.h"
#include "app/setup.h"
#include "app/state.h"
#include "commands/connection/close_at_exit.h"
#include "commands/register.h"
#include "commands/update/release_source.h"
#include "runtime/runtime.h"
#include "shell/config.h"
#include "shell/paths.h"
#include "shell/plugins.h"
#include "shell/shell.h"

namespace {

using namespace vellora;

constexpr int kFailedStart = 101;

[[noreturn]] void fatal(const std::string& message) {
  std::fprintf(stderr, "%s\n", message.c_str());
  std::fflush(stderr);
  std::exit(kFailedStart);
}

// The configuration is built on a thread with a generous stack, as the generated context may need
// it; the main thread waits for it.
shell::AppConfig build_config_on_big_stack() {
  struct Job {
    std::optional<shell::AppConfig> config;
    bool failed = false;
  } job;
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setstacksize(&attr, 8 * 1024 * 1024);
  pthread_t thread;
  const int rc = pthread_create(
      &thread, &attr,
      [](void* p) -> void* {
        auto& job = *static_cast<Job*>(p);
        pthread_setname_np(pthread_self(), "gen-app-context");
        try {
          job.config = shell::build_app_config();
        } catch (...) {
          job.failed = true;
        }
        return nullptr;
      },
      &job);
  pthread_attr_destroy(&attr);
  if (rc != 0) fatal(fmt::format("unable to create thread with 8MiB stack: {}", std::strerror(rc)));
  pthread_join(thread, nullptr);
  if (job.failed || !job.config) {
    std::fprintf(stderr, "creating the generated application context failed abnormally\n");
    std::exit(kFailedStart);
  }
  return std::move(*job.config);
}

// The setup hook: the shell's resolver names the data directory; the shared state built from
// "vellora.db" and the session's keyring is handed to the dispatcher before the page's first
// command.
Result<void> setup_app(const std::string& identifier, app::Dispatcher& dispatcher,
                       std::shared_ptr<app::AppState>& kept) {
  auto paths = app::SetupPaths::from_environment();
  auto dir = shell::app_data_dir(identifier);
  paths.data_dir = dir ? std::optional<std::filesystem::path>(*dir) : std::nullopt;
  kept = VL_TRY(app::setup(paths, app::connect_secret_service(app::kKeyringStartLimit)));
  dispatcher.set_state(kept);
  return {};
}

}  // namespace

int main(int argc, char** argv) {
  // Before anything opens the display: the window always uses GDK's X11 back end.
  if (setenv("GDK_BACKEND", "x11", 1) != 0)
    fatal(fmt::format("failed to set environment variable `\"GDK_BACKEND\"` to `\"x11\"`: {}",
                      std::strerror(errno)));

  shell::Builder builder;
  const std::span<const char* const> args(argv, static_cast<std::size_t>(argc));
  const bool reset = shell::reset_requested(args);
  builder.plugin(shell::make_window_state_reset_plugin(reset))
      .plugin(shell::make_window_state_plugin())
      .plugin(shell::make_clipboard_plugin());

  shell::ShellOptions options;
#ifdef VELLORA_TEST_HOOKS
  // Test builds only: WebKitWebDriver starts the program with "--automation", a test can let the
  // view load a page of another origin, and a test can make the setup hook fail.
  for (const char* a : args)
    if (std::strcmp(a, "--automation") == 0) options.automation = true;
  options.allow_foreign_navigation = std::getenv("VELLORA_TEST_FOREIGN_NAVIGATION") != nullptr;
  const char* setup_error = std::getenv("VELLORA_TEST_SETUP_ERROR");
  // ... or ask for the exit from a worker thread, as the self-update does.
  const char* exit_from_worker = std::getenv("VELLORA_TEST_EXIT_FROM_WORKER");
  // ... and point the self-update at a release server of the tests' own.
  commands::update::use_release_source(commands::update::ReleaseSource::with_environment());
#endif
  builder.options(options);

  const shell::AppHandle handle = builder.handle();
  runtime::Runtime rt;
  app::Host host;
#ifdef VELLORA_TEST_HOOKS
  // Test builds count the live values the core produced, for the page's benchmarks: the page
  // itself receives only the newest of each node.
  static std::atomic<std::uint64_t> values_produced{0};
#endif
  host.emit = [handle](const std::string& event, app::Json payload) {
    handle.emit(event, std::move(payload));
  };
  // Of a live value the page shows only the newest: one still waiting for the page is replaced.
  host.emit_value = [handle](const std::string& event, std::string key, std::string payload) {
#ifdef VELLORA_TEST_HOOKS
    values_produced.fetch_add(1, std::memory_order_relaxed);
#endif
    handle.emit_latest(event, std::move(key), std::move(payload));
  };
  // The opener blocks until it exits: it waits on the blocking pool, the answer comes back to the
  // main loop.
  host.open_url = [handle, &rt](const std::string& url, std::function<void(Result<void>)> done) {
    asio::post(rt.blocking_pool(), [handle, url, done = std::move(done)]() mutable {
      auto result = std::make_shared<Result<void>>(app::open_with_desktop(url));
      handle.run_on_main([done = std::move(done), result] { done(*result); });
    });
  };
  host.request_exit = [handle](int code) { handle.request_exit(code); };
  app::Dispatcher dispatcher(rt, std::move(host));
  commands::register_all(dispatcher);

  std::string identifier;                // known once the configuration is built
  std::shared_ptr<app::AppState> state;  // once the setup hook has run
  builder.setup([&]() -> Result<void> {
#ifdef VELLORA_TEST_HOOKS
    if (setup_error) return Error{setup_error};
    if (exit_from_worker) {
      const int code = std::atoi(exit_from_worker);
      asio::post(rt.executor(), [handle, code] {
        std::this_thread::sleep_for(std::chrono::seconds(1));
        handle.request_exit(code);
      });
    }
#endif
    return setup_app(identifier, dispatcher, state);
  });
  builder.commands(
      [&dispatcher](std::string_view name, std::string_view args_json, shell::Reply reply) {
#ifdef VELLORA_TEST_HOOKS
        if (name == "test_values_produced") {
          reply(shell::Json(values_produced.load(std::memory_order_relaxed)));
          return true;
        }
#endif
        return dispatcher.dispatch(name, args_json, std::move(reply));
      });

  shell::AppConfig config = build_config_on_big_stack();
  identifier = config.identity.identifier;
  auto app = builder.build(std::move(config));
  if (!app) fatal(fmt::format("error while running the Vellora application: {}", app.error()));
  const int code = (*app)->run();
  // The window is gone before the servers are told, so a slow one is not seen to hold the exit.
  app->reset();
  commands::close_sessions_before_exit(rt, state);
  rt.shutdown();
  return code;
}
