// Groups and pins through the driver. The connections are stored rows that the driver loads at
// start, so no server is needed.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "driver_session.h"

using namespace vellora::test;

namespace {

using Rows = std::vector<std::vector<std::string>>;

// A data tree whose database holds three connections: c1 and c2 in group "A", c3 in none.
void seed(const DataTree& tree) {
  {
    DriverSession first(tree);  // creates the database and its schema
    // A command that answers shows that startup has finished and the schema exists, so finish can
    // end this first session and the rows below can go straight into the table.
    EXPECT_EQ(first.ok("list_groups"), Json::array());
    EXPECT_EQ(first.finish(), 0);
  }
  // The rows are written with no driver running, so the next session loads them at start; only c1
  // gets a password, which GroupAndPinOfOneConnection reads back as has_password true.
  auto rows = sql(tree.database(),
                  "INSERT INTO groups (name) VALUES ('A');"
                  "INSERT INTO connections (id, name, \"group\", url, password, created_at) VALUES"
                  " ('c1', 'one', 'A', 'opc.tcp://127.0.0.1:1', 'pw', datetime('now')),"
                  " ('c2', 'two', 'A', 'opc.tcp://127.0.0.1:1', '', datetime('now')),"
                  " ('c3', 'three', '', 'opc.tcp://127.0.0.1:1', '', datetime('now'));");
  // An empty result means every statement ran; otherwise the first cell is printed as the failure.
  ASSERT_TRUE(rows.empty()) << rows[0][0];
}

// conn id -> group text, from list_connections.
std::map<std::string, std::string> groups_of(DriverSession& d) {
  std::map<std::string, std::string> out;
  // Reads the driver's in-memory view; stored_groups reads the table, so tests can check that both
  // agree after each change.
  for (auto& c : d.ok("list_connections")) out[c["id"]] = c["group"];
  return out;
}

Rows stored_groups(const DataTree& tree) {
  // ORDER BY id keeps the comparison stable; pinned comes back as the text "0" or "1".
  return sql(tree.database(), "SELECT id, \"group\", pinned FROM connections ORDER BY id");
}

}  // namespace

TEST(Groups, CreateTrimsAndListsInByteOrder) {
  DataTree tree;
  DriverSession d(tree);
  // The name is trimmed to "Plant A", so the next create finds it already there.
  EXPECT_EQ(d.ok("create_group", {{"name", "  Plant A  "}}), nullptr);
  EXPECT_EQ(d.ok("create_group", {{"name", "Plant A"}}), nullptr);  // already there: no failure
  // U+3000 and U+00A0 count as whitespace too, so this is stored as "alpha".
  EXPECT_EQ(d.ok("create_group", {{"name", "\u3000alpha\u00A0"}}), nullptr);
  EXPECT_EQ(d.ok("create_group", {{"name", "Zeta"}}), nullptr);
  for (auto blank : {"   ", "\t\n", "\u2003", ""})
    EXPECT_EQ(d.err("create_group", {{"name", blank}}), "group name cannot be empty") << blank;
  EXPECT_EQ(d.err("rename_group", {{"oldName", "Zeta"}, {"newName", " \t "}}),
            "group name cannot be empty");
  // Byte order, not case-folded: 'P' (0x50) and 'Z' (0x5A) sort before 'a' (0x61), so "alpha"
  // comes last.
  EXPECT_EQ(d.ok("list_groups"), (Json{"Plant A", "Zeta", "alpha"}));
  EXPECT_EQ(d.finish(), 0);
}

