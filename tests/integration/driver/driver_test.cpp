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

// Runs the driver with `input` and a private HOME/XDG tree; answers its output lines. The time-out
// only ends a hung driver: under load a 64 MiB line takes tens of seconds to refuse.
std::vector<Json> run_driver(const std::string& input, int* status = nullptr) {
  auto dir = fs::temp_directory_path() / ("vl-driver-" + std::to_string(::getpid()));
  fs::create_directories(dir);
  auto in = dir / "in.jsonl";
  std::ofstream(in) << input;
  std::string cmd = "env HOME=" + dir.string() + " XDG_DATA_HOME=" + (dir / "data").string() +
                    " XDG_CONFIG_HOME=" + (dir / "config").string() + " timeout 120 " +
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

// The commit git names for the source tree, or "unknown" where it names none (a tarball).
std::string source_commit() {
  std::string cmd = std::string("git -C ") + VELLORA_SOURCE_DIR + " rev-parse --short=7 HEAD 2>/dev/null";
  FILE* p = ::popen(cmd.c_str(), "r");
  char buf[64] = {};
  std::string out = p && std::fgets(buf, sizeof buf, p) ? buf : "";
  if (p) ::pclose(p);
  while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
  return out.empty() ? "unknown" : out;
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
  EXPECT_EQ(m[1]["ok"]["commit"], source_commit());  // the build's own, not a fixed text
  EXPECT_EQ(m[2]["err"], "Command no_such_command not found");
  EXPECT_EQ(m[3]["err"],
            "invalid args `port` for command `scan_network`: invalid value: integer `70000`, expected u16");
  bool saw_invalid = false;
  for (auto& l : lines)
    if (l["id"].is_null() && l["err"].get<std::string>().starts_with("invalid request")) saw_invalid = true;
  EXPECT_TRUE(saw_invalid);
}

// Request lines nested past the reader's limit are refused at once; a line that cannot be read
// after its id is answered under that id.
TEST(Driver, DeepOrBrokenLinesAreAnsweredUnderTheirId) {
  auto line = [](int id, std::size_t depth) {  // the request object is the first level
    return "{\"id\":" + std::to_string(id) + R"(,"cmd":"list_groups","args":{"extra":)" +
           std::string(depth - 2, '[') + std::string(depth - 2, ']') + "}}\n";
  };
  int status = -1;
  auto lines = run_driver(line(1, 127) + line(2, 128) + line(3, 129) + line(4, 60'000) +
                              R"({"id":5,"cmd":"list_groups","args":{"a":[1,)"
                              "\n"
                              R"({"id":"six","cmd":)"
                              "\n"
                              R"({"cmd":"list_groups","id":[7,)"
                              "\n",
                          &status);
  EXPECT_EQ(status, 0);
  auto m = by_id(lines);
  EXPECT_EQ(m[1]["ok"], Json::array());
  EXPECT_EQ(m[2]["ok"], Json::array());
  EXPECT_EQ(m[3]["err"], "invalid request: JSON nested deeper than 128 levels");
  EXPECT_EQ(m[4]["err"], "invalid request: JSON nested deeper than 128 levels");
  ASSERT_TRUE(m.count(5));
  EXPECT_TRUE(
      m[5]["err"].get<std::string>().starts_with("invalid request: [json.exception.parse_error"))
      << m[5];
  int by_text = 0, without_id = 0;
  for (auto& l : lines) {
    by_text += l["id"] == "six" && l["err"].get<std::string>().starts_with("invalid request: ");
    // An id that was itself cut off is not guessed.
    without_id += l["id"].is_null();
  }
  EXPECT_EQ(by_text, 1);
  EXPECT_EQ(without_id, 1);
  EXPECT_EQ(lines.size(), 7u);
}

// A request line past the driver's limit is refused under its id, and the line after it is read
// as usual. After its id the line goes on with a bare word, where reading its kept part for the id
// stops: the refusal costs no reading of 64 MiB of JSON, which under ThreadSanitizer alone takes
// a minute.
TEST(Driver, ALineTooLongIsRefusedAndTheNextOneRuns) {
  constexpr std::size_t kLimit = std::size_t{64} << 20;
  std::string line = R"({"id":1,"cmd":"list_groups","args":{"pad":)";
  line.resize(kLimit + 1, 'p');
  int status = -1;
  auto lines =
      run_driver(line + "}}\n" + R"({"id":2,"cmd":"list_groups","args":{}})" + "\n", &status);
  EXPECT_EQ(status, 0);
  auto m = by_id(lines);
  EXPECT_EQ(m[1]["err"], "invalid request: the line is longer than 64 MiB");
  EXPECT_EQ(m[2]["ok"], Json::array());
  EXPECT_EQ(lines.size(), 2u);
}

TEST(Driver, EmptyInputEndsAtOnce) {
  int status = -1;
  auto lines = run_driver("", &status);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(lines.empty());
}
