#include "shell/shell.h"

#include <fmt/format.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <csignal>
#include <cstdio>
#include <map>
#include <mutex>
#include <set>

#include "json/reader.h"
#include "json/writer.h"
#include "shell/assets.h"
#include "shell/bridge_script.h"
#include "shell/event_queue.h"
#include "shell/gpu.h"
#include "shell/origin.h"
#include "shell/paths.h"
#include "shell/resize_edge.h"

namespace vellora::shell {

namespace {

constexpr const char* kScheme = "vellora";
constexpr const char* kResizedEvent = "shell:window-resized";
// Events go to the page in evaluations of at most this many, and the next evaluation starts only
// once the page has run the previous one: a burst of thousands of values becomes a row of short
// tasks with the page's own work in between, never one long task, and a backlog waits here rather
// than in the web view.
constexpr std::size_t kEventsPerEvaluation = 250;
// Events go in rounds: a round delivers what waited when it began, and the next round begins no
// sooner than this after it (an event without a key at once when the round is over). The page draws
// live values ten times a second; what comes meanwhile waits, merged to the newest value per node.
constexpr guint kRoundMs = 100;
// The function that hands a batch of events to the page's listeners.
constexpr const char* kDeliverBody = "window.__VELLORA__._deliverAll(batch);";

std::string dump(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }

// Runs `fn` on the main loop, never inline: callers may hold state the function touches.
void post_main(std::function<void()> fn) {
  g_idle_add_full(
      G_PRIORITY_DEFAULT,
      [](gpointer p) -> gboolean {
        (*static_cast<std::function<void()>*>(p))();
        return G_SOURCE_REMOVE;
      },
      new std::function<void()>(std::move(fn)),
      [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
}

bool starts_with(std::string_view s, std::string_view prefix) {
  return s.substr(0, prefix.size()) == prefix;
}

}  // namespace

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

  ~Impl() {
    for (auto& w : windows)
      if (w->shell.gtk) gtk_widget_destroy(GTK_WIDGET(w->shell.gtk));
    if (icon) g_object_unref(icon);
    if (context) g_object_unref(context);
  }

  void create_context();
  void create_window(const WindowConfig& settings);
  void load_pages();
  void quit(int code);
  // One evaluation of waiting events per window; `starts_round` for the first of a round.
  void deliver_events(bool starts_round);
  void evaluation_done();
  void route(WindowHost& w, const std::string& name, const std::string& args, Reply reply);
  std::optional<Result<Json>> shell_command(WindowHost& w, std::string_view name, const Json& args);
  void notify_resized(WindowHost& w);
};

// ---- AppHandle -------------------------------------------------------------------------------

void detail::schedule(const std::shared_ptr<Link>& link, bool urgent) {
  using State = Link::State;
  if (link->state == State::delivering) {
    link->urgent_waiting = link->urgent_waiting || urgent;
    return;
  }
  const gint64 now = g_get_monotonic_time();
  const gint64 due = link->round_start + gint64{kRoundMs} * 1000;
  if (urgent || now >= due) {
    link->state = State::delivering;
    ++link->timer;  // a timer still armed starts nothing
    // Events that arrive together reach the page in one evaluation.
    post_main([link] {
      if (link->app) link->app->deliver_events(true);
    });
    return;
  }
  if (link->state == State::waiting) return;
  link->state = State::waiting;
  struct Armed {
    std::shared_ptr<Link> link;
    unsigned timer;
  };
  g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>((due - now + 999) / 1000),
      [](gpointer p) -> gboolean {
        auto* armed = static_cast<Armed*>(p);
        auto& l = armed->link;
        {
          std::lock_guard lock(l->mutex);
          if (l->state != State::waiting || l->timer != armed->timer) return G_SOURCE_REMOVE;
          l->state = State::delivering;
        }
        if (l->app) l->app->deliver_events(true);
        return G_SOURCE_REMOVE;
      },
      new Armed{link, link->timer}, [](gpointer p) { delete static_cast<Armed*>(p); });
}

void AppHandle::emit(std::string event, Json payload) const {
  std::lock_guard lock(link_->mutex);
  link_->events.push(std::move(event), std::move(payload));
  detail::schedule(link_, true);
}

void AppHandle::emit_latest(std::string event, std::string key, Json payload) const {
  std::lock_guard lock(link_->mutex);
  link_->events.push(std::move(event), std::move(payload), std::move(key));
  detail::schedule(link_, false);
}

void AppHandle::request_exit(int code) const {
  auto link = link_;
  post_main([link, code] {
    if (link->app) link->app->quit(code);
  });
}

void AppHandle::run_on_main(std::function<void()> fn) const {
  auto link = link_;
  post_main([link, fn = std::move(fn)] {
    if (link->app) fn();
  });
}

// ---- Builder ---------------------------------------------------------------------------------

Builder::Builder() { handle_.link_ = std::make_shared<detail::Link>(); }
Builder::~Builder() = default;

Builder& Builder::plugin(std::unique_ptr<Plugin> plugin) {
  plugins_.push_back(std::move(plugin));
  return *this;
}
Builder& Builder::setup(SetupHook hook) {
  setup_ = std::move(hook);
  return *this;
}
Builder& Builder::commands(CommandHandler handler) {
  commands_ = std::move(handler);
  return *this;
}
Builder& Builder::options(ShellOptions options) {
  options_ = options;
  return *this;
}
AppHandle Builder::handle() const { return handle_; }

Result<std::unique_ptr<App>> Builder::build(AppConfig config) {
  for (auto& p : plugins_) {
    if (auto r = p->init(config); !r)
      return Error{fmt::format("plugin `{}` failed to initialise: {}", p->name(), r.error())};
  }
  g_set_prgname(config.package.package_name.c_str());
  g_set_application_name(config.identity.name.c_str());
  if (!gtk_init_check(nullptr, nullptr)) return Error{"cannot open the display"};

  auto impl = std::make_unique<App::Impl>();
  impl->config = std::move(config);
  impl->plugins = std::move(plugins_);
  impl->setup = std::move(setup_);
  impl->commands = std::move(commands_);
  impl->options = options_;
  impl->link = handle_.link_;
  {
    std::lock_guard lock(impl->link->mutex);
    impl->link->app = impl.get();
  }
  return std::unique_ptr<App>(new App(std::move(impl)));
}

// ---- App -------------------------------------------------------------------------------------

App::App(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

App::~App() {
  std::lock_guard lock(impl_->link->mutex);
  impl_->link->app = nullptr;
}

int App::run() {
  Impl& a = *impl_;
  a.create_context();
  for (const auto& settings : a.config.windows) a.create_window(settings);
  // The setup hook runs once the loop runs; the page (and with it every command) only after it.
  g_idle_add_full(
      G_PRIORITY_HIGH,
      [](gpointer p) -> gboolean {
        auto& a = *static_cast<Impl*>(p);
        if (a.setup) {
          if (auto r = a.setup(); !r) {
            std::fprintf(stderr, "Failed to setup app: error encountered during setup hook: %s\n",
                         r.error().c_str());
            std::fflush(stderr);
            _exit(101);
          }
        }
        a.load_pages();
        return G_SOURCE_REMOVE;
      },
      &a, nullptr);
  // A session that ends (or Ctrl+C in a terminal) closes the application like its close button,
  // so the window state is kept.
  for (int signal : {SIGTERM, SIGINT, SIGHUP}) {
    g_unix_signal_add(
        signal,
        [](gpointer p) -> gboolean {
          static_cast<Impl*>(p)->quit(0);
          return G_SOURCE_CONTINUE;
        },
        &a);
  }
  gtk_main();
  return a.exit_code;
}

// ---- the web context: embedded page scheme, automation ---------------------------------------

namespace {

void serve_asset(WebKitURISchemeRequest* request, gpointer) {
  const char* path = webkit_uri_scheme_request_get_path(request);
  auto body = load_asset(path ? path : "");
  if (!body) {
    static constexpr char kNotFound[] = "not found";
    GInputStream* stream =
        g_memory_input_stream_new_from_data(kNotFound, sizeof kNotFound - 1, nullptr);
    WebKitURISchemeResponse* response =
        webkit_uri_scheme_response_new(stream, sizeof kNotFound - 1);
    webkit_uri_scheme_response_set_status(response, 404, "Not Found");
    webkit_uri_scheme_response_set_content_type(response, "text/plain");
    webkit_uri_scheme_request_finish_with_response(request, response);
    g_object_unref(response);
    g_object_unref(stream);
    return;
  }
  const gint64 size = static_cast<gint64>(body->size());
  auto* owned = new std::string(std::move(*body));
  GBytes* bytes = g_bytes_new_with_free_func(
      owned->data(), owned->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
  GInputStream* stream = g_memory_input_stream_new_from_bytes(bytes);
  WebKitURISchemeResponse* response = webkit_uri_scheme_response_new(stream, size);
  webkit_uri_scheme_response_set_status(response, 200, "OK");
  webkit_uri_scheme_response_set_content_type(response,
                                              std::string(content_type_for(path)).c_str());
  SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
  soup_message_headers_append(headers, "Content-Security-Policy",
                              content_security_policy().c_str());
  webkit_uri_scheme_response_set_http_headers(response, headers);
  webkit_uri_scheme_request_finish_with_response(request, response);
  g_object_unref(response);
  g_object_unref(stream);
  g_bytes_unref(bytes);
}

std::string base_dir(Result<std::string> dir) {
  return dir ? *dir : std::string(g_get_tmp_dir()) + "/vellora";
}

}  // namespace

void App::Impl::create_context() {
  const std::string& id = config.identity.identifier;
  // The page's local storage lives in the application's own data folder.
  const std::string data = base_dir(app_data_dir(id)) + "/webkit";
  const char* cache_home = g_get_user_cache_dir();
  const std::string cache = std::string(cache_home ? cache_home : g_get_tmp_dir()) + "/" + id;
  WebKitWebsiteDataManager* manager = webkit_website_data_manager_new(
      "base-data-directory", data.c_str(), "base-cache-directory", cache.c_str(), nullptr);
  context = webkit_web_context_new_with_website_data_manager(manager);
  g_object_unref(manager);

  webkit_web_context_register_uri_scheme(context, kScheme, serve_asset, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  if (options.automation) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(
        context, "automation-started",
        G_CALLBACK(+[](WebKitWebContext*, WebKitAutomationSession* session, gpointer p) {
          auto& a = *static_cast<Impl*>(p);
          WebKitApplicationInfo* info = webkit_application_info_new();
          webkit_application_info_set_name(info, a.config.identity.name.c_str());
          webkit_automation_session_set_application_info(session, info);
          webkit_application_info_unref(info);
          g_signal_connect(session, "create-web-view",
                           G_CALLBACK(+[](WebKitAutomationSession*, gpointer p) -> WebKitWebView* {
                             auto& a = *static_cast<Impl*>(p);
                             return a.windows.empty() ? nullptr : a.windows.front()->view;
                           }),
                           &a);
        }),
        this);
  }
}

// ---- windows -----------------------------------------------------------------------------------

namespace {

gboolean on_delete(GtkWidget*, GdkEvent*, gpointer p) {
  static_cast<WindowHost*>(p)->app->quit(0);
  return TRUE;  // the window goes with the application, after its state is saved
}

gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer p) {
  auto& w = *static_cast<WindowHost*>(p);
  w.app->notify_resized(w);
  return FALSE;
}

gboolean on_window_state(GtkWidget*, GdkEventWindowState*, gpointer p) {
  auto& w = *static_cast<WindowHost*>(p);
  w.app->notify_resized(w);
  return FALSE;
}

// Presses on the page: within the border band of a resizable, undecorated window the shell starts
// a resize (GTK does not for a window without a frame); other primary presses are remembered for a
// move drag the page may ask for.
gboolean on_press(GtkWidget*, GdkEventButton* e, gpointer p) {
  auto& w = *static_cast<WindowHost*>(p);
  if (e->type != GDK_BUTTON_PRESS || e->button != GDK_BUTTON_PRIMARY) return FALSE;
  GtkWindow* win = w.shell.gtk;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(win));
  const bool plain = !gtk_window_is_maximized(win) &&
                     !(gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN));
  if (gdk && plain && gtk_window_get_resizable(win) && !gtk_window_get_decorated(win)) {
    gint ox = 0, oy = 0;
    gdk_window_get_origin(gdk, &ox, &oy);
    const auto edge =
        resize_edge(e->x_root - ox, e->y_root - oy, gtk_widget_get_allocated_width(GTK_WIDGET(win)),
                    gtk_widget_get_allocated_height(GTK_WIDGET(win)));
    if (edge) {
      gtk_window_begin_resize_drag(win, *edge, static_cast<gint>(e->button),
                                   static_cast<gint>(e->x_root), static_cast<gint>(e->y_root),
                                   e->time);
      return TRUE;
    }
  }
  w.pressed = true;
  w.button = e->button;
  w.x_root = e->x_root;
  w.y_root = e->y_root;
  w.time = e->time;
  return FALSE;
}

gboolean on_release(GtkWidget*, GdkEventButton* e, gpointer p) {
  if (e->button == GDK_BUTTON_PRIMARY) static_cast<WindowHost*>(p)->pressed = false;
  return FALSE;
}

// The page stays on its own origin; links elsewhere go through open_in_browser.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer p) {
  auto& w = *static_cast<WindowHost*>(p);
  if (type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION) {
    webkit_policy_decision_ignore(decision);
    return TRUE;
  }
  if (type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitURIRequest* request = webkit_navigation_action_get_request(
      webkit_navigation_policy_decision_get_navigation_action(nav));
  const std::string_view uri = webkit_uri_request_get_uri(request);
  if (is_own_origin(uri, w.app->config.dev_server_url) || uri == "about:blank" ||
      w.app->options.allow_foreign_navigation)
    return FALSE;
  webkit_policy_decision_ignore(decision);
  return TRUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer p) {
  auto& w = *static_cast<WindowHost*>(p);
  // A new document has new callbacks: the old listener ids mean nothing to it.
  if (event == WEBKIT_LOAD_STARTED) w.listeners.clear();
  if (event == WEBKIT_LOAD_COMMITTED) {
    const char* uri = webkit_web_view_get_uri(view);
    w.own_page = uri && is_own_origin(uri, w.app->config.dev_server_url);
  }
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer) {
  // The page's process is gone: start it again rather than leave a dead window.
  webkit_web_view_reload(view);
}

gboolean on_close(WebKitWebView*, gpointer p) {
  static_cast<WindowHost*>(p)->app->quit(0);
  return TRUE;
}

// One bridge message: {cmd, args} with args as JSON text. The answer goes back as JSON text.
struct PendingReply {
  WebKitScriptMessageReply* reply;
  JSCContext* context;
};

void send_reply(PendingReply* p, const Result<Json>& result) {
  // The bytes are handed over, not copied: a large answer's text is held once on this side.
  auto* text = new std::string(result ? "o" : "e" + result.error());
  if (result) json::append_text(*text, result.value());
  GBytes* bytes = g_bytes_new_with_free_func(
      text->data(), text->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, text);
  JSCValue* value = jsc_value_new_string_from_bytes(p->context, bytes);
  g_bytes_unref(bytes);
  webkit_script_message_reply_return_value(p->reply, value);
  g_object_unref(value);
  webkit_script_message_reply_unref(p->reply);
  g_object_unref(p->context);
  delete p;
}

// Exactly one answer, from whichever thread; it is delivered on the main loop. A reply that was
// dropped without an answer still settles the page's promise.
struct ReplyState {
  explicit ReplyState(PendingReply* p) : pending(p) {}
  ~ReplyState() {
    if (answered) return;
    PendingReply* p = pending;
    post_main([p] { send_reply(p, Error{"the command ended without an answer"}); });
  }
  PendingReply* pending;
  std::atomic<bool> answered{false};
};

std::string string_property(JSCValue* object, const char* name) {
  JSCValue* v = jsc_value_object_get_property(object, name);
  std::string out;
  if (v && jsc_value_is_string(v)) {
    char* s = jsc_value_to_string(v);
    out = s ? s : "";
    g_free(s);
  }
  if (v) g_object_unref(v);
  return out;
}

gboolean on_message(WebKitUserContentManager*, JSCValue* message, WebKitScriptMessageReply* reply,
                    gpointer p) {
  auto& w = *static_cast<WindowHost*>(p);
  auto* pending = new PendingReply{webkit_script_message_reply_ref(reply),
                                   JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))};
  if (!w.own_page) {
    send_reply(pending, Error{"the bridge answers only the application's own page"});
    return TRUE;
  }
  if (!jsc_value_is_object(message)) {
    send_reply(pending, Error{"invalid bridge message"});
    return TRUE;
  }
  auto state = std::make_shared<ReplyState>(pending);
  Reply respond = [state](Result<Json> result) {
    if (state->answered.exchange(true)) return;
    PendingReply* p = state->pending;
    auto taken = std::make_shared<Result<Json>>(std::move(result));
    post_main([p, taken] { send_reply(p, *taken); });
  };
  w.app->route(w, string_property(message, "cmd"), string_property(message, "args"),
               std::move(respond));
  return TRUE;
}

}  // namespace