TEST(Groups, RenameAndDeleteMoveTheirConnectionsInTableAndMemory) {
  DataTree tree;
  seed(tree);
  {
    DriverSession d(tree);
    EXPECT_EQ(d.ok("create_group", {{"name", "Other"}}), nullptr);
    // The new name is trimmed to "B", and c1 and c2 follow it both in memory and in the table.
    EXPECT_EQ(d.ok("rename_group", {{"oldName", "A"}, {"newName", " B "}}), nullptr);
    EXPECT_EQ(d.ok("list_groups"), (Json{"B", "Other"}));
    EXPECT_EQ(groups_of(d),
              (std::map<std::string, std::string>{{"c1", "B"}, {"c2", "B"}, {"c3", ""}}));

    // Renaming onto another stored group fails with the database's text and changes nothing.
    EXPECT_EQ(d.err("rename_group", {{"oldName", "B"}, {"newName", "Other"}}),
              "UNIQUE constraint failed: groups.name");
    EXPECT_EQ(d.ok("list_groups"), (Json{"B", "Other"}));
    EXPECT_EQ(groups_of(d)["c1"], "B");

    // A group text without a row: set freely, not listed, and still moved by a rename.
    EXPECT_EQ(d.ok("set_connection_group", {{"connId", "c3"}, {"group", "  ghost "}})["group"],
              "ghost");
    EXPECT_EQ(d.ok("list_groups"), (Json{"B", "Other"}));
    // A rename rewrites every connection that holds the old text, even when no groups row exists
    // for it.
    EXPECT_EQ(d.ok("rename_group", {{"oldName", "ghost"}, {"newName", "real"}}), nullptr);
    EXPECT_EQ(groups_of(d)["c3"], "real");

    // Deleting a group keeps its connections and sets their group to "".
    EXPECT_EQ(d.ok("delete_group", {{"name", "B"}}), nullptr);
    EXPECT_EQ(d.ok("list_groups"), (Json{"Other"}));
    EXPECT_EQ(groups_of(d),
              (std::map<std::string, std::string>{{"c1", ""}, {"c2", ""}, {"c3", "real"}}));
    EXPECT_EQ(d.finish(), 0);
  }
  EXPECT_EQ(stored_groups(tree), (Rows{{"c1", "", "0"}, {"c2", "", "0"}, {"c3", "real", "0"}}));
}

TEST(Groups, GroupAndPinOfOneConnection) {
  DataTree tree;
  seed(tree);
  {
    DriverSession d(tree);
    // Columns the seed left out read as "", and a loaded connection stays disconnected until
    // someone opens it.
    auto info = d.ok("set_connection_pinned", {{"connId", "c1"}, {"pinned", true}});
    EXPECT_EQ(info, (Json{{"id", "c1"},
                          {"name", "one"},
                          {"group", "A"},
                          {"url", "opc.tcp://127.0.0.1:1"},
                          {"endpoint_url", ""},
                          {"security_policy", ""},
                          {"security_mode", ""},
                          {"username", ""},
                          {"has_password", true},
                          {"status", "disconnected"},
                          {"connected", false},
                          {"pinned", true}}));
    // A blank group trims to "" and means no group; unlike create_group, this is not an error.
    EXPECT_EQ(d.ok("set_connection_group", {{"connId", "c2"}, {"group", "  "}})["group"], "");
    EXPECT_EQ(d.err("set_connection_pinned", {{"connId", "nope"}, {"pinned", true}}),
              "connection 'nope' not found");
    EXPECT_EQ(d.err("set_connection_group", {{"connId", "nope"}, {"group", "A"}}),
              "connection 'nope' not found");
    EXPECT_EQ(d.finish(), 0);
  }
  EXPECT_EQ(stored_groups(tree), (Rows{{"c1", "A", "1"}, {"c2", "", "0"}, {"c3", "", "0"}}));
  // A fresh session reads the pins back from the table, which shows that set_connection_pinned
  // wrote them.
  DriverSession again(tree);
  std::map<std::string, bool> pins;
  for (auto& c : again.ok("list_connections")) pins[c["id"]] = c["pinned"];
  EXPECT_EQ(pins, (std::map<std::string, bool>{{"c1", true}, {"c2", false}, {"c3", false}}));
}

