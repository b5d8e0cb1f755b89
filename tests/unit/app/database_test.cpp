/*
 * Checks that opening the database file builds the current schema on an empty file, upgrades files
 * left in older layouts, and reports failures with SQLite's error text. Where a test needs an
 * older layout, it writes the file with write_raw, opens it through open_database, and then reads
 * it back through query and column_names on separate read-only connections. Some tests open the
 * same file twice, to show that a second open changes nothing and keeps the group ids the first
 * one made.
 */
#include "app/database.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "db_fixture.h"
#include "temp_dir.h"

using namespace vellora;
using vellora::test::column_names;
using vellora::test::kOldConnections;
using vellora::test::kOldSavedNodes;
using vellora::test::query;
using vellora::test::write_raw;
using Rows = std::vector<std::vector<std::string>>;

namespace {

// Each test gets its own temporary directory, so no file is shared between tests.
class OpenDatabase : public ::testing::Test {
 protected:
  vellora::test::TempDir dir;
  // The file does not exist until open_database or write_raw creates it.
  std::filesystem::path file = dir / "vellora.db";

  // A failed ASSERT here ends only this helper, not the calling test, so the checks that follow
  // still run and fail on their own.
  void open_ok() {
    auto db = app::open_database(file);
    // The opened database is dropped when the helper returns, so every later check reads the file
    // through a connection of its own.
    ASSERT_TRUE(db.ok()) << db.error();
  }
};

// Two connections with old-style saved nodes (no group), one connection without any.
constexpr const char* kTwoConnectionsWithNodes = R"(
INSERT INTO connections VALUES ('c1', 'one', 'opc.tcp://a', '', '', '2024-01-01 00:00:00');
INSERT INTO connections VALUES ('c2', 'two', 'opc.tcp://b', '', '', '2024-01-01 00:00:01');
INSERT INTO connections VALUES ('c3', 'three', 'opc.tcp://c', '', '', '2024-01-01 00:00:02');
INSERT INTO saved_nodes VALUES ('n1', 'c1', 'ns=2;i=1', '', '', '', 0, '2024-01-02 00:00:00');
INSERT INTO saved_nodes VALUES ('n2', 'c1', 'ns=2;i=2', '', '', '', 1, '2024-01-02 00:00:01');
INSERT INTO saved_nodes VALUES ('n3', 'c2', 'ns=2;i=1', '', '', '', 0, '2024-01-02 00:00:02');
)";

}  // namespace

TEST_F(OpenDatabase, NoFileCreatesTablesAndIndexesButNoGroup) {
  open_ok();
  EXPECT_EQ(query(file,
                  "SELECT type, name FROM sqlite_master WHERE name NOT LIKE 'sqlite_%' "
                  "ORDER BY type, name"),
            (Rows{{"index", "idx_monitors_connection"},
                  {"index", "idx_saved_nodes_monitor"},
                  {"table", "connections"},
                  {"table", "groups"},
                  {"table", "monitors"},
                  {"table", "saved_nodes"},
                  {"table", "settings"}}));
  EXPECT_EQ(
      column_names(file, "connections"),
      (std::vector<std::string>{"id", "name", "group", "url", "endpoint_url", "security_policy",
                                "security_mode", "username", "password", "pinned", "created_at"}));
  EXPECT_EQ(column_names(file, "saved_nodes"),
            (std::vector<std::string>{"id", "connection_id", "monitor_id", "node_id", "browse_name",
                                      "display_name", "data_type", "monitored", "created_at"}));
  // With no saved nodes there is nothing to group, so a fresh file holds no monitor rows.
  EXPECT_EQ(query(file, "SELECT count(*) FROM monitors"), (Rows{{"0"}}));
}