void App::Impl::create_window(const WindowConfig& initial) {
  auto& w = *windows.emplace_back(std::make_unique<WindowHost>());
  w.app = this;
  w.settings = initial;
  const WindowConfig& s = w.settings;

  GtkWindow* win = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  w.shell = {s.label, win};
  gtk_window_set_title(win, s.title.c_str());
  gtk_window_set_default_size(win, s.width, s.height);
  GdkGeometry hints{};
  hints.min_width = s.min_width;
  hints.min_height = s.min_height;
  gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(win, s.resizable);
  gtk_window_set_decorated(win, s.decorations);
  if (s.centred) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  if (!config.icon_rgba.empty() && !icon) {
    icon = gdk_pixbuf_new_from_data(config.icon_rgba.data(), GDK_COLORSPACE_RGB, TRUE, 8,
                                    config.icon_size, config.icon_size, config.icon_size * 4,
                                    nullptr, nullptr);
  }
  if (icon) gtk_window_set_icon(win, icon);
  if (s.transparent) {
    if (GdkVisual* visual = gdk_screen_get_rgba_visual(gtk_widget_get_screen(GTK_WIDGET(win))))
      gtk_widget_set_visual(GTK_WIDGET(win), visual);
    gtk_widget_set_app_paintable(GTK_WIDGET(win), TRUE);
  }

  WebKitUserContentManager* content = webkit_user_content_manager_new();
  const std::string script(bridge_script());
  WebKitUserScript* user_script =
      webkit_user_script_new(script.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                             WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(content, user_script);
  webkit_user_script_unref(user_script);
  g_signal_connect(content,
                   (std::string("script-message-with-reply-received::") + kBridgeHandler).c_str(),
                   G_CALLBACK(on_message), &w);
  webkit_user_content_manager_register_script_message_handler_with_reply(content, kBridgeHandler,
                                                                         nullptr);

  w.view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                   "is-controlled-by-automation", options.automation, nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(w.view);
#ifndef NDEBUG
  webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, options.automation);
  // Composited drawing through software OpenGL took several cores for a page of live values.
  if (!has_render_node())
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  if (s.transparent) {
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(w.view, &clear);
  }
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(w.view));

  g_signal_connect(win, "delete-event", G_CALLBACK(on_delete), &w);
  g_signal_connect(win, "configure-event", G_CALLBACK(on_configure), &w);
  g_signal_connect(win, "window-state-event", G_CALLBACK(on_window_state), &w);
  g_signal_connect(w.view, "button-press-event", G_CALLBACK(on_press), &w);
  g_signal_connect(w.view, "button-release-event", G_CALLBACK(on_release), &w);
  g_signal_connect(w.view, "decide-policy", G_CALLBACK(on_decide_policy), &w);
  g_signal_connect(w.view, "load-changed", G_CALLBACK(on_load_changed), &w);
  g_signal_connect(w.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &w);
  g_signal_connect(w.view, "close", G_CALLBACK(on_close), &w);

  for (auto& p : plugins) p->window_created(w.shell, w.settings);
  gtk_widget_show(GTK_WIDGET(w.view));
  if (w.settings.visible) gtk_widget_show(GTK_WIDGET(win));
}