// Group names that hold characters acting on the text around them are refused by every command
// that gives a name (nothing is stored); names beyond ASCII are kept, and such characters at either
// end go with the trimming. Names already stored with them still load, rename and delete.
TEST(Groups, NamesWithControlOrDirectionCharactersAreRefused) {
  DataTree tree;
  seed(tree);
  // The ESC name is written straight into the table so that it skips the checks the commands make.
  auto rows =
      sql(tree.database(),
          "INSERT INTO groups (name) VALUES ('old' || char(27) || 'name');"
          "UPDATE connections SET \"group\" = 'old' || char(27) || 'name' WHERE id = 'c3';");
  ASSERT_TRUE(rows.empty()) << rows[0][0];
  struct Case {
    std::string name;
    std::string shown;  // the name in the error text
    const char* code;
  };
  // The refused character is replaced in the error text, so the message itself holds none of them.
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD
  // The code names the first refused character: in the last case both U+2066 and U+2069 are
  // replaced, but only U+2066 is named.
  const std::vector<Case> cases = {
      {std::string("a\0b", 3), "a" + r + "b", "U+0000"},
      {"a\x1b[31mb", "a" + r + "[31mb", "U+001B"},
      {"a\tb", "a" + r + "b", "U+0009"},
      {"a\x7f"
       "b",
       "a" + r + "b", "U+007F"},
      {"a\u0085b", "a" + r + "b", "U+0085"},
      {"a\u009bb", "a" + r + "b", "U+009B"},
      {"a\u2028b", "a" + r + "b", "U+2028"},
      {"a\u2029b", "a" + r + "b", "U+2029"},
      {"a\u202Eb", "a" + r + "b", "U+202E"},
      {"a\u202Ab", "a" + r + "b", "U+202A"},
      {"a\u2066b\u2069", "a" + r + "b" + r, "U+2066"},
  };
  DriverSession d(tree);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    const std::string text = "invalid group name '" + c.shown +
                             "': control and text-direction characters are not allowed (" + c.code +
                             ")";
    // The padded name fails with the unpadded text, so trimming comes before the check.
    EXPECT_EQ(d.err("create_group", {{"name", " " + c.name + " "}}), text);
    EXPECT_EQ(d.err("rename_group", {{"oldName", "A"}, {"newName", c.name}}), text);
    EXPECT_EQ(d.err("set_connection_group", {{"connId", "c1"}, {"group", c.name}}), text);
  }
  // The refused calls stored nothing, and the stored ESC name still loads and lists.
  EXPECT_EQ(d.ok("list_groups"), (Json{"A", "old\x1bname"}));
  EXPECT_EQ(groups_of(d),
            (std::map<std::string, std::string>{{"c1", "A"}, {"c2", "A"}, {"c3", "old\x1bname"}}));

  // U+2028, the tab and U+0085 sit only at the ends and are trimmed, which leaves "Größe 温度".
  EXPECT_EQ(d.ok("create_group", {{"name", "\u2028\tGröße 温度 \u0085"}}), nullptr);
  EXPECT_EQ(d.ok("set_connection_group", {{"connId", "c2"}, {"group", "Größe 温度"}})["group"],
            "Größe 温度");
  // Only the new name is checked, so a stored name holding ESC can still be renamed away.
  EXPECT_EQ(d.ok("rename_group", {{"oldName", "old\x1bname"}, {"newName", "old name"}}), nullptr);
  EXPECT_EQ(d.ok("list_groups"), (Json{"A", "Größe 温度", "old name"}));
  EXPECT_EQ(groups_of(d), (std::map<std::string, std::string>{
                              {"c1", "A"}, {"c2", "Größe 温度"}, {"c3", "old name"}}));
  EXPECT_EQ(d.finish(), 0);
  EXPECT_EQ(stored_groups(tree),
            (Rows{{"c1", "A", "0"}, {"c2", "Größe 温度", "0"}, {"c3", "old name", "0"}}));
}
