// The group names listing answers from a copy of the table `groups`: after any run of group
// commands, on one worker or several at once, the copy answers what a fresh start reads from the
// same database file.
#include "app/group_names.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <future>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "app/setup.h"
#include "commands/connection/groups.h"
#include "db_fixture.h"
#include "json/writer.h"
#include "runtime/runtime.h"
#include "temp_dir.h"

using namespace vellora;
using namespace std::chrono_literals;
using app::Json;

namespace {

// A group command and what it answers: null, or the error text.
struct Step {
  std::string command;  // create, rename or delete
  std::string name;     // create's and delete's name, rename's old name
  std::string new_name = {};
  std::string error = {};
};

asio::awaitable<std::optional<Result<Json>>> optional_of(asio::awaitable<Result<Json>> a) {
  co_return co_await std::move(a);  // use_future needs a default-constructible result
}

asio::awaitable<Result<Json>> run_step(std::shared_ptr<app::AppState> s, Step step) {
  if (step.command == "create") co_return commands::create_group(*s, step.name);
  if (step.command == "rename")
    co_return co_await commands::rename_group(*s, step.name, step.new_name);
  co_return co_await commands::delete_group(*s, step.name);
}

class GroupNames : public ::testing::Test {
 protected:
  vellora::test::TempDir tmp;
  app::SetupPaths paths;
  int starts = 0;
  runtime::Runtime rt{4};

  // A new database file with these rows, and the state the setup hook loads from it.
  std::shared_ptr<app::AppState> start(const std::string& sql = "") {
    paths = {tmp / ("data" + std::to_string(++starts)), tmp / "tmp"};
    std::filesystem::create_directories(*paths.data_dir);
    EXPECT_TRUE(app::open_database(*paths.data_dir / "vellora.db").ok());
    if (!sql.empty()) vellora::test::write_raw(*paths.data_dir / "vellora.db", sql);
    return started();
  }

  // Another state loaded from the same file, as the next run of the program would be.
  std::shared_ptr<app::AppState> started() {
    auto s = app::setup(paths);
    EXPECT_TRUE(s.ok()) << s.error();
    return s.ok() ? *s : nullptr;
  }

  std::future<std::optional<Result<Json>>> begin(std::shared_ptr<app::AppState> s, Step step) {
    return asio::co_spawn(rt.executor(), optional_of(run_step(std::move(s), std::move(step))),
                          asio::use_future);
  }

  Result<Json> run(std::shared_ptr<app::AppState> s, Step step) {
    auto f = begin(std::move(s), std::move(step));
    EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
    auto r = f.get();
    return r ? *r : Result<Json>(Error{"no answer"});
  }

  // The listing's answer as a tree, or its error text.
  static Json listed(app::AppState& s) {
    auto r = commands::list_groups(s);
    if (!r.ok()) return Json(r.error());
    const auto* text = json::text_of(r.value());
    EXPECT_NE(text, nullptr);
    return text ? Json::parse(text->begin(), text->end()) : Json();
  }

  Json stored() {
    Json names = Json::array();
    for (auto& row : vellora::test::query(*paths.data_dir / "vellora.db",
                                          "SELECT name FROM groups ORDER BY name"))
      names.push_back(row[0]);
    return names;
  }
};

}  // namespace

TEST_F(GroupNames, ListingAfterGroupCommandsAgreesWithAFreshStart) {
  struct Case {
    std::string what;
    std::string seed;  // rows of `groups` before the start
    std::vector<Step> steps;
    Json names;
  };
  const std::vector<Case> cases = {
      {"created names are trimmed and stored once",
       "",
       {{"create", "  Plant A  "}, {"create", "Plant A"}},
       Json{"Plant A"}},
      {"an empty name changes nothing",
       "INSERT INTO groups VALUES ('A');",
       {{"create", "   ", "", "group name cannot be empty"},
        {"rename", "A", " \t ", "group name cannot be empty"}},
       Json{"A"}},
      {"names sort by their bytes",
       "INSERT INTO groups VALUES ('m');",
       {{"create", "alpha"}, {"create", "Zeta"}, {"create", "\u00c4rger"}, {"create", "B"}},
       Json{"B", "Zeta", "alpha", "m", "\u00c4rger"}},
      {"a rename moves the name to its place",
       "INSERT INTO groups VALUES ('A'), ('C');",
       {{"rename", "A", " D "}},
       Json{"C", "D"}},
      {"a rename onto another group fails and changes nothing",
       "INSERT INTO groups VALUES ('A'), ('B');",
       {{"rename", "A", "B", "UNIQUE constraint failed: groups.name"}},
       Json{"A", "B"}},
      {"a rename of a name no group has makes no group",
       "INSERT INTO groups VALUES ('A');",
       {{"rename", "ghost", "real"}},
       Json{"A"}},
      {"a rename to the same name keeps it",
       "INSERT INTO groups VALUES ('A');",
       {{"rename", "A", "A"}},
       Json{"A"}},
      {"an old name is taken as it came, untrimmed",
       "INSERT INTO groups VALUES ('A');",
       {{"rename", " A", "B"}, {"delete", "A "}},
       Json{"A"}},
      {"delete, of a group and of a name no group has",
       "INSERT INTO groups VALUES ('A'), ('B');",
       {{"delete", "A"}, {"delete", "nothing"}},
       Json{"B"}},
      {"a name comes back after it was renamed away and deleted",
       "",
       {{"create", "A"}, {"rename", "A", "B"}, {"delete", "B"}, {"create", "A"}, {"create", "B"}},
       Json{"A", "B"}},
  };
  for (const auto& c : cases) {
    // With the copy read before the commands and with the commands before the first listing.
    for (bool listed_first : {true, false}) {
      SCOPED_TRACE(c.what + (listed_first ? " (listed first)" : " (listed after)"));
      auto s = start(c.seed);
      ASSERT_TRUE(s);
      if (listed_first) {
        EXPECT_TRUE(listed(*s).is_array());
      }
      for (const auto& step : c.steps) {
        auto r = run(s, step);
        if (step.error.empty())
          EXPECT_TRUE(r.ok() && r.value().is_null()) << step.command << " " << step.name;
        else
          EXPECT_EQ(r.ok() ? "" : r.error(), step.error) << step.command << " " << step.name;
      }
      EXPECT_EQ(listed(*s), c.names);
      EXPECT_EQ(stored(), c.names);
      EXPECT_EQ(listed(*started()), c.names);
    }
  }
}

