#include "shell/capability.h"

#include <gtest/gtest.h>

#include <set>
#include <string>

#include "shell/resize_edge.h"

using namespace vellora::shell;

namespace {

TEST(Capability, GrantsTheShellCommandsOfTheMainWindow) {
  const Capability& c = main_capability();
  // 7 application, 4 event, 30 window, 5 web view, 3 window-state, 19 menu, 10 tray, 4 image,
  // 7 path, 1 resource.
  EXPECT_EQ(c.granted.size(), 90u);
  EXPECT_EQ(std::set<std::string_view>(c.granted.begin(), c.granted.end()).size(), 90u);
  for (const char* used : {"shell:event.listen", "shell:event.unlisten", "shell:window.minimize",
                           "shell:window.toggle_maximize", "shell:window.close",
                           "shell:window.is_maximized", "shell:window.start_drag",
                           "shell:window.drag_region_double_click", "shell:webview.set_zoom"})
    EXPECT_TRUE(c.allows("main", used)) << used;
}

TEST(Capability, RefusesWhatIsNotGranted) {
  const Capability& c = main_capability();
  for (std::string_view known : known_shell_commands()) {
    if (known.starts_with("shell:clipboard.")) {
      EXPECT_FALSE(c.allows("main", known)) << known;
    }
  }
  for (const char* refused :
       {"shell:window.create", "shell:window.set_size", "shell:window.start_resize_drag",
        "shell:webview.navigate", "shell:window.MINIMIZE", "shell:window.minimize ", "",
        "shell:", "get_app_info"})
    EXPECT_FALSE(c.allows("main", refused)) << refused;
  EXPECT_FALSE(c.allows("other", "shell:window.minimize"));
}

TEST(ResizeEdge, BandOfFivePixelsAlongEveryEdge) {
  struct Case {
    double x, y;
    std::optional<GdkWindowEdge> edge;
  };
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
