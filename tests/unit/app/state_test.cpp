/*
 * Tests the poisoning database lock in AppState and the JSON form of records. A two-thread runtime
 * runs coroutines that take the lock. One that returns an error result leaves the lock usable, and
 * one that ends in an exception poisons it for every later lock call. A guard released before an
 * exception poisons nothing. The record tests check member order in to_json and that
 * ConnectionInfo reports has_password instead of the password.
 */
#include "app/state.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <chrono>
#include <stdexcept>

#include "app/records.h"
#include "runtime/runtime.h"
#include "runtime/task.h"
#include "temp_dir.h"

using namespace vellora;
using namespace std::chrono_literals;

namespace {

app::sqlite::Database open_db(const vellora::test::TempDir& dir) {
  auto d = app::open_database(dir / "vellora.db");
  EXPECT_TRUE(d.ok()) << d.error();
  return std::move(d).value();
}

}  // namespace

TEST(DatabaseLock, TaskFailingInsideBreaksItForEveryLaterUse) {
  vellora::test::TempDir dir;
  app::AppState state(dir / "pki", open_db(dir));
  // Two worker threads run the coroutines off the test thread, which waits on futures with a
  // timeout.
  runtime::Runtime rt(2);

  // An error result while holding the lock leaves it usable.
  auto ok = asio::co_spawn(
      rt.executor(),
      [](app::AppState& state) -> asio::awaitable<Result<void>> {
        auto conn = state.db.lock();
        if (!conn.ok()) co_return Error{conn.error()};
        // A malformed statement gives an error result, not an exception, so the guard is released
        // normally.
        co_return (*conn)->exec("SELEC nothing");
      }(state),
      asio::use_future);
  ASSERT_EQ(ok.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(ok.get().ok());
  EXPECT_TRUE(state.db.lock().ok());

  // A fault (an exception ending the task) while holding it poisons it.
  // (Coroutine lambdas take what they use as parameters: captures would die with the closure.)
  auto task = runtime::spawn(rt.executor(), [](app::AppState& state) -> asio::awaitable<void> {
    auto conn = state.db.lock();
    if (conn.ok()) throw std::runtime_error("fault");
    co_return;
  }(state));
  // Turning task.wait() into a future lets the test thread block until the spawned task has ended.
  auto waited = asio::co_spawn(rt.executor(), task.wait(), asio::use_future);
  ASSERT_EQ(waited.wait_for(10s), std::future_status::ready);
  // Locking twice shows that reporting the poison does not clear it.
  for (int i = 0; i < 2; ++i) {
    auto again = state.db.lock();
    ASSERT_FALSE(again.ok());
    EXPECT_EQ(again.error(), "poisoned lock: another task failed inside");
  }

  // An exception unwinding past a lock taken and released earlier does not poison anything.
  app::PoisonMutex<int> other;
  // The guard dies at the end of the inner block, before the throw, so the mutex sees a normal
  // release.
  try {
    { auto g = other.lock(); }
    throw std::runtime_error("later fault");
  } catch (const std::runtime_error&) {
  }
  EXPECT_TRUE(other.lock().ok());
}

TEST(Records, JsonMembersInDeclaredOrder) {
  app::Monitor m{"m1", "c1", "default"};
  EXPECT_EQ(app::to_json(m).dump(), R"({"id":"m1","connection_id":"c1","name":"default"})");
  app::SavedNode n{"n1", "c1", "m1", "ns=2;s=Temp", "2:Temp", "Temp", "Double", true};
  EXPECT_EQ(
      app::to_json(n).dump(),
      R"({"id":"n1","connection_id":"c1","monitor_id":"m1","node_id":"ns=2;s=Temp",)"
      R"("browse_name":"2:Temp","display_name":"Temp","data_type":"Double","monitored":true})");
}

TEST(Records, ConnectionInfoHidesThePassword) {
  struct Case {
    std::string password;
    bool has_password;
  };
  // A single space counts as a password: has_password is false only for the empty string.
  for (const auto& c : {Case{"", false}, Case{"s3cret", true}, Case{" ", true}}) {
    app::ConnectionEntry e;
    e.stored =
        app::ConnectionRecord{.id = "c1",
                              .name = "plant",
                              .group = "line 1",
                              .url = "opc.tcp://127.0.0.1:4840",
                              .endpoint_url = "opc.tcp://127.0.0.1:4840/ep",
                              .security_policy = "http://opcfoundation.org/UA/SecurityPolicy#None",
                              .security_mode = "None",
                              .username = "op",
                              .password = c.password,
                              .pinned = true};
    // The status in the JSON comes from the live side, here the text passed to close.
    e.live->close("error: timed out");
    const auto info = app::ConnectionInfo::from(e);
    EXPECT_EQ(info.stored.password, "");
    const auto text = app::to_json(info).dump();
    EXPECT_EQ(text,
              R"({"id":"c1","name":"plant","group":"line 1","url":"opc.tcp://127.0.0.1:4840",)"
              R"("endpoint_url":"opc.tcp://127.0.0.1:4840/ep",)"
              R"("security_policy":"http://opcfoundation.org/UA/SecurityPolicy#None",)"
              R"("security_mode":"None","username":"op","has_password":)" +
                  std::string(c.has_password ? "true" : "false") +
                  R"(,"status":"error: timed out","connected":false,"pinned":true})");
    if (!c.password.empty() && c.password != " ") {
      EXPECT_EQ(text.find(c.password), std::string::npos);
    }
  }
}
