// The application: its builder, the web context that serves the embedded page, the windows and
// their GTK signals. The page bridge is in bridge.cpp, the shell's commands in window_commands.cpp.
#include "shell/shell.h"

#include <fmt/format.h>
#include <glib-unix.h>
#include <gtk/gtk.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <csignal>
#include <cstdio>

#include "runtime/private_dirs.h"
#include "shell/assets.h"
#include "shell/gpu.h"
#include "shell/host.h"
#include "shell/origin.h"
#include "shell/paths.h"
#include "shell/resize_edge.h"

namespace vellora::shell {

namespace {

// Must match the scheme of kOwnOrigin, or load_pages would load pages that nothing serves.
constexpr const char* kScheme = "vellora";
constexpr const char* kResizedEvent = "shell:window-resized";

}  // namespace

// The function moves to the heap and the idle source owns it: returning G_SOURCE_REMOVE runs it
// once, and the destroy notify then deletes it. g_idle_add_full may be called from any thread,
// which lets AppHandle reach the main loop.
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

// Windows are destroyed before the icon and the context they use are released.
App::Impl::~Impl() {
  for (auto& w : windows)
    if (w->shell.gtk) gtk_widget_destroy(GTK_WIDGET(w->shell.gtk));
  if (icon) g_object_unref(icon);
  if (context) g_object_unref(context);
}

AppHandle App::Impl::handle() const {
  AppHandle h;
  h.link_ = link;
  return h;
}

// ---- AppHandle -------------------------------------------------------------------------------

void AppHandle::request_exit(int code) const {
  // The copied link outlives the App; once App's destructor has cleared link->app, the request is
  // dropped.
  auto link = link_;
  post_main([link, code] {
    if (link->app) link->app->quit(code);
  });
}

void AppHandle::run_on_main(std::function<void()> fn) const {
  auto link = link_;
  // As with request_exit, fn runs on the main loop only while an App is linked.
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

// Plugins initialise before GTK, in registration order; the first failure ends the build with that
// plugin's name, and later plugins are not initialised.
Result<std::unique_ptr<App>> Builder::build(AppConfig config) {
  for (auto& p : plugins_) {
    if (auto r = p->init(config); !r)
      return Error{fmt::format("plugin `{}` failed to initialise: {}", p->name(), r.error())};
  }
  g_set_prgname(config.package.package_name.c_str());
  g_set_application_name(config.identity.name.c_str());
  // Without a display this fails instead of aborting.
  if (!gtk_init_check(nullptr, nullptr)) return Error{"cannot open the display"};

  auto impl = std::make_unique<App::Impl>();
  impl->config = std::move(config);
  impl->plugins = std::move(plugins_);
  impl->setup = std::move(setup_);
  impl->commands = std::move(commands_);
  impl->options = options_;
  // AppHandles taken from the builder before build share this link, so they reach this App once
  // app is set.
  impl->link = handle_.link_;
  {
    // Locked because handles on any thread share the link.
    std::lock_guard lock(impl->link->mutex);
    impl->link->app = impl.get();
  }
  return std::unique_ptr<App>(new App(std::move(impl)));
}

// ---- App -------------------------------------------------------------------------------------

App::App(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Clearing app under the lock makes handles that outlive the App drop their requests instead of
// touching freed state.
App::~App() {
  std::lock_guard lock(impl_->link->mutex);
  impl_->link->app = nullptr;
}

// The context comes first, since create_window builds each web view on it; the windows follow in
// configured order.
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
            // _exit ends the process at once, without destructors and without saving window state,
            // so no page loads after a failed setup.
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
    // The handler stays installed; quit ignores repeats, so a second signal does nothing more.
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
    // The static text lives as long as the program, so the stream needs no free function.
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
  // The body moves to the heap and GBytes frees it with its last reference, so the stream may
  // outlive this call without a copy.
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

// A data directory that cannot be resolved falls back to a vellora folder in the temporary
// directory.
std::string base_dir(Result<std::string> dir) {
  return dir ? *dir : std::string(g_get_tmp_dir()) + "/vellora";
}

// Makes a folder of the web view's (and the folders missing above it) 0700, whatever the umask, so
// that what the view stores inside is the user's alone; one that cannot be made is left to the
// view. Fails for a folder another user owns: nothing may be written there.
Result<void> prepare_web_folder(const std::string& folder) {
  // The first check refuses before make_private_dirs touches anything; the second judges the
  // result, since a failure of make_private_dirs itself is ignored.
  VL_TRYV(check_own(folder));
  (void)make_private_dirs(folder);
  return check_own(folder);
}

}  // namespace

// Storage goes below the app data folder, and the cache below the user cache folder (or the
// temporary directory), named by the identifier. The view keeps data on disk only if all three
// folders pass; otherwise it gets an ephemeral manager.
void App::Impl::create_context() {
  const std::string& id = config.identity.identifier;
  // The page's local storage lives in the application's own data folder.
  const std::string app_data = base_dir(app_data_dir(id));
  const std::string data = app_data + "/webkit";
  const char* cache_home = g_get_user_cache_dir();
  const std::string cache = std::string(cache_home ? cache_home : g_get_tmp_dir()) + "/" + id;
  Result<void> ready = check_own(app_data);
  // The checks run in order and stop at the first failure, whose message is printed below.
  if (ready) ready = prepare_web_folder(data);
  if (ready) ready = prepare_web_folder(cache);
  WebKitWebsiteDataManager* manager = nullptr;
  if (ready) {
    manager = webkit_website_data_manager_new("base-data-directory", data.c_str(),
                                              "base-cache-directory", cache.c_str(), nullptr);
  } else {
    // Another user's data folder ends the start in the setup hook, before the page loads; any
    // other foreign folder leaves the view without storage of its own for this run.
    std::fprintf(stderr, "vellora: the web view keeps no data on disk: %s\n",
                 ready.error().c_str());
    manager = webkit_website_data_manager_new_ephemeral();
  }
  context = webkit_web_context_new_with_website_data_manager(manager);
  // The context keeps its own reference to the manager.
  g_object_unref(manager);

  webkit_web_context_register_uri_scheme(context, kScheme, serve_asset, nullptr, nullptr);
  WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
  // Marked secure and CORS-enabled, so pages on the scheme are treated like pages on a secure
  // origin and may make cross-origin requests to it.
  webkit_security_manager_register_uri_scheme_as_secure(security, kScheme);
  webkit_security_manager_register_uri_scheme_as_cors_enabled(security, kScheme);

  // Only with automation: a session gets the app's name and drives the first window's view, and
  // none is offered when there are no windows.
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

// quit lets plugins save state while the window is still up; the window itself is destroyed later,
// in ~Impl.
gboolean on_delete(GtkWidget*, GdkEvent*, gpointer p) {
  static_cast<WindowHost*>(p)->app->quit(0);
  return TRUE;  // the window goes with the application, after its state is saved
}

// Configure and window-state events both go to notify_resized, which drops repeats.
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
  // Only plain primary presses count; GDK's double- and triple-click events pass to the page
  // untouched.
  if (e->type != GDK_BUTTON_PRESS || e->button != GDK_BUTTON_PRIMARY) return FALSE;
  GtkWindow* win = w.shell.gtk;
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(win));
  // Maximized or full-screen windows are not resized from their edges.
  const bool plain = !gtk_window_is_maximized(win) &&
                     !(gdk && (gdk_window_get_state(gdk) & GDK_WINDOW_STATE_FULLSCREEN));
  if (gdk && plain && gtk_window_get_resizable(win) && !gtk_window_get_decorated(win)) {
    gint ox = 0, oy = 0;
    // The root position less the window's origin gives the press relative to the toplevel,
    // whatever widget received it.
    gdk_window_get_origin(gdk, &ox, &oy);
    const auto edge =
        resize_edge(e->x_root - ox, e->y_root - oy, gtk_widget_get_allocated_width(GTK_WIDGET(win)),
                    gtk_widget_get_allocated_height(GTK_WIDGET(win)));
    if (edge) {
      gtk_window_begin_resize_drag(win, *edge, static_cast<gint>(e->button),
                                   static_cast<gint>(e->x_root), static_cast<gint>(e->y_root),
                                   e->time);
      // Handled, so the page never sees a press that started a resize.
      return TRUE;
    }
  }
  // The button, root position and time are what a later move drag must be started with; returning
  // FALSE still gives the press to the page.
  w.pressed = true;
  w.button = e->button;
  w.x_root = e->x_root;
  w.y_root = e->y_root;
  w.time = e->time;
  return FALSE;
}

gboolean on_release(GtkWidget*, GdkEventButton* e, gpointer p) {
  // Any primary release clears the record, so a move request after the release finds no press.
  if (e->button == GDK_BUTTON_PRIMARY) static_cast<WindowHost*>(p)->pressed = false;
  return FALSE;
}

// Under automation every navigation's outcome is a line on standard output, so that a test waits
// for a refusal or a load instead of for time.
void note_navigation(const WindowHost& w, std::string_view outcome, std::string_view uri) {
  if (!w.app->options.automation) return;
  std::fputs(fmt::format("vellora: navigation {}: {}\n", outcome, uri).c_str(), stdout);
  // Flushed at once, so a test reading stdout through a pipe sees each line as it happens.
  std::fflush(stdout);
}

// The page stays on its own origin; links elsewhere go through open_in_browser.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision,
                          WebKitPolicyDecisionType type, gpointer p) {
  auto& w = *static_cast<WindowHost*>(p);
  if (type != WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION &&
      type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION)
    return FALSE;
  auto* nav = WEBKIT_NAVIGATION_POLICY_DECISION(decision);
  WebKitURIRequest* request = webkit_navigation_action_get_request(
      webkit_navigation_policy_decision_get_navigation_action(nav));
  const std::string_view uri = webkit_uri_request_get_uri(request);
  // New-window requests are always refused. A navigation in place passes for the own origin, for
  // about:blank, or when foreign navigation is allowed; a link to a page on another host is
  // ignored and noted as refused.
  if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION &&
      (is_own_origin(uri, w.app->config.dev_server_url) || uri == "about:blank" ||
       w.app->options.allow_foreign_navigation))
    return FALSE;
  webkit_policy_decision_ignore(decision);
  note_navigation(w, "refused", uri);
  return TRUE;
}

