#pragma once
// The web-view application shell: one GTK window per configured window, each with a WebKit view
// that shows the embedded page, the page bridge (commands and events), the shell's own commands
// under the window's capability, plugins, the setup hook and an orderly exit.
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/result.h"
#include "shell/config.h"
#include "shell/plugin.h"

namespace vellora::shell {

// Delivers the one answer to a command; callable from any thread.
using Reply = std::function<void(Result<Json>)>;
// The program's commands. Returns false, without calling the reply, for a name it does not know.
using CommandHandler =
    std::function<bool(std::string_view name, std::string_view args_json, Reply)>;
// Runs once on the main thread when the loop has started, after the window exists and before the
// page is loaded (so before any command).
using SetupHook = std::function<Result<void>()>;

class App;
namespace detail {
struct Link;
}

// Reaches the running application from any thread. Calls made before the application runs take
// effect once its loop runs; calls after it has ended are dropped.
class AppHandle {
 public:
  // Sends `payload` to every listener of `event` in every window.
  void emit(std::string event, Json payload) const;
  // The same for a value of which the page shows only the newest, its payload already written as
  // JSON text: while an event of this name and key still waits for the page, the new payload
  // replaces it.
  void emit_latest(std::string event, std::string key, std::string payload) const;
  // Ends the application in an orderly way (window state saved) with this exit status.
  void request_exit(int code) const;
  // Runs `fn` on the main loop (dropped once the application has ended).
  void run_on_main(std::function<void()> fn) const;

 private:
  friend class Builder;
  friend class App;
  std::shared_ptr<detail::Link> link_;
};

struct ShellOptions {
  // Lets WebKitWebDriver drive the window (only when the driver started the program).
  bool automation = false;
  // Lets the view leave the app's own origin (test builds only: the bridge's refusal of a foreign
  // page is tested on such a page).
  bool allow_foreign_navigation = false;
};

class Builder {
 public:
  Builder();
  ~Builder();
  Builder& plugin(std::unique_ptr<Plugin> plugin);
  Builder& setup(SetupHook hook);
  Builder& commands(CommandHandler handler);
  Builder& options(ShellOptions options);
  AppHandle handle() const;

  // Opens the display and initialises the plugins in registration order. The error names what
  // failed (the plugin by name).
  Result<std::unique_ptr<App>> build(AppConfig config);

 private:
  std::vector<std::unique_ptr<Plugin>> plugins_;
  SetupHook setup_;
  CommandHandler commands_;
  ShellOptions options_;
  AppHandle handle_;
};

class App {
 public:
  ~App();
  // Creates the windows, calls the setup hook and serves the windows until the application exits;
  // answers the exit status. A failing setup hook ends the process with status 101.
  int run();

  struct Impl;

 private:
  friend class Builder;
  explicit App(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace vellora::shell
