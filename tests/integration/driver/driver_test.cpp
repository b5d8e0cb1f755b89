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
#include <vector>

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

// A key given twice, at any depth of the request, is refused: at the top as a request the
// driver cannot read, inside the arguments with the shell's argument error naming the argument
// it is in. Nothing runs.
TEST(Driver, AKeyGivenTwiceIsRefusedAtEveryDepth) {
  struct Case {
    std::string args;  // the text after "args":
    const char* cmd;
    std::string err;
  };
  const auto twice = [](const char* arg, const char* cmd, const char* key) {
    return std::string("invalid args `") + arg + "` for command `" + cmd +
           "`: duplicate field `" + key + "`";
  };
  const std::vector<Case> cases = {
      {R"({"name":"a","name":"b"})", "create_group", twice("name", "create_group", "name")},
      {R"({"name":"a","pad":1,"pad":2})", "create_group", twice("pad", "create_group", "pad")},
      {R"({"name":"a","pad":[0,{"x":{"k":1,"k":2}}]})", "create_group",
       twice("pad", "create_group", "k")},
      {R"({"a/b~":{"k":1,"k":2},"name":"a"})", "create_group", twice("a/b~", "create_group", "k")},
      {R"({"oldName":"A","newName":"B","oldName":"C"})", "rename_group",
       twice("oldName", "rename_group", "oldName")},
      {R"({"connId":"c","entries":[{"node_id":"i=1","data_type":"Int32","value":1,"value":2}]})",
       "write_values", twice("entries", "write_values", "value")},
      {R"({"connId":"c","entries":[{"node_id":"i=1","data_type":"Int32","value":{"a":1,"a":2}}]})",
       "write_values", twice("entries", "write_values", "a")},
      {R"({"connId":"c","entries":[{"node_id":"i=1","data_type":"Int32","value":1,"x":0,"x":1}]})",
       "write_values", twice("entries", "write_values", "x")},
      {R"({"settings":{"connect_timeout_secs":5,"extra":1,"extra":2}})", "set_connection_settings",
       twice("settings", "set_connection_settings", "extra")},
      {R"({"url":"not a web address","url":"nor this"})", "open_in_browser",
       twice("url", "open_in_browser", "url")},
  };
  std::string input;
  for (std::size_t i = 0; i < cases.size(); ++i)
    input += "{\"id\":" + std::to_string(i + 1) + ",\"cmd\":\"" + cases[i].cmd +
             "\",\"args\":" + cases[i].args + "}\n";
  const int top = static_cast<int>(cases.size()) + 1;
  input += "{\"id\":" + std::to_string(top) +
           R"(,"cmd":"create_group","args":{"name":"a"},"cmd":"list_groups"})" + "\n";
  input += "{\"id\":" + std::to_string(top + 1) + R"(,"cmd":"list_groups","args":{}})" + "\n";
  int status = -1;
  auto m = by_id(run_driver(input, &status));
  EXPECT_EQ(status, 0);
  for (std::size_t i = 0; i < cases.size(); ++i)
    EXPECT_EQ(m[static_cast<int>(i) + 1]["err"], cases[i].err) << cases[i].args;
  EXPECT_EQ(m[top]["err"], "invalid request: duplicate field `cmd`");
  EXPECT_EQ(m[top + 1]["ok"], Json::array());  // no group was made
}

// A line of more values than the reader takes is refused under its id, whatever their kind, and
// the next line runs.
TEST(Driver, ALineOfTooManyValuesIsRefusedUnderItsId) {
  const auto line = [](int id, const char* value, std::size_t count) {
    std::string s = "{\"id\":" + std::to_string(id) + R"(,"cmd":"list_groups","args":{"pad":[)";
    for (std::size_t i = 0; i < count; ++i) (s += i ? "," : "") += value;
    return s + "]}}\n";
  };
  // The request, its id, its command, the arguments and the array are values too.
  constexpr std::size_t kFits = 1'000'000 - 5;
  int status = -1;
  auto m = by_id(run_driver(line(1, "{}", kFits + 1) + line(2, "\"\"", kFits + 1) +
                                line(3, "0", kFits) + line(4, "{}", 1),
                            &status));
  EXPECT_EQ(status, 0);
  EXPECT_EQ(m[1]["err"], "invalid request: JSON holds more than 1000000 values");
  EXPECT_EQ(m[2]["err"], "invalid request: JSON holds more than 1000000 values");
  EXPECT_EQ(m[3]["ok"], Json::array());
  EXPECT_EQ(m[4]["ok"], Json::array());
}

TEST(Driver, EmptyInputEndsAtOnce) {
  int status = -1;
  auto lines = run_driver("", &status);
  EXPECT_EQ(status, 0);
  EXPECT_TRUE(lines.empty());
}
