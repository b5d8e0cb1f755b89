// Names of connections, groups and monitor groups through the driver. The connection is a stored
// row that the driver loads at start, so no server is needed: a name is refused before anything is
// dialled.
#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "driver_session.h"

using namespace vellora::test;

namespace {

std::string repeat(const std::string& s, std::size_t n) {
  std::string out;
  for (std::size_t i = 0; i < n; ++i) out += s;
  return out;
}

// Every command that gives a name, with the kind its texts name and its arguments for that name.
struct Setter {
  const char* cmd;
  const char* kind;
  std::function<Json(const std::string& name)> args;
};

const std::vector<Setter>& setters() {
  static const std::vector<Setter> all = {
      {"connect", "connection",
       [](const std::string& n) {
         return Json{{"name", n},         {"url", "opc.tcp://127.0.0.1:1"},
                     {"endpointUrl", ""}, {"securityPolicy", "None"},
                     {"username", ""},    {"password", ""}};
       }},
      {"update_connection", "connection",
       [](const std::string& n) {
         return Json{{"connId", "c1"},
                     {"name", n},
                     {"url", "opc.tcp://127.0.0.1:1"},
                     {"endpointUrl", ""},
                     {"securityPolicy", "None"},
                     {"securityMode", "None"},
                     {"username", ""},
                     {"password", ""}};
       }},
      {"create_monitor", "monitor",
       [](const std::string& n) {
         return Json{{"connId", "c1"}, {"name", n}};
       }},
      {"create_group", "group",
       [](const std::string& n) {
         return Json{{"name", n}};
       }},
      {"rename_group", "group",
       [](const std::string& n) {
         return Json{{"oldName", "A"}, {"newName", n}};
       }},
      {"set_connection_group", "group",
       [](const std::string& n) {
         return Json{{"connId", "c2"}, {"group", n}};
       }},
  };
  return all;
}

// A database holding names stored before they were checked: c1 with an escape, c2 in group "A",
// a group with a right-to-left override and a monitor group of c1 with a line feed.
void seed(const DataTree& tree) {
  EXPECT_EQ(seed_database(
                tree,
                "INSERT INTO groups (name) VALUES ('A'), ('old' || char(8238) || 'group');"
                "INSERT INTO connections (id, name, \"group\", url, password, created_at) VALUES"
                " ('c1', 'old' || char(27) || 'name', '', 'opc.tcp://127.0.0.1:1', '',"
                "  datetime('now')),"
                " ('c2', 'two', 'A', 'opc.tcp://127.0.0.1:1', '', datetime('now'));"
                "INSERT INTO monitors (id, connection_id, name, created_at) VALUES"
                " ('m1', 'c1', 'old' || char(10) || 'monitor', datetime('now'));"),
            "");
}

}  // namespace

// Each command that gives a name refuses the characters that act on the text around it and names
// past 256 characters, with the same text for its kind, and stores nothing; 256 characters of
// two bytes each are a name.
TEST(Names, EveryCommandThatGivesANameRefusesTheSameCharactersAndLengths) {
  DataTree tree;
  seed(tree);
  const std::string r = "\xEF\xBF\xBD";  // U+FFFD, in the name shown
  struct Bad {
    std::string name;
    std::string shown;  // empty: refused for its length
    const char* code;
  };
  const std::vector<Bad> bad = {
      {std::string("a\0b", 3), "a" + r + "b", "U+0000"},
      {"a\nb", "a" + r + "b", "U+000A"},
      {"a\x1b[31mb", "a" + r + "[31mb", "U+001B"},
      {"a\u0085b", "a" + r + "b", "U+0085"},
      {"a\u202Eb", "a" + r + "b", "U+202E"},
      {"a\u2066b", "a" + r + "b", "U+2066"},
      {"a\u2028b", "a" + r + "b", "U+2028"},
      {repeat("x", 257), "", ""},
      {repeat("\u00e9", 257), "", ""},          // characters are counted, not bytes
      {repeat("x", 1 << 20) + "\x1b", "", ""},  // too long first: the name is not shown back
  };
  DriverSession d(tree);
  for (const auto& s : setters()) {
    for (const auto& b : bad) {
      SCOPED_TRACE(std::string(s.cmd) + " " + (b.shown.empty() ? "long" : b.code));
      const std::string text =
          b.shown.empty()
              ? std::string("invalid ") + s.kind + " name: longer than 256 characters"
              : std::string("invalid ") + s.kind + " name '" + b.shown +
                    "': control and text-direction characters are not allowed (" + b.code + ")";
      EXPECT_EQ(d.err(s.cmd, s.args(b.name)), text);
    }
  }
  // Nothing of it was stored, in memory or in the table.
  const auto listed = d.ok("list_connections");
  ASSERT_EQ(listed.size(), 2u) << listed;
  for (const auto& c : listed) EXPECT_EQ(c["name"], c["id"] == "c1" ? "old\x1bname" : "two");
  EXPECT_EQ(d.ok("list_groups"), (Json{"A", "old\u202Egroup"}));
  const auto monitors = d.ok("list_monitors");
  ASSERT_EQ(monitors.size(), 1u) << monitors;
  EXPECT_EQ(monitors[0]["name"], "old\nmonitor");

  // At the bound, beyond ASCII: each command takes it (connect then fails at the server).
  const std::vector<std::string> letters = {"\u00e9", "\u00fc", "\u6e29",
                                            "\u00e0", "\u00f6", "\u00e5"};
  for (std::size_t i = 0; i < setters().size(); ++i) {
    const auto& s = setters()[i];
    SCOPED_TRACE(s.cmd);
    const std::string answer = d.err(s.cmd, s.args(repeat(letters[i], 256)));
    EXPECT_FALSE(answer.starts_with("invalid ")) << answer;
  }
  EXPECT_EQ(d.finish(), 0);
}

// Names stored before they were checked load as they are, and rename and delete as any other.
TEST(Names, StoredNamesStillLoadRenameAndDelete) {
  DataTree tree;
  seed(tree);
  {
    DriverSession d(tree);
    const auto listed = d.ok("list_connections");
    ASSERT_EQ(listed.size(), 2u) << listed;
    EXPECT_EQ(d.ok("list_groups"), (Json{"A", "old\u202Egroup"}));
    EXPECT_EQ(d.ok("list_monitors")[0]["name"], "old\nmonitor");

    auto renamed = d.ok("update_connection", setters()[1].args("new name"));
    EXPECT_EQ(renamed["name"], "new name") << renamed;
    EXPECT_EQ(d.ok("rename_group", {{"oldName", "old\u202Egroup"}, {"newName", "new group"}}),
              nullptr);
    EXPECT_EQ(d.ok("delete_monitor", {{"id", "m1"}}), nullptr);
    EXPECT_EQ(d.ok("list_monitors"), Json::array());
    EXPECT_EQ(d.ok("delete_group", {{"name", "A"}}), nullptr);
    EXPECT_EQ(d.ok("list_groups"), (Json{"new group"}));
    EXPECT_EQ(d.finish(), 0);
  }
  EXPECT_EQ(sql(tree.database(), "SELECT id, name FROM connections ORDER BY id"),
            (std::vector<std::vector<std::string>>{{"c1", "new name"}, {"c2", "two"}}));
}