void App::Impl::load_pages() {
  for (auto& w : windows) {
    const std::string uri = config.dev_server_url.empty()
                                ? std::string(kOwnOrigin) + "/" + w->settings.page
                                : config.dev_server_url;
    webkit_web_view_load_uri(w->view, uri.c_str());
  }
}

void App::Impl::quit(int code) {
  if (quitting) return;
  quitting = true;
  exit_code = code;
  std::vector<ShellWindow> shown;
  for (auto& w : windows) shown.push_back(w->shell);
  for (auto& p : plugins) p->exiting(shown);
  gtk_main_quit();
}

void App::Impl::notify_resized(WindowHost& w) {
  int width = 0, height = 0;
  gtk_window_get_size(w.shell.gtk, &width, &height);
  const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(w.shell.gtk));
  width *= scale;
  height *= scale;
  const bool maximized = gtk_window_is_maximized(w.shell.gtk);
  if (width == w.last_width && height == w.last_height && maximized == w.last_maximized) return;
  w.last_width = width;
  w.last_height = height;
  w.last_maximized = maximized;
  AppHandle handle;
  handle.link_ = link;
  handle.emit(kResizedEvent, Json{{"width", width}, {"height", height}});
}

void App::Impl::deliver_events(bool starts_round) {
  std::vector<EventQueue::Event> events;
  {
    std::lock_guard lock(link->mutex);
    if (starts_round) {
      link->round_start = g_get_monotonic_time();
      link->round_left = link->events.size();
      link->urgent_waiting = false;
    }
    events = link->events.take(std::min(kEventsPerEvaluation, link->round_left));
    link->round_left -= events.size();
  }
  for (auto& w : windows) {
    // One JSON text of [listener ids, event, payload text] entries, handed to one function whose
    // code never changes: the page parses data, not a new script per evaluation.
    std::string batch;
    for (const auto& [event, payload] : events) {
      auto it = w->listeners.find(event);
      if (it == w->listeners.end() || it->second.empty()) continue;
      batch += batch.empty() ? "[[" : ",[";
      batch +=
          dump(Json(it->second)) + "," + dump(Json(event)) + "," + dump(Json(dump(payload))) + "]";
    }
    if (batch.empty()) continue;
    batch += "]";
    GVariantDict args;
    g_variant_dict_init(&args, nullptr);
    g_variant_dict_insert_value(&args, "batch", g_variant_new_string(batch.c_str()));
    GVariant* arguments = g_variant_ref_sink(g_variant_dict_end(&args));
    ++evaluations_in_flight;
    webkit_web_view_call_async_javascript_function(
        w->view, kDeliverBody, -1, arguments, nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer data) {
          std::unique_ptr<std::shared_ptr<detail::Link>> link(
              static_cast<std::shared_ptr<detail::Link>*>(data));
          GError* error = nullptr;
          if (JSCValue* value = webkit_web_view_call_async_javascript_function_finish(
                  WEBKIT_WEB_VIEW(view), result, &error))
            g_object_unref(value);
          if (error) g_error_free(error);
          if ((*link)->app) (*link)->app->evaluation_done();
        },
        new std::shared_ptr<detail::Link>(link));
    g_variant_unref(arguments);
  }
  if (evaluations_in_flight == 0) evaluation_done();
}

