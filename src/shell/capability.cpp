#include "shell/capability.h"

#include <algorithm>
#include <array>

namespace vellora::shell {

namespace {

using namespace std::string_view_literals;

// Granted to the window "main". Of these the page uses only the event subscription, minimize,
// toggle maximize, close, the maximized query, the two drag-region commands and the zoom.
constexpr std::array kGranted = {
    // application (7)
    "shell:app.shell_version"sv,
    "shell:app.version"sv,
    "shell:app.identifier"sv,
    "shell:app.package_type"sv,
    "shell:app.supports_multiple_windows"sv,
    "shell:app.add_listener"sv,
    "shell:app.remove_listener"sv,
    // events (4)
    "shell:event.listen"sv,
    "shell:event.unlisten"sv,
    "shell:event.emit"sv,
    "shell:event.emit_to"sv,
    // windows: the operations that change the window (5)
    "shell:window.minimize"sv,
    "shell:window.toggle_maximize"sv,
    "shell:window.close"sv,
    "shell:window.start_drag"sv,
    "shell:window.drag_region_double_click"sv,
    // windows: read-only queries (25)
    "shell:window.list"sv,
    "shell:window.current_monitor"sv,
    "shell:window.primary_monitor"sv,
    "shell:window.cursor_position"sv,
    "shell:window.scale_factor"sv,
    "shell:window.inner_position"sv,
    "shell:window.outer_position"sv,
    "shell:window.inner_size"sv,
    "shell:window.outer_size"sv,
    "shell:window.is_always_on_top"sv,
    "shell:window.is_closable"sv,
    "shell:window.is_decorated"sv,
    "shell:window.is_enabled"sv,
    "shell:window.is_focused"sv,
    "shell:window.is_fullscreen"sv,
    "shell:window.is_maximizable"sv,
    "shell:window.is_maximized"sv,
    "shell:window.is_minimizable"sv,
    "shell:window.is_minimized"sv,
    "shell:window.is_resizable"sv,
    "shell:window.is_visible"sv,
    "shell:window.theme"sv,
    "shell:window.title"sv,
    "shell:window.activity_name"sv,
    "shell:window.scene_identifier"sv,
    // web views (5)
    "shell:webview.list"sv,
    "shell:webview.position"sv,
    "shell:webview.size"sv,
    "shell:webview.set_zoom"sv,
    "shell:webview.toggle_devtools"sv,
    // window-state plugin (3)
    "shell:window-state.filename"sv,
    "shell:window-state.restore"sv,
    "shell:window-state.save"sv,
    // menus (19)
    "shell:menu.create"sv,
    "shell:menu.append"sv,
    "shell:menu.prepend"sv,
    "shell:menu.insert"sv,
    "shell:menu.remove"sv,
    "shell:menu.remove_at"sv,
    "shell:menu.items"sv,
    "shell:menu.get"sv,
    "shell:menu.popup"sv,
    "shell:menu.set_as_app_menu"sv,
    "shell:menu.set_as_window_menu"sv,
    "shell:menu.item_text"sv,
    "shell:menu.item_set_text"sv,
    "shell:menu.item_is_enabled"sv,
    "shell:menu.item_set_enabled"sv,
    "shell:menu.item_set_accelerator"sv,
    "shell:menu.item_is_checked"sv,
    "shell:menu.item_set_checked"sv,
    "shell:menu.item_set_icon"sv,
    // tray icons (10)
    "shell:tray.create"sv,
    "shell:tray.find"sv,
    "shell:tray.remove"sv,
    "shell:tray.set_icon"sv,
    "shell:tray.set_menu"sv,
    "shell:tray.set_tooltip"sv,
    "shell:tray.set_title"sv,
    "shell:tray.set_visible"sv,
    "shell:tray.set_icon_template"sv,
    "shell:tray.set_menu_on_left_click"sv,
    // images (4)
    "shell:image.from_bytes"sv,
    "shell:image.from_path"sv,
    "shell:image.rgba"sv,
    "shell:image.size"sv,
    // path names (7)
    "shell:path.resolve_directory"sv,
    "shell:path.resolve"sv,
    "shell:path.normalize"sv,
    "shell:path.dirname"sv,
    "shell:path.basename"sv,
    "shell:path.extname"sv,
    "shell:path.is_absolute"sv,
    // resources (1)
    "shell:resources.close"sv,
};

// Shell commands that exist but are not granted to the page.
constexpr std::array kNotGranted = {
    "shell:window.create"sv,        "shell:window.set_position"sv,
    "shell:window.set_size"sv,      "shell:window.start_resize_drag"sv,
    "shell:webview.create"sv,       "shell:webview.navigate"sv,
    "shell:clipboard.read_text"sv,  "shell:clipboard.write_text"sv,
    "shell:clipboard.read_image"sv, "shell:clipboard.write_image"sv,
    "shell:clipboard.write_html"sv, "shell:clipboard.clear"sv,
};

constexpr auto kKnown = [] {
  std::array<std::string_view, kGranted.size() + kNotGranted.size()> all{};
  std::copy(kGranted.begin(), kGranted.end(), all.begin());
  std::copy(kNotGranted.begin(), kNotGranted.end(), all.begin() + kGranted.size());
  return all;
}();

const Capability kMain{"main", kGranted};

}  // namespace

bool Capability::allows(std::string_view window_label, std::string_view command) const {
  return window_label == window &&
         std::find(granted.begin(), granted.end(), command) != granted.end();
}

const Capability& main_capability() { return kMain; }

std::span<const std::string_view> known_shell_commands() { return kKnown; }

}  // namespace vellora::shell
