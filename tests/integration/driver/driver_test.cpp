// Drives build/vellora-driver through its stdin/stdout protocol.
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// Runs the driver with `input` and a private HOME/XDG tree; answers its output lines.
std::vector<Json> run_driver(const std::string& input, int* status = nullptr) {
  auto dir = fs::temp_directory_path() / ("vl-driver-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto in = dir / "in.jsonl";
  std::ofstream(in) << input;
  std::string cmd = "env HOME=" + dir.string() + " XDG_DATA_HOME=" + (dir / "data").string() +
                    " XDG_CONFIG_HOME=" + (dir / "config").string() + " timeout 30 " +
                    VELLORA_DRIVER + " < " + in.string();
  FILE* p = ::popen(cmd.c_str(), "r");
  std::vector<Json> out;
  char buf[65536];
  std::string acc;
  while (p && std::fgets(buf, sizeof buf, p)) {
    acc += buf;
    if (!acc.empty() && acc.back() == '\n') {
      out.push_back(Json::parse(acc));
      acc.clear();
    }
  }
  int st = p ? ::pclose(p) : -1;
  if (status) *status = st;
  fs::remove_all(dir);
  return out;
}

std::map<int, Json> by_id(const std::vector<Json>& lines) {
  std::map<int, Json> m;
  for (auto& l : lines)
    if (l.contains("id") && l["id"].is_number()) m[l["id"].get<int>()] = l;
  return m;
}

}  // namespace

TEST(Driver, AnswersRequestsAndRefusesUnknownNames) {
  int status = -1;
  auto lines = run_driver(
      "{\"id\":1,\"cmd\":\"get_app_info\"}\n"
      "{\"id\":2,\"cmd\":\"no_such_command\",\"args\":{}}\n"
      "{\"id\":3,\"cmd\":\"scan_network\",\"args\":{\"port\":70000}}\n"
      "not json\n",
      &status);
  EXPECT_EQ(status, 0);  // exits 0 at end of input
  auto m = by_id(lines);
  ASSERT_TRUE(m.count(1));
  EXPECT_EQ(m[1]["ok"]["name"], "Vellora");
  EXPECT_EQ(m[1]["ok"]["commit"], "627a4d9");
  EXPECT_EQ(m[2]["err"], "Command no_such_command not found");
  EXPECT_EQ(m[3]["err"],
            "invalid args `port` for command `scan_network`: invalid value: integer `70000`, expected u16");
  bool saw_invalid = false;
  for (auto& l : lines)
    if (l["id"].is_null() && l["err"].get<std::string>().starts_with("invalid request")) saw_invalid = true;
  EXPECT_TRUE(saw_invalid);
}

TEST(Driver, EmptyInputEndsAtOnce) {
  int status = -1;
  auto lines = run_driver("", &status);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(lines.empty());
}
