/*
 * Tests app::setup, which opens or creates the database under a data directory, loads connections,
 * monitors, saved nodes and settings into a new state, and makes a pki directory beside the
 * database. Most tests build a SetupPaths from a temporary directory and may prepare the database
 * through open_database plus raw SQL. They then run setup and inspect the returned state, its
 * error text or the file modes left on disk. Other tests cover the fallback into the temporary
 * directory when no data directory is given, the refusal of paths another user owns, and how
 * SetupPaths is derived from the environment.
 */
#include "app/setup.h"

#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <functional>

#include "db_fixture.h"
#include "file_tree.h"
#include "temp_dir.h"

using namespace vellora;
using vellora::test::kOldConnections;
using vellora::test::write_raw;
namespace fs = std::filesystem;

namespace {

// lstat reports a symbolic link's own mode rather than its target's; masking with 07777 keeps the
// permission, setuid, setgid and sticky bits and drops the file-type bits.
mode_t mode_of(const fs::path& p) {
  struct stat st {};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

// Falls back to the numeric id when the user database has no entry, which is the form the expected
// error texts are built from.
std::string owner_name(uid_t uid) {
  const passwd* pw = ::getpwuid(uid);
  return pw ? pw->pw_name : std::to_string(uid);
}

// A database as the current version writes it: three connections, two groups, three saved nodes.
constexpr const char* kStored = R"(
INSERT INTO connections (id, name, "group", url, endpoint_url, security_policy, security_mode,
                         username, password, pinned, created_at) VALUES
  ('c2', 'beta', 'line 1', 'opc.tcp://127.0.0.1:4841', 'opc.tcp://127.0.0.1:4841/ep',
   'http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256', 'SignAndEncrypt', 'op', 'pw', 2,
   '2024-01-01 00:00:00'),
  ('c1', 'alpha', '', 'opc.tcp://127.0.0.1:4840', '', '', '', '', '', 0, '2024-01-01 00:00:00'),
  ('c3', 'gamma', '', 'opc.tcp://127.0.0.1:4842', '', '', '', '', '', 1, '2023-12-31 00:00:00');
INSERT INTO groups VALUES ('line 1');
INSERT INTO monitors VALUES ('m1', 'c1', 'default', '2024-01-02 00:00:00'),
                            ('m2', 'c2', 'Boilers', '2024-01-02 00:00:00');
INSERT INTO saved_nodes VALUES
  ('n1', 'c1', 'm1', 'ns=2;i=1', '2:A', 'A', 'Double', 0, '2024-01-03 00:00:00'),
  ('n2', 'c1', 'm1', 'ns=2;i=2', '2:B', 'B', 'Int32', 2, '2024-01-03 00:00:00'),
  ('n3', 'c2', 'm2', 'ns=3;s=T', '3:T', 'T', 'Boolean', 1, '2024-01-03 00:00:00');
INSERT INTO settings VALUES ('monitor_mode', 'polling'), ('connect_retries', '11');
)";

class Setup : public ::testing::Test {
 protected:
  vellora::test::TempDir tmp;
  // data_dir is optional; some tests reset it to exercise the fallback into temp_dir.
  app::SetupPaths paths{tmp / "data" / "com.tammerloft.vellora", tmp / "tmp"};

  fs::path db_file() const { return *paths.data_dir / "vellora.db"; }
  // Creates the file with the current schema, then runs `sql` on it.
  void prepare(const std::string& sql) {
    fs::create_directories(*paths.data_dir);
    // open_database creates the file with its schema first, so the raw SQL only has to insert rows
    // or alter tables.
    ASSERT_TRUE(app::open_database(db_file()).ok());
    write_raw(db_file(), sql);
  }
};

}  // namespace

