// The road from a stored database to the page: vellora-driver started on prepared files answers
// the four list commands with exactly what was stored.
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>

#include "db_fixture.h"
#include "file_tree.h"
#include "temp_dir.h"

namespace fs = std::filesystem;
using Json = nlohmann::ordered_json;

namespace {

// The outcome of one driver start: the exit status, or -1 when the process could not be started or
// did not exit normally (killed by a signal, for instance); the answers keyed by their numeric id;
// and everything it wrote to stderr.
struct DriverRun {
  int status = -1;
  // A line without a numeric "id" is left out, and a later line with the same id replaces an
  // earlier one.
  std::map<int, Json> answers;
  std::string stderr_text;
};

// Each test gets its own temporary directory as the home. data_dir and db_file sit under
// home/data, the folder passed as XDG_DATA_HOME in the default start, so a database stored there
// is the one the driver opens.
class Driver : public ::testing::Test {
 protected:
  vellora::test::TempDir home;
  fs::path data_dir = home / "data" / "com.tammerloft.vellora";
  fs::path db_file = data_dir / "vellora.db";

  // The data folder is made first so the database file can be placed inside it. The SQL text is
  // handed to write_raw as it stands.
  void store(const std::string& sql) {
    fs::create_directories(data_dir);
    vellora::test::write_raw(db_file, sql);
  }

  // How the driver is started: with $XDG_DATA_HOME, or from a home directory of its own
  // (home/user, so that the test's own files stay out of it), and under which umask.
  bool xdg = true;
  std::string umask = "022";
  fs::path user_home = home / "user";

  // The input goes through a file rather than a pipe, so the driver sees end of input once it has
  // read it all. stdout is read back through popen, and stderr through a second file.
  DriverRun run(const std::string& input) {
    std::ofstream(home / "in.jsonl") << input;
    // With xdg set, the shell gets "HOME=<home> XDG_DATA_HOME=<home>/data". Without it,
    // XDG_DATA_HOME is removed and HOME is <home>/user, so the driver has to pick its folders
    // under that home on its own.
    const std::string dirs =
        xdg ? "HOME=" + home.path().string() + " XDG_DATA_HOME=" + (home / "data").string()
            : "-u XDG_DATA_HOME HOME=" + user_home.string();
    // The umask is set in the shell, so the driver inherits it. TMPDIR is removed from the
    // environment, and timeout bounds a driver that never ends to 30 seconds.
    const std::string cmd = "umask " + umask + "; env -u TMPDIR " + dirs + " timeout 30 " +
                            VELLORA_DRIVER + " < " + (home / "in.jsonl").string() + " 2> " +
                            (home / "err.txt").string();
    DriverRun r;
    FILE* p = ::popen(cmd.c_str(), "r");
    std::string out;
    char buf[4096];
    while (p && std::fgets(buf, sizeof buf, p)) out += buf;
    // pclose waits for the shell and returns its wait status, which WIFEXITED and WEXITSTATUS then
    // decode.
    const int st = p ? ::pclose(p) : -1;
    r.status = WIFEXITED(st) ? WEXITSTATUS(st) : -1;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
      // Every stdout line must be JSON; a line that is not makes parse throw, and the test fails.
      const Json j = Json::parse(line);
      if (j.contains("id") && j["id"].is_number()) r.answers[j["id"].get<int>()] = j;
    }
    std::ifstream err(home / "err.txt");
    // Read only after pclose, when the redirected stderr is complete.
    r.stderr_text.assign(std::istreambuf_iterator<char>(err), {});
    return r;
  }

  // Orders the elements of an array by their "id" so a comparison does not depend on the order the
  // driver lists rows in. For example, string ids "c2", "c1" become "c1", "c2".
  static Json sorted_by_id(Json a) {
    std::sort(a.begin(), a.end(), [](const Json& x, const Json& y) { return x["id"] < y["id"]; });
    return a;
  }
};

// Four commands with ids 1 to 4, each on its own line that ends in a newline; answers[1] to
// answers[4] hold their replies.
constexpr const char* kListAll = R"({"id":1,"cmd":"list_connections","args":{}})"
                                 "\n"
                                 R"({"id":2,"cmd":"list_monitors","args":{}})"
                                 "\n"
                                 R"({"id":3,"cmd":"list_saved_nodes","args":{}})"
                                 "\n"
                                 R"({"id":4,"cmd":"get_connection_settings","args":{}})"
                                 "\n";

}  // namespace