void App::Impl::evaluation_done() {
  if (evaluations_in_flight > 0 && --evaluations_in_flight > 0) return;
  {
    std::lock_guard lock(link->mutex);
    if (link->round_left == 0 || link->events.empty()) {
      link->round_left = 0;
      link->state = detail::Link::State::idle;
      if (!link->events.empty()) detail::schedule(link, link->urgent_waiting);
      return;
    }
  }
  auto l = link;
  post_main([l] {
    if (l->app) l->app->deliver_events(false);
  });
}

void App::Impl::route(WindowHost& w, const std::string& name, const std::string& args,
                      Reply reply) {
  if (!starts_with(name, kShellCommandPrefix)) {
    if (!commands || !commands(name, args, reply))
      reply(Error{fmt::format("Command {} not found", name)});
    return;
  }
  if (!config.capability || !config.capability->allows(w.shell.label, name)) {
    reply(Error{fmt::format("Command {} not allowed by ACL", name)});
    return;
  }
  auto read = json::parse(args);
  const Json& parsed = read.value;
  if (read.error || !parsed.is_object()) {
    reply(Error{fmt::format("invalid args for command {}: expected an object", name)});
    return;
  }
  if (auto answer = shell_command(w, name, parsed)) {
    reply(std::move(*answer));
    return;
  }
  for (auto& p : plugins) {
    if (auto answer = p->command(w.shell, name, parsed)) {
      reply(std::move(*answer));
      return;
    }
  }
  reply(Error{fmt::format("Command {} not found", name)});
}