// Loads kStored and checks that every connection starts disconnected with no session, tasks,
// subscription or items, and that the stored columns arrive unchanged. Integer flags count any
// non-zero value as true, so pinned 2 and monitored 2 both give true. The stored connect_retries
// of 11 comes back as 10 because loading applies the bounds.
TEST_F(Setup, LoadsEveryRecordDisconnected) {
  prepare(kStored);
  auto state = app::setup(paths);
  ASSERT_TRUE(state.ok()) << state.error();
  auto& s = **state;

  EXPECT_EQ(s.connections.size(), 3u);
  s.connections.for_each([](const std::string& id, const app::ConnectionEntry& e) {
    EXPECT_EQ(id, e.stored.id);
    const app::LiveConnection& live = *e.live;
    EXPECT_EQ(live.status(), "disconnected");
    EXPECT_FALSE(live.connected());
    EXPECT_FALSE(live.session());
    EXPECT_FALSE(live.event_loop_task());
    EXPECT_FALSE(live.poll_task());
    EXPECT_FALSE(live.subscription().id);
    EXPECT_FALSE(live.subscription().subscriptions);
    EXPECT_EQ(live.item_count(), 0u);
  });
  s.connections.read("c2", [](const app::ConnectionEntry& e) {
    const app::ConnectionRecord& r = e.stored;
    EXPECT_EQ(r.name, "beta");
    EXPECT_EQ(r.group, "line 1");
    EXPECT_EQ(r.url, "opc.tcp://127.0.0.1:4841");
    EXPECT_EQ(r.endpoint_url, "opc.tcp://127.0.0.1:4841/ep");
    EXPECT_EQ(r.security_policy, "http://opcfoundation.org/UA/SecurityPolicy#Basic256Sha256");
    EXPECT_EQ(r.security_mode, "SignAndEncrypt");
    EXPECT_EQ(r.username, "op");
    EXPECT_EQ(r.password, "pw");
    EXPECT_TRUE(r.pinned);  // stored as 2
  });
  // read returns whatever its callback returns, here the pinned flag of one connection.
  EXPECT_EQ(s.connections.read("c1", [](const app::ConnectionEntry& e) { return e.stored.pinned; }),
            false);
  EXPECT_EQ(s.connections.read("c3", [](const app::ConnectionEntry& e) { return e.stored.pinned; }),
            true);

  EXPECT_EQ(s.monitors.size(), 2u);
  EXPECT_EQ(s.monitors.get("m2")->name, "Boilers");
  EXPECT_EQ(s.monitors.get("m2")->connection_id, "c2");

  EXPECT_EQ(s.saved_nodes.size(), 3u);
  const auto n2 = *s.saved_nodes.get("n2");
  EXPECT_EQ(n2.connection_id, "c1");
  EXPECT_EQ(n2.monitor_id, "m1");
  EXPECT_EQ(n2.node_id, "ns=2;i=2");
  EXPECT_EQ(n2.browse_name, "2:B");
  EXPECT_EQ(n2.display_name, "B");
  EXPECT_EQ(n2.data_type, "Int32");
  EXPECT_TRUE(n2.monitored);  // stored as 2
  EXPECT_FALSE(s.saved_nodes.get("n1")->monitored);

  EXPECT_EQ(s.settings.get(),
            (app::ConnectionSettings{20, 60, 60, 10, app::MonitorMode::polling, 1000}));
  EXPECT_EQ(s.pki_dir, *paths.data_dir / "pki");
  EXPECT_TRUE(fs::is_directory(s.pki_dir));
}

// With no database file, setup creates one with an empty schema, so all three maps are empty and
// the settings are the defaults.
TEST_F(Setup, EmptyDatabaseGivesEmptyMapsAndDefaults) {
  auto state = app::setup(paths);
  ASSERT_TRUE(state.ok()) << state.error();
  EXPECT_TRUE((*state)->connections.empty());
  EXPECT_TRUE((*state)->monitors.empty());
  EXPECT_TRUE((*state)->saved_nodes.empty());
  EXPECT_EQ((*state)->settings.get(), app::ConnectionSettings{});
  EXPECT_TRUE(fs::is_regular_file(db_file()));
}