TEST_F(Driver, ListsAMigratedDatabase) {
  // A database of an earlier version: no credentials, groups, pins, modes or monitor groups.
  store(std::string(vellora::test::kOldConnections) + vellora::test::kOldSavedNodes + R"(
INSERT INTO connections VALUES ('c1', 'Boiler house', 'opc.tcp://127.0.0.1:4840', '', '',
                                '2024-01-01 00:00:00');
INSERT INTO saved_nodes VALUES ('n1', 'c1', 'ns=2;s=Temp', '2:Temp', 'Temp', 'Double', 1,
                                '2024-01-02 00:00:00');
CREATE TABLE settings (key TEXT PRIMARY KEY, value TEXT NOT NULL);
INSERT INTO settings VALUES ('monitor_mode', 'polling'), ('poll_interval_ms', '250'),
                            ('session_timeout_secs', '5');
)");
  auto r = run(kListAll);
  ASSERT_EQ(r.status, 0) << r.stderr_text;
  EXPECT_EQ(r.answers[1]["ok"].dump(),
            R"([{"id":"c1","name":"Boiler house","group":"","url":"opc.tcp://127.0.0.1:4840",)"
            R"("endpoint_url":"","security_policy":"","security_mode":"","username":"",)"
            R"("has_password":false,"status":"disconnected","connected":false,"pinned":false}])");
  // The single connection of the older database gets one monitor named "default", and its saved
  // node is expected to belong to that monitor and be monitored.
  const Json monitors = r.answers[2]["ok"];
  ASSERT_EQ(monitors.size(), 1u);
  EXPECT_EQ(monitors[0]["connection_id"], "c1");
  EXPECT_EQ(monitors[0]["name"], "default");
  const Json nodes = r.answers[3]["ok"];
  ASSERT_EQ(nodes.size(), 1u);
  EXPECT_EQ(nodes[0]["monitor_id"], monitors[0]["id"]);
  EXPECT_EQ(nodes[0]["monitored"], true);
  // session_timeout_secs was stored as 5, but 10 is the value expected back, while polling and 250
  // are expected as stored.
  EXPECT_EQ(r.answers[4]["ok"].dump(),
            R"({"connect_timeout_secs":20,"request_timeout_secs":60,"session_timeout_secs":10,)"
            R"("connect_retries":3,"monitor_mode":"polling","poll_interval_ms":250})");
}

TEST_F(Driver, ListsACurrentDatabaseAndKeepsThePasswordInside) {
  fs::create_directories(data_dir);
  {
    // Let the program create the current schema first, as a previous run would have.
    auto r = run("");
    ASSERT_EQ(r.status, 0) << r.stderr_text;
  }
  // The expectations below read 2 in pinned and in n2's flag as true, and 0 as false.
  store(R"(
INSERT INTO connections (id, name, "group", url, endpoint_url, security_policy, security_mode,
                         username, password, pinned, created_at) VALUES
  ('c1', 'a', 'g1', 'opc.tcp://127.0.0.1:4840', 'opc.tcp://127.0.0.1:4840/x',
   'http://opcfoundation.org/UA/SecurityPolicy#None', 'None', 'op', 'hunter2', 2, 'x'),
  ('c2', 'b', '', 'opc.tcp://127.0.0.1:4841', '', '', '', '', '', 0, 'y');
INSERT INTO monitors VALUES ('m1', 'c1', 'Boilers', 'x'), ('m2', 'c2', 'default', 'x');
INSERT INTO saved_nodes VALUES ('n1', 'c1', 'm1', 'i=2258', '', '', '', 0, 'x'),
                               ('n2', 'c2', 'm2', 'i=2259', '', '', '', 2, 'x');
)");
  auto r = run(kListAll);
  ASSERT_EQ(r.status, 0) << r.stderr_text;
  const Json conns = sorted_by_id(r.answers[1]["ok"]);
  ASSERT_EQ(conns.size(), 2u);
  EXPECT_EQ(conns[0]["has_password"], true);
  EXPECT_EQ(conns[0]["pinned"], true);
  EXPECT_EQ(conns[1]["has_password"], false);
  for (const auto& c : conns) EXPECT_EQ(c["status"], "disconnected");
  // has_password shows that a password is stored, but the password text itself must not appear in
  // any answer line.
  for (const auto& [id, line] : r.answers)
    EXPECT_EQ(line.dump().find("hunter2"), std::string::npos);
  EXPECT_EQ(sorted_by_id(r.answers[2]["ok"]).dump(),
            R"([{"id":"m1","connection_id":"c1","name":"Boilers"},)"
            R"({"id":"m2","connection_id":"c2","name":"default"}])");
  const Json nodes = sorted_by_id(r.answers[3]["ok"]);
  EXPECT_EQ(nodes[0]["monitored"], false);
  EXPECT_EQ(nodes[1]["monitored"], true);
  // No settings rows are stored in this test, so "subscription" is the mode expected when none is
  // set.
  EXPECT_EQ(r.answers[4]["ok"]["monitor_mode"], "subscription");
}

