/*
 * Checks the shell's start-up inputs: the reset switch read from the argument list, the fixed
 * application configuration with its single window, and the generated window icon. Each test calls
 * its function directly and shares no state with the others.
 */
#include <gtest/gtest.h>

#include <vector>

#include "shell/config.h"
#include "shell/icon.h"
#include "shell/plugins.h"

using namespace vellora::shell;

namespace {

// The whole list is scanned, first entry included, and only an exact, case-sensitive --reset
// counts; a prefix, a suffix, a trailing space or an =value all fail.
TEST(Start, OnlyTheExactSwitchRequestsAReset) {
  struct Case {
    std::vector<const char*> args;
    bool reset;
  };
  for (const Case& c : {
           Case{{"vellora"}, false},
           Case{{"vellora", "--reset"}, true},
           Case{{"vellora", "other", "--reset", "more"}, true},
           Case{{"--reset"}, true},  // the program's own path counts as an argument too
           Case{{"vellora", "--RESET"}, false},
           Case{{"vellora", "--Reset"}, false},
           Case{{"vellora", "--reset=1"}, false},
           Case{{"vellora", "--reset "}, false},
           Case{{"vellora", "-reset"}, false},
           Case{{"vellora", "reset"}, false},
           Case{{"vellora", "---reset"}, false},
       }) {
    std::string shown;
    for (const char* a : c.args) shown += std::string(a) + " ";
    EXPECT_EQ(reset_requested(c.args), c.reset) << shown;
  }
}

TEST(Start, ConfigurationHoldsTheIdentityAndTheOneWindow) {
  const AppConfig c = build_app_config();
  EXPECT_EQ(c.identity.name, "Vellora");
  EXPECT_EQ(c.identity.version, "0.2.0");
  EXPECT_EQ(c.identity.identifier, "com.tammerloft.vellora");
  EXPECT_EQ(c.package.description, "Vellora - a desktop OPC UA client");
  ASSERT_EQ(c.windows.size(), 1u);
  const WindowConfig& w = c.windows[0];
  EXPECT_EQ(w.label, "main");
  EXPECT_EQ(w.page, "index.html");
  EXPECT_EQ(w.title, "Vellora");
  EXPECT_EQ(std::make_pair(w.width, w.height), std::make_pair(1240, 820));
  EXPECT_EQ(std::make_pair(w.min_width, w.min_height), std::make_pair(940, 600));
  EXPECT_FALSE(w.decorations);
  EXPECT_TRUE(w.transparent && w.centred && w.resizable && w.visible);
  EXPECT_TRUE(c.dev_server_url.empty());
  // 4096 bytes is 32 by 32 pixels at four bytes each, the size the icon test checks.
  EXPECT_EQ(c.icon_rgba.size(), 4096u);
}

TEST(Start, IconIsADarkRoundedSquareWithMagentaLines) {
  const auto px = window_icon();
  ASSERT_EQ(px.size(), 32u * 32 * 4);
  // at returns the four bytes of pixel (x, y) in row-major order, byte 3 being alpha; for (16, 1)
  // it starts at (1 * 32 + 16) * 4 = 192.
  auto at = [&](int x, int y) { return &px[(y * 32 + x) * 4]; };
  EXPECT_EQ(at(0, 0)[3], 0);                                      // rounded corner: transparent
  EXPECT_EQ(at(16, 1)[3], 255);                                   // inside the square
  EXPECT_LT(at(16, 1)[0] + at(16, 1)[1] + at(16, 1)[2], 3 * 64);  // dark
  int magenta = 0;
  for (int i = 0; i < 32 * 32; ++i) {
    const auto* p = &px[i * 4];
    // Magenta here means red and blue high and green low; more than 40 of the 1024 pixels must
    // pass.
    if (p[0] > 180 && p[2] > 160 && p[1] < 100) ++magenta;
  }
  EXPECT_GT(magenta, 40);
}

}  // namespace