void on_load_changed(WebKitWebView* view, WebKitLoadEvent event, gpointer p) {
  auto& w = *static_cast<WindowHost*>(p);
  // A new document has new callbacks: the old listener ids mean nothing to it.
  if (event == WEBKIT_LOAD_STARTED) w.listeners.clear();
  // At commit the view's URI is that of the document now shown, after any redirect.
  if (event == WEBKIT_LOAD_COMMITTED) {
    const char* uri = webkit_web_view_get_uri(view);
    w.own_page = uri && is_own_origin(uri, w.app->config.dev_server_url);
  }
  if (event == WEBKIT_LOAD_FINISHED) {
    const char* uri = webkit_web_view_get_uri(view);
    note_navigation(w, "finished", uri ? uri : "");
  }
}

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason, gpointer) {
  // The page's process is gone: start it again rather than leave a dead window.
  webkit_web_view_reload(view);
}

gboolean on_close(WebKitWebView*, gpointer p) {
  // A close request from the page quits the whole application, like the window's close button.
  static_cast<WindowHost*>(p)->app->quit(0);
  return TRUE;
}

}  // namespace

// Builds one toplevel with its web view and handlers, all holding &w. The WindowHost is allocated
// on its own in windows, so that pointer stays valid as more windows are added.
void App::Impl::create_window(const WindowConfig& initial) {
  auto& w = *windows.emplace_back(std::make_unique<WindowHost>());
  w.app = this;
  w.settings = initial;
  // s refers to the host's copy, which plugins may change before the window is shown.
  const WindowConfig& s = w.settings;

  GtkWindow* win = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
  w.shell = {s.label, win};
  gtk_window_set_title(win, s.title.c_str());
  gtk_window_set_default_size(win, s.width, s.height);
  GdkGeometry hints{};
  hints.min_width = s.min_width;
  hints.min_height = s.min_height;
  // The minimum size goes in as a geometry hint, so it binds user resizes as well.
  gtk_window_set_geometry_hints(win, nullptr, &hints, GDK_HINT_MIN_SIZE);
  gtk_window_set_resizable(win, s.resizable);
  gtk_window_set_decorated(win, s.decorations);
  if (s.centred) gtk_window_set_position(win, GTK_WIN_POS_CENTER);
  // The pixbuf is made once, for the first window, and shared by all. It points into
  // config.icon_rgba without copying (no destroy function), so that buffer must stay unchanged
  // while the icon lives; the rowstride is icon_size * 4 for RGBA.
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

  // The bridge is connected to the content manager before the view is created with it.
  WebKitUserContentManager* content = webkit_user_content_manager_new();
  connect_bridge(content, w);

  w.view = WEBKIT_WEB_VIEW(
      g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                   "is-controlled-by-automation", options.automation, nullptr));
  g_object_unref(content);
  WebKitSettings* settings = webkit_web_view_get_settings(w.view);
