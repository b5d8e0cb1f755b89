// What the stored-data commands leave behind when the database refuses a write: a trigger in the
// database turns down one chosen statement with the text "refused", and each case checks the
// answer, the table and what the running program shows afterwards.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "driver_session.h"

using namespace vellora::test;

namespace {

using Rows = std::vector<std::vector<std::string>>;

// Two connections in group "A", a group row "A" and the trigger of the case.
void seed(const DataTree& tree, const std::string& trigger) {
  EXPECT_EQ(seed_database(
                tree, "INSERT INTO groups (name) VALUES ('A');"
                      "INSERT INTO connections (id, name, \"group\", url, password, created_at)"
                      " VALUES ('c1', 'one', 'A', 'opc.tcp://127.0.0.1:1', 'pw', datetime('now')),"
                      " ('c2', 'two', 'A', 'opc.tcp://127.0.0.1:1', '', datetime('now'));" +
                          trigger),
            "");
}

std::string refuse(const std::string& when) {
  return "CREATE TRIGGER refuse " + when + " BEGIN SELECT RAISE(ABORT, 'refused'); END;";
}

// A connection's fields as list_connections shows them, in a fixed order of ids.
Rows listed(DriverSession& d, const std::vector<std::string>& fields) {
  Rows out;
  auto all = d.ok("list_connections");
  for (const std::string id : {"c1", "c2"})
    for (auto& c : all)
      if (c["id"] == id) {
        out.emplace_back();
        for (auto& f : fields)
          out.back().push_back(c[f].is_string() ? c[f].get<std::string>() : c[f].dump());
      }
  return out;
}

}  // namespace

TEST(Refusals, ARefusedWriteLeavesTableAndMemoryAgreeing) {
  struct Case {
    const char* what;
    std::string trigger;
    std::string cmd;
    Json args;
    // After the refusal: the groups table, the connections' rows and what list_connections shows.
    Rows groups, rows, shown;
  };
  const Rows untouched = {{"c1", "one", "A", "0"}, {"c2", "two", "A", "0"}};
  const Case cases[] = {
      // The group row is renamed first; the refused move of its connections takes it back.
      {"rename, second statement refused",
       refuse("BEFORE UPDATE OF \"group\" ON connections WHEN NEW.\"group\" = 'B'"),
       "rename_group",
       {{"oldName", "A"}, {"newName", "B"}},
       {{"A"}},
       untouched,
       {{"one", "A"}, {"two", "A"}}},
      {"delete, second statement refused",
       refuse("BEFORE UPDATE OF \"group\" ON connections WHEN NEW.\"group\" = ''"),
       "delete_group",
       {{"name", "A"}},
       {{"A"}},
       untouched,
       {{"one", "A"}, {"two", "A"}}},
      {"group of one connection refused",
       refuse("BEFORE UPDATE OF \"group\" ON connections"),
       "set_connection_group",
       {{"connId", "c1"}, {"group", "B"}},
       {{"A"}},
       untouched,
       {{"one", "A"}, {"two", "A"}}},
      {"pin refused",
       refuse("BEFORE UPDATE OF pinned ON connections"),
       "set_connection_pinned",
       {{"connId", "c2"}, {"pinned", true}},
       {{"A"}},
       untouched,
       {{"one", "false"}, {"two", "false"}}},
      // A closed connection's edit changes the entry first and fails at the row.
      {"edit of a closed connection refused at the row",
       refuse("BEFORE UPDATE OF name ON connections"),
       "update_connection",
       {{"connId", "c1"},
        {"name", "uno"},
        {"url", "opc.tcp://127.0.0.1:2"},
        {"endpointUrl", "opc.tcp://127.0.0.1:2"},
        {"securityPolicy", ""},
        {"securityMode", "None"},
        {"username", ""},
        {"password", ""}},
       {{"A"}},
       untouched,
       {{"uno", "A"}, {"two", "A"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    DataTree tree;
    seed(tree, c.trigger);
    {
      DriverSession d(tree);
      EXPECT_EQ(d.err(c.cmd, c.args), "refused");
      const std::string second = c.cmd == "set_connection_pinned" ? "pinned" : "group";
      EXPECT_EQ(listed(d, {"name", second}), c.shown);
      EXPECT_EQ(d.finish(), 0);
    }
    EXPECT_EQ(sql(tree.database(), "SELECT name FROM groups ORDER BY name"), c.groups);
    EXPECT_EQ(
        sql(tree.database(), "SELECT id, name, \"group\", pinned FROM connections ORDER BY id"),
        c.rows);
  }
}

// The six keys are written one by one; a refused key stops the rest and the running program keeps
// the settings it had.
TEST(Refusals, ARefusedSettingStopsTheRestAndChangesNothingInMemory) {
  DataTree tree;
  seed(tree, refuse("BEFORE INSERT ON settings WHEN NEW.key = 'monitor_mode'"));
  Json before, sent;
  {
    DriverSession d(tree);
    before = d.ok("get_connection_settings");
    sent = {{"connect_timeout_secs", 30}, {"request_timeout_secs", 70},
            {"session_timeout_secs", 80}, {"connect_retries", 4},
            {"monitor_mode", "polling"},  {"poll_interval_ms", 2000}};
    EXPECT_EQ(d.err("set_connection_settings", {{"settings", sent}}), "refused");
    EXPECT_EQ(d.ok("get_connection_settings"), before);
    EXPECT_EQ(d.finish(), 0);
  }
  EXPECT_EQ(sql(tree.database(), "SELECT key, value FROM settings ORDER BY key"),
            (Rows{{"connect_retries", "4"},
                  {"connect_timeout_secs", "30"},
                  {"request_timeout_secs", "70"},
                  {"session_timeout_secs", "80"}}));
}