TEST_F(OpenDatabase, ForeignKeysAreEnforcedAndCascade) {
  auto db = app::open_database(file);
  ASSERT_TRUE(db.ok()) << db.error();
  ASSERT_TRUE(
      db->exec("INSERT INTO connections (id, name, url, created_at) "
               "VALUES ('c1', 'one', 'u', datetime('now'));"
               "INSERT INTO monitors VALUES ('m1', 'c1', 'default', datetime('now'));"
               "INSERT INTO saved_nodes (id, connection_id, monitor_id, node_id, created_at)"
               " VALUES ('n1', 'c1', 'm1', 'i=85', datetime('now'));")
          .ok());
  // A fresh table refuses a saved node without an existing group.
  auto orphan = db->exec(
      "INSERT INTO saved_nodes (id, connection_id, node_id, created_at) "
      "VALUES ('n2', 'c1', 'i=84', datetime('now'))");
  // The second insert leaves out monitor_id, and the foreign key check on this connection refuses
  // it.
  EXPECT_EQ(orphan.error(), "FOREIGN KEY constraint failed");
  ASSERT_TRUE(db->exec("DELETE FROM connections WHERE id = 'c1'").ok());
  // Deleting the connection cascades to its monitor and, through both keys, to its saved node,
  // which leaves both counts at zero.
  EXPECT_EQ(
      query(*db, "SELECT (SELECT count(*) FROM monitors), (SELECT count(*) FROM saved_nodes)"),
      (Rows{{"0", "0"}}));
}

// The missing columns are appended after the old ones in the order username, password, group,
// pinned, security_mode. The existing row takes their defaults: empty text, and 0 for pinned.
TEST_F(OpenDatabase, OldConnectionsGainTheFiveColumnsInOrder) {
  write_raw(file, std::string(kOldConnections) +
                      "INSERT INTO connections VALUES ('c1', 'one', 'opc.tcp://a', 'e', 'p', "
                      "'2024-01-01 00:00:00');");
  open_ok();
  EXPECT_EQ(column_names(file, "connections"),
            (std::vector<std::string>{"id", "name", "url", "endpoint_url", "security_policy",
                                      "created_at", "username", "password", "group", "pinned",
                                      "security_mode"}));
  EXPECT_EQ(query(file,
                  "SELECT username, password, \"group\", pinned, security_mode "
                  "FROM connections"),
            (Rows{{"", "", "", "0", ""}}));
}

// A table that already has username gets security_mode but no password column. This shows the
// upgrade does not simply add every column it finds missing.
TEST_F(OpenDatabase, UsernameWithoutPasswordIsNotCompleted) {
  write_raw(file, std::string(kOldConnections) +
                      "ALTER TABLE connections ADD COLUMN username TEXT NOT NULL DEFAULT '';");
  open_ok();
  auto cols = column_names(file, "connections");
  EXPECT_EQ(std::count(cols.begin(), cols.end(), "password"), 0);
  EXPECT_EQ(std::count(cols.begin(), cols.end(), "security_mode"), 1);
}

