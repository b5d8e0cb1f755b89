/*
 * Implements the shell's built-in commands as one constant table of name and handler pairs. Each
 * handler gets the window host and the argument object, reads its required fields through
 * string_arg or integer_arg, and then acts on the GTK window, the WebKit view, the clipboard or
 * the window's listener map. It answers a JSON value, which is null when there is nothing to
 * report. Compile-time asserts keep the table sorted and free of duplicate names, so
 * find_window_command can binary-search it. Handlers touch GTK objects directly, so they depend on
 * the main-thread call the header promises.
 */
#include "shell/window_commands.h"

#include <fmt/format.h>

#include <algorithm>
#include <array>
#include <cmath>

#include "shell/host.h"

namespace vellora::shell {

namespace {

using namespace std::string_view_literals;

// A field that is present but not a string gets the same "missing field" error as an absent one.
Result<std::string> string_arg(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_string()) return Error{fmt::format("missing field `{}`", key)};
  return it->get<std::string>();
}

// Only JSON integers pass, so 3.0 is refused even though its value is whole.
Result<long long> integer_arg(const Json& args, const char* key) {
  auto it = args.find(key);
  if (it == args.end() || !it->is_number_integer())
    return Error{fmt::format("missing field `{}`", key)};
  return it->get<long long>();
}

GtkWindow* gtk(WindowHost& w) { return w.shell.gtk; }
// The integer scale of the window's widget, for example 2 on a doubled display. size and position
// multiply by it to turn logical units into physical pixels.
int scale(WindowHost& w) { return gtk_widget_get_scale_factor(GTK_WIDGET(gtk(w))); }
// Answers false while the widget has no GdkWindow yet, so is_minimized and is_fullscreen report
// false before the window is realized.
bool in_state(WindowHost& w, GdkWindowState flag) {
  GdkWindow* gdk = gtk_widget_get_window(GTK_WIDGET(gtk(w)));
  return gdk && (gdk_window_get_state(gdk) & flag);
}

// ---- events ----

Result<Json> listen(WindowHost& w, const Json& args) {
  auto event = VL_TRY(string_arg(args, "event"));
  auto id = VL_TRY(integer_arg(args, "id"));
  // operator[] creates the event's entry on the first listen for that event name.
  w.listeners[event].insert(id);
  return Json(nullptr);
}

Result<Json> unlisten(WindowHost& w, const Json& args) {
  auto event = VL_TRY(string_arg(args, "event"));
  auto id = VL_TRY(integer_arg(args, "id"));
  // Unlistening an unknown event or id does nothing. An entry left empty is erased, so the map
  // holds only events that still have listeners.
  if (auto it = w.listeners.find(event); it != w.listeners.end()) {
    it->second.erase(id);
    if (it->second.empty()) w.listeners.erase(it);
  }
  return Json(nullptr);
}

Result<Json> emit(WindowHost& w, const Json& args) {
  auto event = VL_TRY(string_arg(args, "event"));
  // An absent payload is sent as null. Sending through the app handle reaches the listeners of
  // every window, including this one.
  w.app->handle().emit(std::move(event),
                       args.contains("payload") ? args["payload"] : Json(nullptr));
  return Json(nullptr);
}

// ---- operations on the window ----

Result<Json> minimize(WindowHost& w, const Json&) {
  gtk_window_iconify(gtk(w));
  return Json(nullptr);
}

// A maximized window is always unmaximized, but only a resizable window is maximized, so the
// toggle leaves a fixed-size window unchanged.
Result<Json> toggle_maximize(WindowHost& w, const Json&) {
  if (gtk_window_is_maximized(gtk(w)))
    gtk_window_unmaximize(gtk(w));
  else if (gtk_window_get_resizable(gtk(w)))
    gtk_window_maximize(gtk(w));
  return Json(nullptr);
}

Result<Json> close(WindowHost& w, const Json&) {
  // Answer first; the application then ends as when the window's close button is used.
  post_main([link = w.app->link] {
    // The posted call runs on a later loop pass, after the null answer has gone out. The app may
    // have ended by then, so the link is checked first.
    if (link->app) link->app->quit(0);
  });
  return Json(nullptr);
}

Result<Json> start_drag(WindowHost& w, const Json&) {
  // Only while the button that began it is still down: a drag begun after the release would
  // follow the pointer until the next click.
  if (w.pressed) {
    // Clearing the flag makes a second start_drag for the same press do nothing.
    w.pressed = false;
    // Hands GTK the button, root coordinates and timestamp stored in the host for that press, so
    // the move starts from where the press happened.
    gtk_window_begin_move_drag(gtk(w), static_cast<gint>(w.button), static_cast<gint>(w.x_root),
                               static_cast<gint>(w.y_root), w.time);
  }
  return Json(nullptr);
}

// ---- queries ----

Result<Json> is_maximized(WindowHost& w, const Json&) {
  return Json(bool(gtk_window_is_maximized(gtk(w))));
}
Result<Json> is_minimized(WindowHost& w, const Json&) {
  return Json(in_state(w, GDK_WINDOW_STATE_ICONIFIED));
}
Result<Json> is_fullscreen(WindowHost& w, const Json&) {
  return Json(in_state(w, GDK_WINDOW_STATE_FULLSCREEN));
}
Result<Json> is_focused(WindowHost& w, const Json&) {
  return Json(bool(gtk_window_is_active(gtk(w))));
}
Result<Json> is_decorated(WindowHost& w, const Json&) {
  return Json(bool(gtk_window_get_decorated(gtk(w))));
}
Result<Json> is_resizable(WindowHost& w, const Json&) {
  return Json(bool(gtk_window_get_resizable(gtk(w))));
}
Result<Json> is_visible(WindowHost& w, const Json&) {
  return Json(bool(gtk_widget_get_visible(GTK_WIDGET(gtk(w)))));
}
// Both the inner and outer size commands map here, so they give the same numbers.
Result<Json> title(WindowHost& w, const Json&) { return Json(gtk_window_get_title(gtk(w))); }
Result<Json> scale_factor(WindowHost& w, const Json&) { return Json(scale(w)); }

// Sizes and positions in physical pixels.
Result<Json> size(WindowHost& w, const Json&) {
  int width = 0, height = 0;
  gtk_window_get_size(gtk(w), &width, &height);
  // A window of 800 by 600 logical units at scale 2 answers width 1600 and height 1200.
  return Json{{"width", width * scale(w)}, {"height", height * scale(w)}};
}
Result<Json> position(WindowHost& w, const Json&) {
  int x = 0, y = 0;
  gtk_window_get_position(gtk(w), &x, &y);
  return Json{{"x", x * scale(w)}, {"y", y * scale(w)}};
}

// ---- the web view, the application ----

Result<Json> set_zoom(WindowHost& w, const Json& args) {
  auto it = args.find("value");
  if (it == args.end() || !it->is_number()) return Error{"missing field `value`"};
  // Any JSON number is accepted, so an integer 2 reads as 2.0.
  const double value = it->get<double>();
  // Refuses NaN, infinities, zero and negative values. 1.0 is the normal size and 1.5 enlarges the
  // page by half.
  if (!std::isfinite(value) || value <= 0)
    return Error{fmt::format("invalid zoom factor {}", value)};
  webkit_web_view_set_zoom_level(w.view, value);
  return Json(nullptr);
}

// The node detail's copy. The page's own clipboard would refuse it: a write must follow the user's
// click directly, and the page asks the shell first.
Result<Json> clipboard_write_text(WindowHost&, const Json& args) {
  auto it = args.find("text");
  if (it == args.end() || !it->is_string()) return Error{"missing field `text`"};
  // get_ref reads the stored string in place, and its size is passed explicitly as the length.
  const auto& text = it->get_ref<const std::string&>();
  gtk_clipboard_set_text(gtk_clipboard_get(GDK_SELECTION_CLIPBOARD), text.data(),
                         static_cast<gint>(text.size()));
  return Json(nullptr);
}

Result<Json> app_version(WindowHost& w, const Json&) {
  return Json(w.app->config.identity.version);
}
Result<Json> app_identifier(WindowHost& w, const Json&) {
  return Json(w.app->config.identity.identifier);
}

// The entries must stay sorted by name, because the static_asserts below stop compilation
// otherwise. Several names share one handler: both position commands, both size commands, and the
// drag-region double click with toggle_maximize.
constexpr std::array kCommands = {
    WindowCommand{"shell:app.identifier"sv, app_identifier},
    WindowCommand{"shell:app.version"sv, app_version},
    WindowCommand{"shell:clipboard.write_text"sv, clipboard_write_text},
    WindowCommand{"shell:event.emit"sv, emit},
    WindowCommand{"shell:event.listen"sv, listen},
    WindowCommand{"shell:event.unlisten"sv, unlisten},
    WindowCommand{"shell:webview.set_zoom"sv, set_zoom},
    WindowCommand{"shell:window.close"sv, close},
    // The double click of a drag region.
    WindowCommand{"shell:window.drag_region_double_click"sv, toggle_maximize},
    WindowCommand{"shell:window.inner_position"sv, position},
    WindowCommand{"shell:window.inner_size"sv, size},
    WindowCommand{"shell:window.is_decorated"sv, is_decorated},
    WindowCommand{"shell:window.is_focused"sv, is_focused},
    WindowCommand{"shell:window.is_fullscreen"sv, is_fullscreen},
    WindowCommand{"shell:window.is_maximized"sv, is_maximized},
    WindowCommand{"shell:window.is_minimized"sv, is_minimized},
    WindowCommand{"shell:window.is_resizable"sv, is_resizable},
    WindowCommand{"shell:window.is_visible"sv, is_visible},
    WindowCommand{"shell:window.minimize"sv, minimize},
    WindowCommand{"shell:window.outer_position"sv, position},
    WindowCommand{"shell:window.outer_size"sv, size},
    WindowCommand{"shell:window.scale_factor"sv, scale_factor},
    WindowCommand{"shell:window.start_drag"sv, start_drag},
    WindowCommand{"shell:window.title"sv, title},
    WindowCommand{"shell:window.toggle_maximize"sv, toggle_maximize},
};

constexpr bool by_name(const WindowCommand& a, const WindowCommand& b) { return a.name < b.name; }
static_assert(std::is_sorted(kCommands.begin(), kCommands.end(), by_name));
static_assert(std::adjacent_find(kCommands.begin(), kCommands.end(),
                                 [](const WindowCommand& a, const WindowCommand& b) {
                                   return a.name == b.name;
                                 }) == kCommands.end());

}  // namespace

std::span<const WindowCommand> window_commands() { return kCommands; }

const WindowCommand* find_window_command(std::string_view name) {
  // lower_bound returns the first entry not less than the name, so an exact match is checked
  // afterwards. For example, "shell:window.t" lands on "shell:window.title", fails the check and
  // gives null.
  auto it = std::lower_bound(kCommands.begin(), kCommands.end(), name,
                             [](const WindowCommand& c, std::string_view n) { return c.name < n; });
  return it != kCommands.end() && it->name == name ? &*it : nullptr;
}

}  // namespace vellora::shell
