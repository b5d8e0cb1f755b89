#include "shell/plugins.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <vector>

#include "shell/paths.h"
#include "shell/window_state.h"

namespace vellora::shell {

namespace {

Result<std::string> window_state_path(const AppConfig& config) {
  auto dir = app_config_dir(config.identity.identifier);
  if (!dir) return Error{"cannot resolve the configuration directory: " + dir.error()};
  return *dir + "/" + std::string(kWindowStateFile);
}

class WindowStateReset final : public Plugin {
 public:
  explicit WindowStateReset(bool reset) : reset_(reset) {}
  std::string_view name() const override { return "window-state-reset"; }

  Result<void> init(const AppConfig& config) override {
    if (!reset_) return {};
    auto path = VL_TRY(window_state_path(config));
    ::unlink(path.c_str());  // a missing file or a refusal leaves the start running
    return {};
  }

 private:
  bool reset_;
};

// Normal (neither maximized nor full-screen) geometry of one window, followed through its
// configure events.
struct Tracked {
  std::string label;
  GtkWindow* window = nullptr;
  int x = 0, y = 0, width = 0, height = 0;
  int before_x = 0, before_y = 0, before_width = 0, before_height = 0;
  bool maximized = false;
  bool fullscreen = false;
};

class WindowStatePlugin final : public Plugin {
 public:
  std::string_view name() const override { return "window-state"; }

  Result<void> init(const AppConfig& config) override {
    path_ = VL_TRY(window_state_path(config));
    saved_ = read_window_states(path_);
    return {};
  }

  void window_created(const ShellWindow& w, WindowConfig& settings) override {
    auto& t = *tracked_.emplace_back(std::make_unique<Tracked>());
    t.label = w.label;
    t.window = w.gtk;
    t.width = t.before_width = settings.width;
    t.height = t.before_height = settings.height;
    if (auto it = saved_.find(w.label); it != saved_.end()) restore(t, it->second, settings);
    g_signal_connect(w.gtk, "configure-event", G_CALLBACK(on_configure), &t);
    g_signal_connect(w.gtk, "window-state-event", G_CALLBACK(on_state), &t);
  }

  void exiting(std::span<const ShellWindow>) override {
    for (const auto& t : tracked_) {
      WindowRecord r;
      r.width = t->width;
      r.height = t->height;
      gtk_window_get_position(t->window, &r.x, &r.y);
      r.prev_x = t->x;
      r.prev_y = t->y;
      r.maximized = t->maximized;
      r.fullscreen = t->fullscreen;
      r.visible = gtk_widget_get_visible(GTK_WIDGET(t->window));
      r.decorated = gtk_window_get_decorated(t->window);
      saved_[t->label] = r;
    }
    if (auto r = write_window_states(path_, saved_); !r)
      std::fprintf(stderr, "vellora: cannot save the window state: %s\n", r.error().c_str());
  }

 private:
  static bool on_screen(int x, int y, int width, int height) {
    GdkDisplay* display = gdk_display_get_default();
    if (!display) return false;
    for (int i = 0, n = gdk_display_get_n_monitors(display); i < n; ++i) {
      GdkRectangle m;
      gdk_monitor_get_geometry(gdk_display_get_monitor(display, i), &m);
      if (x < m.x + m.width && x + width > m.x && y < m.y + m.height && y + height > m.y)
        return true;
    }
    return false;
  }

  static void restore(Tracked& t, const WindowRecord& r, WindowConfig& settings) {
    gtk_window_set_decorated(t.window, r.decorated);
    if (r.width > 0 && r.height > 0) {
      t.width = t.before_width = std::max(r.width, settings.min_width);
      t.height = t.before_height = std::max(r.height, settings.min_height);
      gtk_window_set_default_size(t.window, t.width, t.height);
    }
    // The normal position; a maximized window returns there when it is restored. A position on no
    // monitor (one that has since been unplugged) would leave the window out of reach: it stays
    // centred instead.
    const int x = r.maximized ? r.prev_x : r.x;
    const int y = r.maximized ? r.prev_y : r.y;
    if (on_screen(x, y, t.width, t.height)) {
      gtk_window_set_position(t.window, GTK_WIN_POS_NONE);
      gtk_window_move(t.window, x, y);
      t.x = t.before_x = x;
      t.y = t.before_y = y;
    }
    if (r.maximized) gtk_window_maximize(t.window);
    if (r.fullscreen) gtk_window_fullscreen(t.window);
    // `visible` is kept in the file but never hides the window: a start always shows it, or the
    // program would run with no window to close.
  }

  static gboolean on_configure(GtkWidget*, GdkEventConfigure*, gpointer data) {
    auto& t = *static_cast<Tracked*>(data);
    if (t.maximized || t.fullscreen) return FALSE;
    t.before_x = t.x, t.before_y = t.y, t.before_width = t.width, t.before_height = t.height;
    gtk_window_get_position(t.window, &t.x, &t.y);
    gtk_window_get_size(t.window, &t.width, &t.height);
    return FALSE;
  }

  static gboolean on_state(GtkWidget*, GdkEventWindowState* e, gpointer data) {
    auto& t = *static_cast<Tracked*>(data);
    const bool was_normal = !t.maximized && !t.fullscreen;
    t.maximized = e->new_window_state & GDK_WINDOW_STATE_MAXIMIZED;
    t.fullscreen = e->new_window_state & GDK_WINDOW_STATE_FULLSCREEN;
    // The configure event of the maximized size may come before this notice: then the last
    // "normal" geometry taken is already the maximized one, and the one before it is the real one.
    if (was_normal && (t.maximized || t.fullscreen)) {
      int w = 0, h = 0;
      gtk_window_get_size(t.window, &w, &h);
      if (w == t.width && h == t.height && (w != t.before_width || h != t.before_height)) {
        t.x = t.before_x, t.y = t.before_y, t.width = t.before_width, t.height = t.before_height;
      }
    }
    return FALSE;
  }

  std::string path_;
  WindowStates saved_;
  std::vector<std::unique_ptr<Tracked>> tracked_;
};

// The clipboard: its one command the page may call, `shell:clipboard.write_text`, is in the shell's
// command table with the others; reading the clipboard is not granted.
class ClipboardPlugin final : public Plugin {
 public:
  std::string_view name() const override { return "clipboard"; }
};

}  // namespace

bool reset_requested(std::span<const char* const> args) {
  return std::any_of(args.begin(), args.end(),
                     [](const char* a) { return a && std::strcmp(a, "--reset") == 0; });
}

std::unique_ptr<Plugin> make_window_state_reset_plugin(bool reset) {
  return std::make_unique<WindowStateReset>(reset);
}

std::unique_ptr<Plugin> make_window_state_plugin() { return std::make_unique<WindowStatePlugin>(); }

std::unique_ptr<Plugin> make_clipboard_plugin() { return std::make_unique<ClipboardPlugin>(); }

}  // namespace vellora::shell