TEST_F(GroupNames, ConcurrentGroupCommandsLeaveCopyAndTableEqual) {
  auto s = start("INSERT INTO groups VALUES ('g0');");
  ASSERT_TRUE(s);
  ASSERT_EQ(listed(*s), Json{"g0"});
  // In each round the workers create, rename and delete the same three names at once, so that the
  // commands' turns at the database interleave (renames onto a taken name fail, as they should);
  // after each round the copy must answer what the table holds.
  constexpr int kRounds = 150, kAtOnce = 8;
  for (int round = 0; round < kRounds; ++round) {
    std::vector<std::future<std::optional<Result<Json>>>> running;
    for (int i = 0; i < kAtOnce; ++i) {
      const std::string a = fmt::format("g{}", (round + i) % 3);
      const std::string b = fmt::format("g{}", (round * 7 + i * 5 + 1) % 3);
      switch ((round + i) % 3) {
        case 0:
          running.push_back(begin(s, {"create", a}));
          break;
        case 1:
          running.push_back(begin(s, {"rename", a, b}));
          break;
        default:
          running.push_back(begin(s, {"delete", b}));
          break;
      }
    }
    for (auto& f : running) {
      ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
      auto r = f.get();
      ASSERT_TRUE(r);
      if (!r->ok()) {
        EXPECT_EQ(r->error(), "UNIQUE constraint failed: groups.name");
      }
    }
    ASSERT_EQ(listed(*s), stored()) << "round " << round;
  }
  EXPECT_EQ(listed(*started()), stored());
}

// Listings at once on a fresh start all fill the copy, beside creates that change it: every
// listing answers a list the table held at some moment. (Under ThreadSanitizer the copy's pointer
// is watched too: no listing may read it unordered with another's fill.)
TEST_F(GroupNames, ListingsAtOnceOnAFreshStart) {
  constexpr int kRounds = 20, kListings = 8;
  for (int round = 0; round < kRounds; ++round) {
    auto s = start("INSERT INTO groups VALUES ('A');");
    ASSERT_TRUE(s);
    std::vector<std::future<std::optional<Result<Json>>>> running;
    for (int i = 0; i < kListings; ++i) {
      running.push_back(asio::co_spawn(
          rt.executor(),
          [](std::shared_ptr<app::AppState> st) -> asio::awaitable<std::optional<Result<Json>>> {
            co_return commands::list_groups(*st);
          }(s),
          asio::use_future));
      if (i == kListings / 2) running.push_back(begin(s, {"create", "B"}));
    }
    for (auto& f : running) {
      ASSERT_EQ(f.wait_for(30s), std::future_status::ready);
      auto r = f.get();
      ASSERT_TRUE(r && r->ok());
      if (r->value().is_null()) continue;  // the create
      const auto* text = json::text_of(r->value());
      ASSERT_NE(text, nullptr);
      const Json names = Json::parse(text->begin(), text->end());
      EXPECT_TRUE(names == (Json{"A"}) || names == (Json{"A", "B"})) << names.dump();
    }
    EXPECT_EQ(listed(*s), (Json{"A", "B"}));
  }
}

TEST_F(GroupNames, ListingFailsAsTheTableReadWould) {
  // A broken database lock fails the listing even once the copy is there.
  auto s = start("INSERT INTO groups VALUES ('A');");
  ASSERT_TRUE(s);
  EXPECT_EQ(listed(*s), (Json{"A"}));
  try {
    auto held = s->db.lock();
    throw std::runtime_error("fault while holding the database");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(listed(*s), Json("poisoned lock: another task failed inside"));

  // A row that cannot be read fails every listing; the commands still change the table.
  s = start("INSERT INTO groups VALUES (NULL);");
  ASSERT_TRUE(s);
  const Json unreadable("invalid column type Null at index: 0, name: name");
  EXPECT_EQ(listed(*s), unreadable);
  EXPECT_TRUE(run(s, {"create", "B"}).ok());
  EXPECT_EQ(listed(*s), unreadable);
  EXPECT_EQ(stored(), (Json{"NULL", "B"}));
}