// Each case breaks one column that setup reads, so the error names the table being loaded plus the
// column's zero-based index and name. Connections are read as id, name, group, url, endpoint_url,
// security_policy, security_mode, username, password and pinned, which puts pinned at index 9.
// Saved nodes put display_name at 5 and monitored at 7, and monitors put name at 2.
TEST_F(Setup, FailureTexts) {
  struct Case {
    const char* name;
    std::string sql;  // run on a prepared current-schema file; empty: write `raw` instead
    std::string text;
  };
  const std::vector<Case> cases = {
      {"username without password",
       "DROP TABLE connections;" + std::string(kOldConnections) +
           "ALTER TABLE connections ADD COLUMN username TEXT NOT NULL DEFAULT '';",
       "failed to load connections: no such column: password"},
      {"pinned that is not a number",
       "INSERT INTO connections (id, name, url, pinned, created_at) VALUES ('c', 'n', 'u', 'yes', "
       "'x');",
       "failed to load connections: invalid column type Text at index: 9, name: pinned"},
      {"monitor name that is not text",
       "INSERT INTO connections (id, name, url, created_at) VALUES ('c', 'n', 'u', 'x');"
       "INSERT INTO monitors VALUES ('m', 'c', x'00ff', 'x');",
       "failed to load monitors: invalid column type Blob at index: 2, name: name"},
      {"saved node monitored flag that is not a number",
       "INSERT INTO connections (id, name, url, created_at) VALUES ('c', 'n', 'u', 'x');"
       "INSERT INTO monitors VALUES ('m', 'c', 'g', 'x');"
       "INSERT INTO saved_nodes VALUES ('s', 'c', 'm', 'i=85', '', '', '', 1.5, 'x');",
       "failed to load saved nodes: invalid column type Real at index: 7, name: monitored"},
      {"display name that is not UTF-8",
       "INSERT INTO connections (id, name, url, created_at) VALUES ('c', 'n', 'u', 'x');"
       "INSERT INTO monitors VALUES ('m', 'c', 'g', 'x');"
       "INSERT INTO saved_nodes VALUES ('s', 'c', 'm', 'i=85', '', CAST(x'c328' AS TEXT), '', 0, "
       "'x');",
       "failed to load saved nodes: invalid column type Text (not valid UTF-8) at index: 5, name: "
       "display_name"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A separate directory for each case, because each case leaves its own broken database behind.
    vellora::test::TempDir d;
    app::SetupPaths p{d / "data", d / "tmp"};
    fs::create_directories(*p.data_dir);
    ASSERT_TRUE(app::open_database(*p.data_dir / "vellora.db").ok());
    write_raw(*p.data_dir / "vellora.db", c.sql);
    auto state = app::setup(p);
    ASSERT_FALSE(state.ok());
    EXPECT_EQ(state.error(), c.text);
  }
}

TEST_F(Setup, NotADatabase) {
  fs::create_directories(*paths.data_dir);
  // Fills the database path with text that is not a database, so setup fails while opening rather
  // than while loading.
  std::ofstream(db_file()) << std::string(2048, 'x');
  auto state = app::setup(paths);
  ASSERT_FALSE(state.ok());
  EXPECT_EQ(state.error(), "failed to open database: file is not a database");
}

// Under umask 000 every folder it makes is 0700 (the missing ones above the data directory too) and
// every file 0600, the database's journal files included; a folder that was there keeps its mode.
TEST_F(Setup, CreatesPrivateDirectoriesAndFilesWhateverTheUmask) {
  const fs::path home = tmp / "home";
  fs::create_directory(home);
  ASSERT_EQ(::chmod(home.c_str(), 0755), 0);
  paths.data_dir = home / ".local" / "share" / "com.tammerloft.vellora";
  // Restored right after setup, before any assertion can end the test, so a failure does not leave
  // later tests running under umask 000.
  const mode_t old_mask = ::umask(0);
  auto state = app::setup(paths);
  ::umask(old_mask);
  ASSERT_TRUE(state.ok()) << state.error();
  EXPECT_EQ(mode_of(home), 0755);
  std::vector<std::string> made;
  // Walks everything below home, so the two parent folders setup had to create are checked as well
  // as the data directory.
  for (const auto& e : fs::recursive_directory_iterator(home)) {
    made.push_back(fs::relative(e.path(), home).string());
    EXPECT_EQ(mode_of(e.path()), e.is_directory() ? 0700 : 0600) << made.back();
  }
  std::sort(made.begin(), made.end());
  // The expected list includes pki and the -shm and -wal files beside the database, so their
  // presence is checked along with their modes.
  EXPECT_EQ(made, (std::vector<std::string>{".local", ".local/share",
                                            ".local/share/com.tammerloft.vellora",
                                            ".local/share/com.tammerloft.vellora/pki",
                                            ".local/share/com.tammerloft.vellora/vellora.db",
                                            ".local/share/com.tammerloft.vellora/vellora.db-shm",
                                            ".local/share/com.tammerloft.vellora/vellora.db-wal"}));
}

// Starts from 0755 on the directory and 0444 on the database. Setup clears the group and other
// bits and leaves the owner's bits alone, which gives 0700 and 0400.
TEST_F(Setup, TightensExistingDirectoryAndFileWithoutLoosening) {
  fs::create_directories(*paths.data_dir);
  ASSERT_TRUE(app::open_database(db_file()).ok());
  ASSERT_EQ(::chmod(paths.data_dir->c_str(), 0755), 0);
  ASSERT_EQ(::chmod(db_file().c_str(), 0444), 0);
  // 0444 stays read-only for its owner: tightening only takes permissions away.
  auto state = app::setup(paths);
  EXPECT_EQ(mode_of(*paths.data_dir), 0700);
  EXPECT_EQ(mode_of(db_file()), 0400);
}

TEST_F(Setup, FallsBackToThePrivateTemporaryDirectory) {
  // With no data directory, setup uses a "vellora" folder inside temp_dir.
  paths.data_dir.reset();
  auto state = app::setup(paths);
  ASSERT_TRUE(state.ok()) << state.error();
  const auto dir = paths.temp_dir / "vellora";
  EXPECT_EQ(mode_of(dir), 0700);
  EXPECT_TRUE(fs::is_regular_file(dir / "vellora.db"));
  EXPECT_EQ((*state)->pki_dir, dir / "pki");
  EXPECT_TRUE(fs::is_directory(dir / "pki"));
}

// A symbolic link at the fallback path is refused even though it points to a directory this user
// owns, and nothing is written into the link's target.
TEST_F(Setup, RefusesAFallbackDirectoryThatIsNotOurs) {
  paths.data_dir.reset();
  const auto dir = paths.temp_dir / "vellora";
  fs::create_directories(paths.temp_dir);
  fs::create_directories(tmp / "elsewhere");
  fs::create_directory_symlink(tmp / "elsewhere", dir);
  auto state = app::setup(paths);
  ASSERT_FALSE(state.ok());
  EXPECT_EQ(state.error(), "failed to open database: " + dir.string() +
                               " is not a directory owned by the current user");
  EXPECT_FALSE(fs::exists(tmp / "elsewhere" / "vellora.db"));

  if (::geteuid() == 0) {  // only root can give a directory to someone else
    fs::remove(dir);
    fs::create_directory(dir);
    // After this the path is a real directory, so the refusal names its owner instead of calling
    // it not a directory.
    ASSERT_EQ(::chown(dir.c_str(), 65534, 65534), 0);
    auto other = app::setup(paths);
    ASSERT_FALSE(other.ok());
    EXPECT_EQ(other.error(), "failed to open database: " + dir.string() + " is owned by user " +
                                 owner_name(65534) + ", not by the current user");
    EXPECT_FALSE(fs::exists(dir / "vellora.db"));
  }
}

// A data directory, database, journal file or "pki" that another user owns (made in advance in a
// world-writable folder above) is refused before anything is written: the passwords would be that
// user's to read. The check is on the owner, so root (which can write anywhere) is refused too.
TEST(SetupOwnership, RefusesWhatAnotherUserOwnsAndWritesNothing) {
  // Skipped rather than failed when not running as root.
  if (::geteuid() != 0) GTEST_SKIP() << "only root can give a file to another user";
  struct Case {
    const char* name;
    // Makes the foreign thing below `data_dir` (whose parent exists); answers the path refused.
    std::function<fs::path(const fs::path& data_dir)> make;
    uid_t owner;
  };
  // Creates the data directory with a real database in it and returns the database path.
  auto database = [](const fs::path& data_dir) {
    fs::create_directory(data_dir);
    EXPECT_TRUE(app::open_database(data_dir / "vellora.db").ok());
    return data_dir / "vellora.db";
  };
  // A journal file beside the database, as a crashed run leaves it.
  auto companion = [&](const fs::path& data_dir, const char* suffix) {
    // Appending the suffix to the database path names the companion file, for example
    // vellora.db-wal.
    const fs::path file = database(data_dir).string() + suffix;
    std::ofstream(file) << "";
    return file;
  };
  // lchown changes a symbolic link's own owner rather than its target's, which the last case
  // relies on.
  auto give = [](const fs::path& p, uid_t uid) {
    EXPECT_EQ(::lchown(p.c_str(), uid, uid), 0) << p;
    return p;
  };
  const std::vector<Case> cases = {
      {"data directory",
       [&](const fs::path& d) {
         fs::create_directory(d);
         // World-writable, so the refusal depends on the owner and not on whether the current user
         // could write there.
         EXPECT_EQ(::chmod(d.c_str(), 0777), 0);
         return give(d, 65534);
       },
       65534},
      {"data directory of a user without a name",
       [&](const fs::path& d) {
         fs::create_directory(d);
         return give(d, 54321);
       },
       54321},
      {"database", [&](const fs::path& d) { return give(database(d), 65534); }, 65534},
      {"write-ahead log", [&](const fs::path& d) { return give(companion(d, "-wal"), 65534); },
       65534},
      {"rollback journal", [&](const fs::path& d) { return give(companion(d, "-journal"), 65534); },
       65534},
      {"pki",
       [&](const fs::path& d) {
         fs::create_directories(d / "pki");
         return give(d / "pki", 65534);
       },
       65534},
      {"link to another user's folder",
       [&](const fs::path& d) {
         // The link is ours but its target belongs to another user; the refused path is the data
         // directory link itself.
         const fs::path theirs = d.parent_path() / "theirs";
         fs::create_directory(theirs);
         give(theirs, 65534);
         fs::create_directory_symlink(theirs, d);
         return d;
       },
       65534},
      {"link another user made",
       [&](const fs::path& d) {
         // Here the target is ours and only the link belongs to another user.
         const fs::path mine = d.parent_path() / "mine";
         fs::create_directory(mine);
         fs::create_directory_symlink(mine, d);
         return give(d, 65534);
       },
       65534},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vellora::test::TempDir tmp;
    const fs::path share = tmp / "share";
    fs::create_directory(share);
    const fs::path data_dir = share / "com.tammerloft.vellora";
    const fs::path refused = c.make(data_dir);
    // A snapshot of everything under share, compared after setup to show that the refusal wrote
    // nothing.
    const auto before = vellora::test::file_tree(share);
    auto state = app::setup(app::SetupPaths{data_dir, tmp / "tmp"});
    ASSERT_FALSE(state.ok());
    EXPECT_EQ(state.error(), "failed to open database: " + refused.string() + " is owned by user " +
                                 owner_name(c.owner) + ", not by the current user");
    EXPECT_EQ(vellora::test::file_tree(share), before);
  }
}

// XDG_DATA_HOME is used only when it is absolute; otherwise the data directory goes under HOME's
// .local/share. The temporary directory falls back to /tmp when TMPDIR is unset or empty.
TEST(SetupPaths, FromEnvironment) {
  struct Case {
    const char* xdg;
    const char* home;
    const char* tmpdir;
    std::optional<fs::path> data_dir;
    fs::path temp_dir;
  };
  const std::vector<Case> cases = {
      {"/x/data", "/h", "/t", "/x/data/com.tammerloft.vellora", "/t"},
      {nullptr, "/h", nullptr, "/h/.local/share/com.tammerloft.vellora", "/tmp"},
      {"relative", "/h", "", "/h/.local/share/com.tammerloft.vellora", "/tmp"},
  };
  auto set = [](const char* name, const char* v) {
    if (v)
      ::setenv(name, v, 1);
    else
      ::unsetenv(name);
  };
  // Saved so HOME can be put back after the cases overwrite it; an empty saved value leaves it
  // unset.
  const std::string saved_home = std::getenv("HOME") ? std::getenv("HOME") : "";
  for (const auto& c : cases) {
    set("XDG_DATA_HOME", c.xdg);
    set("HOME", c.home);
    set("TMPDIR", c.tmpdir);
    const auto p = app::SetupPaths::from_environment();
    EXPECT_EQ(p.data_dir, c.data_dir);
    EXPECT_EQ(p.temp_dir, c.temp_dir);
  }
  ::unsetenv("XDG_DATA_HOME");
  ::unsetenv("TMPDIR");
  set("HOME", saved_home.empty() ? nullptr : saved_home.c_str());
}