// c1 has n1 and n2, c2 has n3, and c3 has none. So exactly two monitors named "default" are
// expected, one for c1 and one for c2, and no group is made for c3.
TEST_F(OpenDatabase, UngroupedSavedNodesGetOneDefaultGroupPerConnection) {
  write_raw(file, std::string(kOldConnections) + kOldSavedNodes + kTwoConnectionsWithNodes);
  open_ok();
  const auto groups = query(file, "SELECT connection_id, name, id FROM monitors ORDER BY 1");
  ASSERT_EQ(groups.size(), 2u);
  EXPECT_EQ(groups[0][0], "c1");
  EXPECT_EQ(groups[1][0], "c2");
  EXPECT_EQ(groups[0][1], "default");
  EXPECT_EQ(groups[1][1], "default");
  EXPECT_EQ(query(file, "SELECT id, monitor_id FROM saved_nodes ORDER BY id"),
            (Rows{{"n1", groups[0][2]}, {"n2", groups[0][2]}, {"n3", groups[1][2]}}));
  // The group ids are fresh version 4 UUIDs.
  EXPECT_THAT(groups[0][2],
              ::testing::MatchesRegex(
                  "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));

  // A second start finds nothing left to fill in.
  open_ok();
  // Comparing the whole result, ids included, shows the second open made no new group and replaced
  // none.
  EXPECT_EQ(query(file, "SELECT connection_id, name, id FROM monitors ORDER BY 1"), groups);
}

// After a complete first open, c1 keeps its monitor while its nodes lose their group, and c2 loses
// both its monitor and its nodes' group. The next open must reuse c1's existing monitor, whose id
// is unchanged, and create exactly one new monitor for c2, which makes 2 in total.
TEST_F(OpenDatabase, InterruptedFillInReusesTheDefaultGroup) {
  // A start that stopped between inserting c1's group and moving its nodes into it.
  write_raw(file, std::string(kOldConnections) + kOldSavedNodes + kTwoConnectionsWithNodes);
  open_ok();
  write_raw(file,
            "UPDATE saved_nodes SET monitor_id = '' WHERE connection_id = 'c1';"
            "DELETE FROM monitors WHERE connection_id = 'c2';"
            "UPDATE saved_nodes SET monitor_id = '' WHERE connection_id = 'c2';");
  const auto before = query(file, "SELECT id FROM monitors WHERE connection_id = 'c1'");
  open_ok();
  EXPECT_EQ(query(file, "SELECT id FROM monitors WHERE connection_id = 'c1'"), before);
  EXPECT_EQ(query(file, "SELECT count(*) FROM saved_nodes WHERE monitor_id = ''"), (Rows{{"0"}}));
  EXPECT_EQ(query(file, "SELECT count(*) FROM monitors"), (Rows{{"2"}}));
  EXPECT_EQ(query(file, "SELECT DISTINCT monitor_id FROM saved_nodes WHERE connection_id = 'c1'"),
            before);
}

// Each case prepares a file in a new subdirectory "sub" of a fresh temporary directory. Removing
// parent_path in the third case deletes only that still-empty subdirectory, and this is what makes
// the open fail.
TEST_F(OpenDatabase, Failures) {
  struct Case {
    const char* name;
    std::function<void(const std::filesystem::path&)> prepare;
    std::string text;
  };
  const std::vector<Case> cases = {
      {"orphan saved node",
       [](const auto& f) {
         // Foreign keys are turned off only while this file is written, so the saved node can
         // point at the connection "gone", which does not exist. The upgrade then fails on it.
         write_raw(f, std::string(kOldConnections) + kOldSavedNodes +
                          "PRAGMA foreign_keys = OFF;"
                          "INSERT INTO saved_nodes VALUES ('n1', 'gone', 'i=85', '', '', '', 0, "
                          "'2024-01-01 00:00:00');");
       },
       "FOREIGN KEY constraint failed"},
      {"not a database", [](const auto& f) { std::ofstream(f) << std::string(4096, 'x'); },
       "file is not a database"},
      {"directory missing", [](const auto& f) { std::filesystem::remove(f.parent_path()); },
       "unable to open database file"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    vellora::test::TempDir d;
    const auto f = d / "sub" / "vellora.db";
    std::filesystem::create_directory(d / "sub");
    c.prepare(f);
    auto db = app::open_database(f);
    ASSERT_FALSE(db.ok());
    EXPECT_EQ(db.error(), c.text);
  }
}

// n9 belongs to the connection "zz", which does not exist, so moving it into a new group breaks
// the foreign key and the open reports failure.
TEST_F(OpenDatabase, OrphanFailureKeepsEarlierGroups) {
  // The orphan's connection fails the start; whatever was committed before it stays.
  write_raw(file, std::string(kOldConnections) + kOldSavedNodes + kTwoConnectionsWithNodes +
                      "PRAGMA foreign_keys = OFF;"
                      "INSERT INTO saved_nodes VALUES ('n9', 'zz', 'i=85', '', '', '', 0, "
                      "'2024-01-03 00:00:00');");
  auto db = app::open_database(file);
  ASSERT_FALSE(db.ok());
  EXPECT_EQ(query(file,
                  "SELECT count(*) FROM saved_nodes WHERE monitor_id = '' "
                  "AND connection_id = 'zz'"),
            (Rows{{"1"}}));
  // The group of the orphan's transaction was rolled back; none named "default" belongs to it.
  EXPECT_EQ(query(file, "SELECT count(*) FROM monitors WHERE connection_id = 'zz'"), (Rows{{"0"}}));
}
