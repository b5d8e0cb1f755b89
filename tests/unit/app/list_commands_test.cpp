/*
 * Checks that the listing and settings commands answer from what setup loaded out of the database.
 * A fixture creates the database file, optionally seeds it with raw SQL, and runs setup. Each
 * command then runs as a coroutine on a two-worker runtime, and its result is collected through a
 * future. An empty database must give empty lists and the default settings; a seeded one must give
 * its rows back, with stored values adjusted.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <chrono>

#include "app/setup.h"
#include "commands/connection/list_connections.h"
#include "commands/connection/settings_get.h"
#include "commands/monitor/list_monitors.h"
#include "db_fixture.h"
#include "runtime/runtime.h"
#include "temp_dir.h"

using namespace vellora;
using namespace std::chrono_literals;
using app::Json;

namespace {

class ListCommands : public ::testing::Test {
 protected:
  vellora::test::TempDir tmp;
  app::SetupPaths paths{tmp / "data", tmp / "tmp"};
  runtime::Runtime rt{2};

  // The database is opened before the raw SQL is written, so the seed rows go into a file that
  // already exists; setup reads it only afterwards.
  std::shared_ptr<app::AppState> start(const std::string& sql = "") {
    std::filesystem::create_directories(*paths.data_dir);
    EXPECT_TRUE(app::open_database(*paths.data_dir / "vellora.db").ok());
    if (!sql.empty()) vellora::test::write_raw(*paths.data_dir / "vellora.db", sql);
    auto s = app::setup(paths);
    EXPECT_TRUE(s.ok()) << s.error();
    // A failed setup gives null rather than aborting, so the test goes on and reports its failed
    // expectations.
    return s.ok() ? *s : nullptr;
  }

  Json run(asio::awaitable<Result<Json>> (*cmd)(std::shared_ptr<app::AppState>),
           std::shared_ptr<app::AppState> s) {
    // use_future needs a default-constructible result.
    auto wrapped =
        [](asio::awaitable<Result<Json>> a) -> asio::awaitable<std::optional<Result<Json>>> {
      co_return co_await std::move(a);
    };
    auto f = asio::co_spawn(rt.executor(), wrapped(cmd(std::move(s))), asio::use_future);
    // The ten-second wait turns a command that never finishes into a reported failure rather than
    // a silent wait.
    EXPECT_EQ(f.wait_for(10s), std::future_status::ready);
    auto r = f.get();
    EXPECT_TRUE(r && r->ok());
    // A missing or failed result gives a null Json, which then fails the caller's comparison
    // instead of dereferencing an error.
    return r && r->ok() ? **r : Json();
  }

  // The answers follow the map's layout; compare them in a fixed order.
  static Json sorted_by_id(Json a) {
    std::sort(a.begin(), a.end(), [](const Json& x, const Json& y) { return x["id"] < y["id"]; });
    return a;
  }
};

}  // namespace

TEST_F(ListCommands, EmptyDatabase) {
  auto s = start();
  EXPECT_EQ(run(commands::list_connections, s), Json::array());
  EXPECT_EQ(run(commands::list_monitors, s), Json::array());
  EXPECT_EQ(run(commands::list_saved_nodes, s), Json::array());
  // With no settings rows stored, every setting answers its default value.
  EXPECT_EQ(run(commands::get_connection_settings, s).dump(),
            R"({"connect_timeout_secs":20,"request_timeout_secs":60,"session_timeout_secs":60,)"
            R"("connect_retries":3,"monitor_mode":"subscription","poll_interval_ms":1000})");
}

TEST_F(ListCommands, AnswerWhatWasLoaded) {
  auto s = start(R"(
INSERT INTO connections (id, name, "group", url, username, password, pinned, created_at) VALUES
  ('c1', 'alpha', 'g', 'opc.tcp://127.0.0.1:4840', 'op', 'secret-word', 1, 'x'),
  ('c2', 'beta', '', 'opc.tcp://127.0.0.1:4841', '', '', 0, 'x');
INSERT INTO monitors VALUES ('m1', 'c1', 'default', 'x'), ('m2', 'c2', 'Pumps', 'x');
INSERT INTO saved_nodes VALUES ('n1', 'c1', 'm1', 'i=2258', '0:CurrentTime', 'CurrentTime',
                                'DateTime', 1, 'x');
INSERT INTO settings VALUES ('poll_interval_ms', '50'), ('connect_timeout_secs', '+45');
)");
  // Connections are sorted first because the order of the answer is not fixed.
  const Json conns = sorted_by_id(run(commands::list_connections, s));
  EXPECT_EQ(conns.dump(),
            R"([{"id":"c1","name":"alpha","group":"g","url":"opc.tcp://127.0.0.1:4840",)"
            R"("endpoint_url":"","security_policy":"","security_mode":"","username":"op",)"
            R"("has_password":true,"status":"disconnected","connected":false,"pinned":true},)"
            R"({"id":"c2","name":"beta","group":"","url":"opc.tcp://127.0.0.1:4841",)"
            R"("endpoint_url":"","security_policy":"","security_mode":"","username":"",)"
            R"("has_password":false,"status":"disconnected","connected":false,"pinned":false}])");
  // The stored password is reported only as the has_password flag; its text must not appear
  // anywhere in the answer.
  EXPECT_EQ(conns.dump().find("secret-word"), std::string::npos);
  EXPECT_EQ(sorted_by_id(run(commands::list_monitors, s)).dump(),
            R"([{"id":"m1","connection_id":"c1","name":"default"},)"
            R"({"id":"m2","connection_id":"c2","name":"Pumps"}])");
  // Only one saved node exists, so no sorting is needed.
  EXPECT_EQ(run(commands::list_saved_nodes, s).dump(),
            R"([{"id":"n1","connection_id":"c1","monitor_id":"m1","node_id":"i=2258",)"
            R"("browse_name":"0:CurrentTime","display_name":"CurrentTime","data_type":"DateTime",)"
            R"("monitored":true}])");
  const Json settings = run(commands::get_connection_settings, s);
  // The stored text "+45" is read as the number 45.
  EXPECT_EQ(settings["connect_timeout_secs"], 45);
  // A stored poll interval of 50 is answered as 100.
  EXPECT_EQ(settings["poll_interval_ms"], 100);
}
