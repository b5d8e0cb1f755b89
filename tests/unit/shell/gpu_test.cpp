// The web view composites only where a GPU can draw for it.
#include "shell/gpu.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

namespace fs = std::filesystem;

// Each case rebuilds the folder from nothing, so no file from one case reaches the next; only the
// case holding renderD128 expects a GPU, and a card0 entry alone does not count.
TEST(Gpu, ARenderNodeMeansAGpu) {
  const auto root = fs::path(::testing::TempDir()) / "vellora-gpu-test";
  fs::remove_all(root);
  struct Case {
    const char* what;
    std::vector<const char*> files;
    bool gpu;
  };
  const Case cases[] = {
      {"empty folder", {}, false},
      {"a card without render node", {"card0", "by-path"}, false},
      {"a render node", {"card0", "renderD128"}, true},
  };
  for (const auto& c : cases) {
    fs::remove_all(root);
    fs::create_directories(root);
    for (const auto* f : c.files) std::ofstream(root / f).put('x');
    EXPECT_EQ(vellora::shell::has_render_node(root), c.gpu) << c.what;
  }
  fs::remove_all(root);
  // Once the folder is gone, a path that does not exist must read as no GPU rather than fail.
  EXPECT_FALSE(vellora::shell::has_render_node(root)) << "no folder";
}