namespace {

Result<std::string> string_arg(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return Error{fmt::format("missing field `{}`", key)};
  return it->get<std::string>();
}

Result<long long> integer_arg(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_number_integer())
    return Error{fmt::format("missing field `{}`", key)};
  return it->get<long long>();
}

Json size_json(int w, int h) { return Json{{"width", w}, {"height", h}}; }
Json position_json(int x, int y) { return Json{{"x", x}, {"y", y}}; }

}  // namespace

std::optional<Result<Json>> App::Impl::shell_command(WindowHost& w, std::string_view name,
                                                     const Json& args) {
  GtkWindow* win = w.shell.gtk;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(win));
  const GdkWindowState state = gdk ? gdk_window_get_state(gdk) : GdkWindowState{};
  const int scale = gtk_widget_get_scale_factor(GTK_WIDGET(win));
  const Json ok = nullptr;

  if (name == "shell:event.listen" || name == "shell:event.unlisten") {
    auto event = string_arg(args, "event");
    if (!event) return Result<Json>(std::move(event).take_error());
    auto id = integer_arg(args, "id");
    if (!id) return Result<Json>(std::move(id).take_error());
    if (name == "shell:event.listen") {
      w.listeners[*event].insert(*id);
    } else if (auto it = w.listeners.find(*event); it != w.listeners.end()) {
      it->second.erase(*id);
      if (it->second.empty()) w.listeners.erase(it);
    }
    return Result<Json>(ok);
  }
  if (name == "shell:event.emit") {
    auto event = string_arg(args, "event");
    if (!event) return Result<Json>(std::move(event).take_error());
    AppHandle handle;
    handle.link_ = link;
    handle.emit(*event, args.contains("payload") ? args["payload"] : Json(nullptr));
    return Result<Json>(ok);
  }
  if (name == "shell:window.minimize") {
    gtk_window_iconify(win);
    return Result<Json>(ok);
  }
  if (name == "shell:window.toggle_maximize" || name == "shell:window.drag_region_double_click") {
    if (gtk_window_is_maximized(win))
      gtk_window_unmaximize(win);
    else if (gtk_window_get_resizable(win))
      gtk_window_maximize(win);
    return Result<Json>(ok);
  }
  if (name == "shell:window.close") {
    // Answer first; the application then ends as when the window's close button is used.
    auto handle_link = link;
    post_main([handle_link] {
      if (handle_link->app) handle_link->app->quit(0);
    });
    return Result<Json>(ok);
  }
  if (name == "shell:window.start_drag") {
    // Only while the button that began it is still down: a drag begun after the release would
    // follow the pointer until the next click.
    if (w.pressed) {
      w.pressed = false;
      gtk_window_begin_move_drag(win, static_cast<gint>(w.button), static_cast<gint>(w.x_root),
                                 static_cast<gint>(w.y_root), w.time);
    }
    return Result<Json>(ok);
  }
  if (name == "shell:window.is_maximized")
    return Result<Json>(Json(bool(gtk_window_is_maximized(win))));
  if (name == "shell:window.is_minimized")
    return Result<Json>(Json(bool(state & GDK_WINDOW_STATE_ICONIFIED)));
  if (name == "shell:window.is_fullscreen")
    return Result<Json>(Json(bool(state & GDK_WINDOW_STATE_FULLSCREEN)));
  if (name == "shell:window.is_focused") return Result<Json>(Json(bool(gtk_window_is_active(win))));
  if (name == "shell:window.is_decorated")
    return Result<Json>(Json(bool(gtk_window_get_decorated(win))));
  if (name == "shell:window.is_resizable")
    return Result<Json>(Json(bool(gtk_window_get_resizable(win))));
  if (name == "shell:window.is_visible")
    return Result<Json>(Json(bool(gtk_widget_get_visible(GTK_WIDGET(win)))));
  if (name == "shell:window.title") return Result<Json>(Json(gtk_window_get_title(win)));
  if (name == "shell:window.scale_factor") return Result<Json>(Json(scale));
  if (name == "shell:window.inner_size" || name == "shell:window.outer_size") {
    int width = 0, height = 0;
    gtk_window_get_size(win, &width, &height);
    return Result<Json>(size_json(width * scale, height * scale));
  }
  if (name == "shell:window.inner_position" || name == "shell:window.outer_position") {
    int x = 0, y = 0;
    gtk_window_get_position(win, &x, &y);
    return Result<Json>(position_json(x * scale, y * scale));
  }
  if (name == "shell:webview.set_zoom") {
    auto it = args.find("value");
    if (it == args.end() || !it->is_number()) return Result<Json>(Error{"missing field `value`"});
    const double value = it->get<double>();
    if (!std::isfinite(value) || value <= 0)
      return Result<Json>(Error{fmt::format("invalid zoom factor {}", value)});
    webkit_web_view_set_zoom_level(w.view, value);
    return Result<Json>(ok);
  }
  if (name == "shell:app.version") return Result<Json>(Json(config.identity.version));
  if (name == "shell:app.identifier") return Result<Json>(Json(config.identity.identifier));
  return std::nullopt;
}

}  // namespace vellora::shell
