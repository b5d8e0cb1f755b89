/*
 * Tests the window-state store: parsing and serializing a map of per-label records, the file read
 * and write that make private folders on the way, and the config and data folders taken from the
 * environment. ScopedEnv sets or clears one variable for a block and puts the earlier value back
 * when the block ends, so one path case cannot leak into the next.
 */
#include "shell/window_state.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "shell/paths.h"

using namespace vellora::shell;
namespace fs = std::filesystem;

namespace {

class ScopedEnv {
 public:
  // A null value unsets the variable while an empty string sets it empty; the old value is copied
  // before the change because setenv may invalidate the pointer getenv returned.
  ScopedEnv(const char* name, const char* value) : name_(name) {
    if (const char* old = std::getenv(name)) old_ = old;
    value ? setenv(name, value, 1) : unsetenv(name);
  }
  ~ScopedEnv() { old_ ? setenv(name_, old_->c_str(), 1) : unsetenv(name_); }

 private:
  const char* name_;
  std::optional<std::string> old_;
};

// The two records differ in every member, so a member lost in either direction breaks the
// equality.
TEST(WindowState, RoundTripsEveryMemberPerLabel) {
  WindowStates states;
  states["main"] = {1300, 900, -20, 40, 100, 120, true, true, false, false};
  states["other"] = {640, 480, 0, 0, 0, 0, false, false, true, true};
  EXPECT_EQ(parse_window_states(serialize_window_states(states)), states);
}

// Input that is not an object gives an empty map rather than an error; inside an object, a record
// with a missing field, a text width or a width of 99999999999 is dropped alone, leaving main.
TEST(WindowState, LeavesOutRecordsItCannotRead) {
  EXPECT_TRUE(parse_window_states("").empty());
  EXPECT_TRUE(parse_window_states("not json").empty());
  EXPECT_TRUE(parse_window_states("[1,2]").empty());
  const auto states = parse_window_states(R"({
    "main": {"width": 1000, "height": 700, "x": 1, "y": 2, "prev_x": 3, "prev_y": 4,
             "maximized": false, "visible": true, "decorated": false, "fullscreen": false},
    "no_height": {"width": 1000, "x": 1, "y": 2, "prev_x": 3, "prev_y": 4,
             "maximized": false, "visible": true, "decorated": false, "fullscreen": false},
    "text_width": {"width": "1000", "height": 700, "x": 1, "y": 2, "prev_x": 3, "prev_y": 4,
             "maximized": false, "visible": true, "decorated": false, "fullscreen": false},
    "huge": {"width": 99999999999, "height": 700, "x": 1, "y": 2, "prev_x": 3, "prev_y": 4,
             "maximized": false, "visible": true, "decorated": false, "fullscreen": false}})");
  ASSERT_EQ(states.size(), 1u);
  EXPECT_EQ(states.at("main").width, 1000);
}

// Keeps only the permission and special bits; lstat reports a link itself, not its target.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Under umask 000 the folders it makes are still 0700 and the file 0600; a folder that was there
// keeps its mode, and a file left by an interrupted save does not lend the new one its mode.
TEST(WindowState, FileIsWrittenIntoNewPrivateDirectoriesAndReadBack) {
  const fs::path dir = fs::temp_directory_path() / ("vellora-ws-" + std::to_string(getpid()));
  fs::remove_all(dir);
  ASSERT_TRUE(fs::create_directory(dir));
  ASSERT_EQ(::chmod(dir.c_str(), 0755), 0);
  const std::string path = (dir / "a" / "b" / ".window-state.json").string();
  EXPECT_TRUE(read_window_states(path).empty());
  WindowStates states;
  states["main"] = {1240, 820, 340, 130, 340, 130, false, true, false, false};
  // With umask 0 nothing masks group or world bits, so the 0700 and 0600 checked below must be set
  // explicitly; the old mask is restored at once.
  const mode_t old_mask = ::umask(0);
  const bool written = write_window_states(path, states).ok();
  ::umask(old_mask);
  ASSERT_TRUE(written);
  EXPECT_EQ(read_window_states(path), states);
  EXPECT_FALSE(fs::exists(path + ".tmp"));
  EXPECT_EQ(mode_of(dir), 0755u);
  EXPECT_EQ(mode_of(dir / "a"), 0700u);
  EXPECT_EQ(mode_of(dir / "a" / "b"), 0700u);
  EXPECT_EQ(mode_of(path), 0600u);

  // A stale world-writable .tmp is planted before the second save, and the saved file must still
  // come out 0600.
  std::ofstream(path + ".tmp") << "left over";
  ASSERT_EQ(::chmod((path + ".tmp").c_str(), 0666), 0);
  states["main"].width = 1300;
  ASSERT_TRUE(write_window_states(path, states));
  EXPECT_EQ(read_window_states(path), states);
  EXPECT_EQ(mode_of(path), 0600u);
  fs::remove_all(dir);
}

// XDG_CONFIG_HOME wins when set; an empty one counts as unset and falls back to HOME/.config, and
// an unset XDG_DATA_HOME falls back to HOME/.local/share.
TEST(Paths, ConfigDirectoryFollowsXdgThenHome) {
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", "/x/conf");
    ScopedEnv home("HOME", "/h");
    EXPECT_EQ(app_config_dir("com.tammerloft.vellora").value(), "/x/conf/com.tammerloft.vellora");
  }
  {
    ScopedEnv xdg("XDG_CONFIG_HOME", "");
    ScopedEnv home("HOME", "/h");
    EXPECT_EQ(app_config_dir("id").value(), "/h/.config/id");
  }
  {
    ScopedEnv xdg("XDG_DATA_HOME", nullptr);
    ScopedEnv home("HOME", "/h");
    EXPECT_EQ(app_data_dir("id").value(), "/h/.local/share/id");
  }
}

}  // namespace
