#pragma once
// The running application as the shell's own files see it (shell.cpp: windows and their GTK
// signals; bridge.cpp: messages, answers and events; window_commands.cpp: the shell's commands).
// Nothing outside src/shell includes this.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <vector>

#include "shell/event_queue.h"
#include "shell/shell.h"

namespace vellora::shell {

namespace detail {

// Shared between the running application (main thread) and every AppHandle (any thread).
struct Link {
  std::mutex mutex;
  App::Impl* app = nullptr;  // set and cleared on the main thread
  EventQueue events;
  // idle: nothing waits; waiting: a timer starts the next round; delivering: a round runs, one
  // evaluation after the other.
  enum class State { idle, waiting, delivering } state = State::idle;
  gint64 round_start = 0;       // monotonic µs at which the last round began
  std::size_t round_left = 0;   // events of the running round not yet taken
  bool urgent_waiting = false;  // an event without a key came during the round
  unsigned timer = 0;           // which timer may start the next round
};

// After a push, under the link's mutex: starts a round now or when the interval since the last
// one has passed; `urgent` (an event without a key) starts it now.
void schedule(const std::shared_ptr<Link>& link, bool urgent);

}  // namespace detail

struct WindowHost {
  App::Impl* app = nullptr;
  WindowConfig settings;
  ShellWindow shell;
  WebKitWebView* view = nullptr;
  // Listener ids of the page by event name.
  std::map<std::string, std::set<long long>, std::less<>> listeners;
  int last_width = -1, last_height = -1;
  bool last_maximized = false;
  // The last primary-button press on the page, for a move drag that the page asks for.
  bool pressed = false;
  guint button = 0;
  gdouble x_root = 0, y_root = 0;
  guint32 time = 0;
  // The committed document is on the app's own origin: only then does the bridge answer.
  bool own_page = false;
};

struct App::Impl {
  AppConfig config;
  std::vector<std::unique_ptr<Plugin>> plugins;
  SetupHook setup;
  CommandHandler commands;
  ShellOptions options;
  std::shared_ptr<detail::Link> link;
  WebKitWebContext* context = nullptr;
  std::vector<std::unique_ptr<WindowHost>> windows;
  GdkPixbuf* icon = nullptr;
  int exit_code = 0;
  bool quitting = false;
  int evaluations_in_flight = 0;  // event evaluations the page has not finished yet

  ~Impl();

  void create_context();
  void create_window(const WindowConfig& settings);
  void load_pages();
  void quit(int code);
  void notify_resized(WindowHost& w);
  // Queues an event for the page (any thread).
  AppHandle handle() const;

  // bridge.cpp: one evaluation of waiting events per window; `starts_round` for the first of a
  // round.
  void deliver_events(bool starts_round);
  void evaluation_done();
  // A command of the page: the program's own, or one of the shell's under the window's capability.
  void route(WindowHost& w, const std::string& name, const std::string& args, Reply reply);
};

// Runs `fn` on the main loop, never inline: callers may hold state the function touches.
void post_main(std::function<void()> fn);

// bridge.cpp: lets the page of `w` send commands through `content`.
void connect_bridge(WebKitUserContentManager* content, WindowHost& w);

}  // namespace vellora::shell