#ifndef NDEBUG
  webkit_settings_set_enable_developer_extras(settings, TRUE);
#endif
  // Console messages reach stdout only under automation, next to the navigation lines.
  webkit_settings_set_enable_write_console_messages_to_stdout(settings, options.automation);
  // Composited drawing through software OpenGL took several cores for a page of live values.
  if (!has_render_node())
    webkit_settings_set_hardware_acceleration_policy(settings,
                                                     WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER);
  if (s.transparent) {
    // A clear background lets the RGBA visual show through wherever the page draws nothing.
    GdkRGBA clear{0, 0, 0, 0};
    webkit_web_view_set_background_color(w.view, &clear);
  }
  gtk_container_add(GTK_CONTAINER(win), GTK_WIDGET(w.view));

  // Each handler gets &w, which lives until the Impl is destroyed, after the windows.
  g_signal_connect(win, "delete-event", G_CALLBACK(on_delete), &w);
  g_signal_connect(win, "configure-event", G_CALLBACK(on_configure), &w);
  g_signal_connect(win, "window-state-event", G_CALLBACK(on_window_state), &w);
  g_signal_connect(w.view, "button-press-event", G_CALLBACK(on_press), &w);
  g_signal_connect(w.view, "button-release-event", G_CALLBACK(on_release), &w);
  g_signal_connect(w.view, "decide-policy", G_CALLBACK(on_decide_policy), &w);
  g_signal_connect(w.view, "load-changed", G_CALLBACK(on_load_changed), &w);
  g_signal_connect(w.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &w);
  g_signal_connect(w.view, "close", G_CALLBACK(on_close), &w);

  // Plugins run after the handlers are connected and before anything is shown, so a restored size,
  // position or maximized state applies before the window maps.
  for (auto& p : plugins) p->window_created(w.shell, w.settings);
  gtk_widget_show(GTK_WIDGET(w.view));
  // The view is shown first so that it appears with the window; a window set invisible stays
  // hidden with its view ready.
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

// Runs once, and later calls from more signals or close requests return at once. Plugins see every
// window before the loop stops, while the windows are still shown, so their state can still be
// read.
void App::Impl::quit(int code) {
  if (quitting) return;
  quitting = true;
  exit_code = code;
  std::vector<ShellWindow> shown;
  for (auto& w : windows) shown.push_back(w->shell);
  for (auto& p : plugins) p->exiting(shown);
  // Only ends gtk_main; the windows are destroyed with the Impl.
  gtk_main_quit();
}

// Reports the size in device pixels, so 800x600 at scale 2 is sent as 1600x1200. A repeat of the
// same size and maximized state emits nothing, since configure events also come for moves.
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
  handle().emit(kResizedEvent, Json{{"width", width}, {"height", height}});
}

}  // namespace vellora::shell