TEST_F(Driver, RefusesABadSettingsArgumentBeforeAnyHandler) {
  auto r = run(
      R"({"id":1,"cmd":"set_connection_settings","args":{"settings":{"connect_timeout_secs":20,)"
      R"("request_timeout_secs":60,"session_timeout_secs":60,"connect_retries":3,)"
      R"("monitor_mode":"poll","poll_interval_ms":1000}}})"
      "\n"
      R"({"id":2,"cmd":"set_connection_settings","args":{"settings":{"connect_timeout_secs":20,)"
      R"("request_timeout_secs":60,"session_timeout_secs":60,"connect_retries":3,)"
      R"("monitor_mode":"polling"}}})"
      "\n");
  // Both commands are refused, yet the driver still ends with 0: a bad argument is answered with
  // "err" and does not stop the run.
  ASSERT_EQ(r.status, 0) << r.stderr_text;
  EXPECT_EQ(r.answers[1]["err"],
            "invalid args `settings` for command `set_connection_settings`: unknown variant "
            "`poll`, expected `subscription` or `polling`");
  EXPECT_EQ(r.answers[2]["err"],
            "invalid args `settings` for command `set_connection_settings`: missing field "
            "`poll_interval_ms`");
}

TEST_F(Driver, AFailedSetupEndsTheStartWith101) {
  fs::create_directories(data_dir);
  // 4096 bytes of 'x' cannot be opened as a database, so the setup fails before any command is
  // read, and no answers are expected.
  std::ofstream(db_file) << std::string(4096, 'x');
  auto r = run(kListAll);
  EXPECT_EQ(r.status, 101);
  EXPECT_TRUE(r.answers.empty());
  EXPECT_NE(r.stderr_text.find("Failed to setup app: error encountered during setup hook: failed "
                               "to open database: file is not a database"),
            std::string::npos)
      << r.stderr_text;
}

// A fresh home directory under umask 000: every folder the driver makes (~/.local and
// ~/.local/share among them) is 0700 and every file 0600, the database's journal files included.
TEST_F(Driver, AFreshHomeUnderUmask000GetsPrivateFoldersAndFiles) {
  xdg = false;
  umask = "000";
  // Only the home folder itself exists beforehand. The iterator below does not list it, so every
  // entry checked was made by the driver.
  fs::create_directory(user_home);
  auto r = run(R"({"id":1,"cmd":"create_group","args":{"name":"line 1"}})"
               "\n");
  ASSERT_EQ(r.status, 0) << r.stderr_text;
  EXPECT_EQ(r.answers[1].dump(), R"({"id":1,"ok":null})");
  std::vector<std::string> made;
  for (const auto& e : fs::recursive_directory_iterator(user_home)) {
    made.push_back(fs::relative(e.path(), user_home).string());
    struct stat st {};
    ASSERT_EQ(::lstat(e.path().c_str(), &st), 0);
    // Masking with 07777 keeps the setuid, setgid and sticky bits as well, so they must be clear
    // too. lstat reports the entry itself rather than a link's target.
    EXPECT_EQ(st.st_mode & 07777, e.is_directory() ? 0700u : 0600u) << made.back();
  }
  EXPECT_TRUE(std::find(made.begin(), made.end(),
                        ".local/share/com.tammerloft.vellora/vellora.db") != made.end());
  // At least the five named entries; more, such as journal files, are allowed.
  EXPECT_GE(made.size(), 5u);  // .local, share, the data folder, pki, the database
}

// A data folder or database that another user owns ends the start with status 101 and a text that
// names it and its owner; the database stays as it was. Root, which could write it, is refused too.
TEST_F(Driver, RefusesADataFolderOrDatabaseAnotherUserOwns) {
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
  // The first pass hands the data folder to the other user, the second pass the database.
  // remove_all starts each pass from a fresh folder.
  for (const fs::path& foreign : {data_dir, db_file}) {
    SCOPED_TRACE(foreign.string());
    fs::remove_all(data_dir);
    fs::create_directories(data_dir);
    // A first run creates the database, so there is a file to hand over in the second pass.
    ASSERT_EQ(run("").status, 0);
    ASSERT_EQ(::chmod(data_dir.c_str(), 0777), 0);  // as another user's would be, to be used
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    // A snapshot of the data tree taken before the refused start; the check after the start
    // requires it to be unchanged.
    const auto before = vellora::test::file_tree(home / "data");

    auto r = run(R"({"id":1,"cmd":"create_group","args":{"name":"g"}})"
                 "\n");
    EXPECT_EQ(r.status, 101);
    EXPECT_TRUE(r.answers.empty());
    const passwd* pw = ::getpwuid(65534);
    // getpwuid can return null when no account has this uid; the expected text then names the
    // number instead.
    const std::string text =
        "Failed to setup app: error encountered during setup hook: failed to open database: " +
        foreign.string() + " is owned by user " + (pw ? pw->pw_name : "65534") +
        ", not by the current user\n";
    EXPECT_NE(r.stderr_text.find(text), std::string::npos) << r.stderr_text;
    EXPECT_EQ(vellora::test::file_tree(home / "data"), before);
  }
}
