/*
 * Checks that the main window's capability and the table of window commands agree one to one.
 * Every command name must be unique, carry the shell prefix, have a handler, be granted to "main"
 * and be found by name, while near-miss names and other windows are refused. A second test maps
 * pointer positions in a 1240 by 820 window to the resize edge under them.
 */
#include "shell/capability.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "shell/resize_edge.h"
#include "shell/window_commands.h"

using namespace vellora::shell;

namespace {

TEST(Capability, GrantsExactlyTheShellCommandsThatHaveAHandler) {
  const Capability& c = main_capability();
  std::set<std::string_view> handled;
  for (const WindowCommand& command : window_commands()) {
    EXPECT_TRUE(handled.insert(command.name).second) << "twice: " << command.name;
    EXPECT_NE(command.run, nullptr) << command.name;
    EXPECT_TRUE(command.name.starts_with(kShellCommandPrefix)) << command.name;
    EXPECT_TRUE(c.allows("main", command.name)) << "handled but not granted: " << command.name;
    EXPECT_EQ(find_window_command(command.name), &command) << command.name;
  }
  for (std::string_view granted : c.granted) {
    EXPECT_TRUE(handled.contains(granted)) << "granted without a handler: " << granted;
    EXPECT_NE(find_window_command(granted), nullptr) << granted;
  }
  // Every grant was found among the handled names, which are unique, so equal sizes also rule out
  // a name granted twice.
  EXPECT_EQ(c.granted.size(), handled.size());
  // What the page uses: the event subscription, the window's controls and its maximized state,
  // the drag regions, the zoom and the node detail's copy.
  for (const char* used :
       {"shell:event.listen", "shell:event.unlisten", "shell:window.minimize",
        "shell:window.toggle_maximize", "shell:window.close", "shell:window.is_maximized",
        "shell:window.start_drag", "shell:window.drag_region_double_click",
        "shell:webview.set_zoom", "shell:clipboard.write_text"})
    EXPECT_TRUE(c.allows("main", used)) << used;
}

TEST(Capability, RefusesWhatIsNotGrantedAndHasNoHandlerForIt) {
  const Capability& c = main_capability();
  // These are real-looking names with no handler, plus spellings that differ only by case, by a
  // trailing space, by being empty, by being the bare prefix or by lacking the prefix.
  for (const char* refused :
       {"shell:clipboard.read_text", "shell:clipboard.write_html", "shell:clipboard.read_image",
        "shell:clipboard.clear", "shell:window.create", "shell:window.set_size",
        "shell:window.set_position", "shell:window.start_resize_drag", "shell:webview.create",
        "shell:webview.navigate", "shell:window.MINIMIZE", "shell:window.minimize ", "",
        "shell:", "get_app_info"}) {
    EXPECT_FALSE(c.allows("main", refused)) << refused;
    EXPECT_EQ(find_window_command(refused), nullptr) << refused;
  }
  // A name granted to "main" is refused to any other window label.
  EXPECT_FALSE(c.allows("other", "shell:window.minimize"));
}

TEST(ResizeEdge, BandOfFivePixelsAlongEveryEdge) {
  struct Case {
    double x, y;
    std::optional<GdkWindowEdge> edge;
  };
  // The band is 5 pixels wide on each side: 4.9, and 1236 (4 from the right edge at 1240), are
  // inside; 5, and 1234 (6 from it), are not. Where two bands meet the corner edge is reported,
  // and points outside the window get none.
  const int w = 1240, h = 820;
  for (const Case& c :
       {Case{0, 0, GDK_WINDOW_EDGE_NORTH_WEST}, Case{4.9, 4.9, GDK_WINDOW_EDGE_NORTH_WEST},
        Case{1239, 0, GDK_WINDOW_EDGE_NORTH_EAST}, Case{0, 819, GDK_WINDOW_EDGE_SOUTH_WEST},
        Case{1239, 819, GDK_WINDOW_EDGE_SOUTH_EAST}, Case{600, 2, GDK_WINDOW_EDGE_NORTH},
        Case{600, 816, GDK_WINDOW_EDGE_SOUTH}, Case{3, 400, GDK_WINDOW_EDGE_WEST},
        Case{1236, 400, GDK_WINDOW_EDGE_EAST}, Case{5, 5, std::nullopt},
        Case{1234, 814, std::nullopt}, Case{600, 400, std::nullopt}, Case{-1, 400, std::nullopt},
        Case{1240, 400, std::nullopt}}) {
    EXPECT_EQ(resize_edge(c.x, c.y, w, h), c.edge) << c.x << "," << c.y;
  }
}

}  // namespace
