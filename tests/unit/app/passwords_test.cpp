// Where connection passwords are kept: in the keyring when there is one (the column then holds the
// empty text), in the column otherwise or when the keyring refuses. A start moves clear passwords
// into the keyring; a keyring that fails never costs a stored password. Above the storage, the
// connection commands see one password per connection as before.
#include "app/passwords.h"

#include <gtest/gtest.h>

#include <asio/co_spawn.hpp>
#include <asio/use_future.hpp>
#include <fstream>
#include <iterator>

#include "app/dispatcher.h"
#include "app/setup.h"
#include "commands/connection/connections.h"
#include "db_fixture.h"
#include "fake_keyring.h"
#include "runtime/runtime.h"
#include "temp_dir.h"

using namespace vellora;
using namespace std::chrono_literals;
using Items = std::map<std::string, std::string>;

namespace {

TEST(Passwords, StartTakesEachPasswordFromWhereItIsKept) {
  struct Case {
    const char* what;
    bool keyring, fail_find, fail_store;
    std::string column;
    Items before;
    std::string password;
    bool moved;
    Items after;
  };
  const Case cases[] = {
      {"no keyring: the column", false, false, false, "pw", {}, "pw", false, {}},
      {"no keyring: an item is out of reach",
       false,
       false,
       false,
       "",
       {{"c", "k"}},
       "",
       false,
       {{"c", "k"}}},
      {"a clear password moves", true, false, false, "pw", {}, "pw", true, {{"c", "pw"}}},
      {"the column is newer than the item",
       true,
       false,
       false,
       "pw",
       {{"c", "old"}},
       "pw",
       true,
       {{"c", "pw"}}},
      {"a refused move keeps the column", true, false, true, "pw", {}, "pw", false, {}},
      {"the item",
       true,
       false,
       false,
       "",
       {{"c", "k"}, {"d", "x"}},
       "k",
       false,
       {{"c", "k"}, {"d", "x"}}},
      {"no item: no password", true, false, false, "", {{"d", "x"}}, "", false, {{"d", "x"}}},
      {"an unreadable item stays", true, true, false, "", {{"c", "k"}}, "", false, {{"c", "k"}}},
  };
  for (const auto& c : cases) {
    auto keyring = std::make_shared<test::FakeKeyring>();
    keyring->items = c.before;
    keyring->fail_find = c.fail_find;
    keyring->fail_store = c.fail_store;
    app::PasswordStore store(c.keyring ? keyring : nullptr);
    auto loaded = store.load("c", "Line 1", c.column);
    EXPECT_EQ(loaded.password, c.password) << c.what;
    EXPECT_EQ(loaded.moved_to_keyring, c.moved) << c.what;
    EXPECT_EQ(keyring->items, c.after) << c.what;
    if (c.moved) {
      EXPECT_EQ(keyring->labels["c"], "Vellora password for \"Line 1\"");
    }
  }
}

TEST(Passwords, SavingPutsThePasswordInTheKeyringUnlessItRefuses) {
  struct Case {
    const char* what;
    bool keyring, fail_store;
    std::string password;
    bool in_keyring;
    Items after;
  };
  const Case cases[] = {
      {"no keyring", false, false, "pw", false, {{"c", "old"}}},
      {"stored", true, false, "pw", true, {{"c", "pw"}}},
      {"refused: the column keeps it", true, true, "pw", false, {{"c", "old"}}},
      // An empty password may only mean that the item could not be read: it stays.
      {"empty", true, false, "", false, {{"c", "old"}}},
  };
  for (const auto& c : cases) {
    auto keyring = std::make_shared<test::FakeKeyring>();
    keyring->items = {{"c", "old"}};
    keyring->fail_store = c.fail_store;
    app::PasswordStore store(c.keyring ? keyring : nullptr);
    EXPECT_EQ(store.store("c", "n", c.password), c.in_keyring) << c.what;
    EXPECT_EQ(keyring->items, c.after) << c.what;
    store.forget("c");
    EXPECT_EQ(keyring->items.count("c"), c.keyring ? 0u : 1u) << c.what;
  }
}

class KeptPasswords : public ::testing::Test {
 protected:
  test::TempDir tmp;
  app::SetupPaths paths{tmp / "data", tmp / "tmp"};
  std::shared_ptr<test::FakeKeyring> keyring = std::make_shared<test::FakeKeyring>();
  runtime::Runtime rt{2};
  app::Dispatcher dispatcher{rt, app::Host{}};

  std::filesystem::path db_file() const { return *paths.data_dir / "vellora.db"; }

  std::shared_ptr<app::AppState> start(std::shared_ptr<app::Keyring> k) {
    auto s = app::setup(paths, std::move(k));
    EXPECT_TRUE(s.ok()) << s.error();
    return s.ok() ? *s : nullptr;
  }

  std::vector<std::vector<std::string>> columns() {
    auto db = app::sqlite::Database::open(db_file().string(), SQLITE_OPEN_READONLY);
    EXPECT_TRUE(db.ok());
    return test::query(*db, "SELECT id, password FROM connections ORDER BY id");
  }

  std::string password_of(app::AppState& s, const std::string& id) {
    return s.connections.read(id, [](const app::ConnectionEntry& e) { return e.stored.password; })
        .value_or("<none>");
  }

  // Whether the database file or its write-ahead log holds `text` anywhere.
  bool file_holds(const std::string& text) {
    for (auto file : {db_file(), std::filesystem::path(db_file().string() + "-wal")}) {
      std::ifstream in(file, std::ios::binary);
      std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      if (bytes.find(text) != std::string::npos) return true;
    }
    return false;
  }

  Result<app::Json> run(asio::awaitable<Result<app::Json>> command) {
    auto wrapped = [](asio::awaitable<Result<app::Json>> a)
        -> asio::awaitable<std::optional<Result<app::Json>>> { co_return co_await std::move(a); };
    auto f = asio::co_spawn(rt.executor(), wrapped(std::move(command)), asio::use_future);
    if (f.wait_for(10s) != std::future_status::ready) return Error{"timed out"};
    auto r = f.get();
    return r ? std::move(*r) : Error{"no answer"};
  }
};

// Clear passwords of an earlier version move into the keyring at the first start that has one,
// and leave nothing of themselves in the file; later starts read them back from the keyring.
TEST_F(KeptPasswords, StartMovesClearPasswordsIntoTheKeyring) {
  std::filesystem::create_directories(*paths.data_dir);
  ASSERT_TRUE(app::open_database(db_file()).ok());
  test::write_raw(db_file(), R"(
INSERT INTO connections (id, name, url, username, password, created_at) VALUES
  ('a', 'alpha', 'opc.tcp://127.0.0.1:1', 'op', 'first-secret-word', 'x'),
  ('b', 'beta', 'opc.tcp://127.0.0.1:2', 'op', 'second-secret-word', 'x'),
  ('c', 'gamma', 'opc.tcp://127.0.0.1:3', '', '', 'x');)");

  // Without a keyring nothing moves.
  ASSERT_TRUE(start(nullptr));
  EXPECT_EQ(columns(), (std::vector<std::vector<std::string>>{
                           {"a", "first-secret-word"}, {"b", "second-secret-word"}, {"c", ""}}));

  auto s = start(keyring);
  ASSERT_TRUE(s);
  EXPECT_EQ(password_of(*s, "a"), "first-secret-word");
  EXPECT_EQ(password_of(*s, "b"), "second-secret-word");
  EXPECT_EQ(password_of(*s, "c"), "");
  EXPECT_EQ(keyring->items, (Items{{"a", "first-secret-word"}, {"b", "second-secret-word"}}));
  EXPECT_EQ(columns(), (std::vector<std::vector<std::string>>{{"a", ""}, {"b", ""}, {"c", ""}}));
  EXPECT_FALSE(file_holds("secret-word")) << "while running";
  s.reset();
  EXPECT_FALSE(file_holds("secret-word"));

  s = start(keyring);
  ASSERT_TRUE(s);
  EXPECT_EQ(password_of(*s, "a"), "first-secret-word");
  EXPECT_EQ(password_of(*s, "b"), "second-secret-word");
}

// Without a keyring a password is kept in its column; once it is changed or its connection
// removed, the old text is in neither the file nor its log while the program runs.
TEST_F(KeptPasswords, ReplacedClearPasswordsLeaveNoTextBehind) {
  auto s = start(nullptr);
  ASSERT_TRUE(s);
  app::ConnectionRecord row{.id = "a",
                            .name = "alpha",
                            .url = "opc.tcp://127.0.0.1:1",
                            .security_mode = "None",
                            .username = "op",
                            .password = "first-word-x"};
  ASSERT_TRUE(commands::save_connection(*s, row).ok());
  EXPECT_TRUE(file_holds("first-word-x"));
  row.password = "second-word-x";
  ASSERT_TRUE(commands::save_connection(*s, row).ok());
  EXPECT_EQ(columns(), (std::vector<std::vector<std::string>>{{"a", "second-word-x"}}));
  EXPECT_FALSE(file_holds("first-word-x"));
  ASSERT_TRUE(run(commands::remove_connection(s, "a")).ok());
  EXPECT_TRUE(columns().empty());
  EXPECT_FALSE(file_holds("second-word-x"));
}

// The connection commands over the storage: a saved password goes to the keyring, an edit with an
// empty password keeps it, a refusing keyring leaves it in the column, removal deletes the item.
TEST_F(KeptPasswords, CommandsKeepOnePasswordPerConnection) {
  auto s = start(keyring);
  ASSERT_TRUE(s);
  const app::ConnectionRecord row{.id = "a",
                                  .name = "alpha",
                                  .url = "opc.tcp://127.0.0.1:1",
                                  .security_mode = "None",
                                  .username = "op",
                                  .password = "pw-1"};
  app::ConnectionEntry entry;
  entry.stored = row;
  entry.stored.security_mode.clear();
  s->connections.insert("a", std::move(entry));
  ASSERT_TRUE(commands::save_connection(*s, row).ok());
  EXPECT_EQ(keyring->items, (Items{{"a", "pw-1"}}));
  EXPECT_EQ(columns(), (std::vector<std::vector<std::string>>{{"a", ""}}));

  auto edit = [&](const std::string& password) {
    const app::ConnectionRecord u{.id = "a",
                                  .name = "alpha 2",
                                  .url = row.url,
                                  .endpoint_url = row.url,
                                  .security_mode = "None",
                                  .username = "op",
                                  .password = password};
    return run(commands::update_connection(s, dispatcher, u));
  };
  auto kept = edit("");
  ASSERT_TRUE(kept.ok()) << kept.error();
  EXPECT_EQ(kept.value()["has_password"], true);
  EXPECT_EQ(password_of(*s, "a"), "pw-1");
  EXPECT_EQ(keyring->items, (Items{{"a", "pw-1"}}));
  EXPECT_EQ(keyring->labels["a"], "Vellora password for \"alpha 2\"");

  keyring->fail_store = true;
  ASSERT_TRUE(edit("pw-2").ok());
  EXPECT_EQ(columns(), (std::vector<std::vector<std::string>>{{"a", "pw-2"}}));
  s.reset();
  keyring->fail_store = false;
  s = start(keyring);  // the next start moves it
  ASSERT_TRUE(s);
  EXPECT_EQ(password_of(*s, "a"), "pw-2");
  EXPECT_EQ(keyring->items, (Items{{"a", "pw-2"}}));
  EXPECT_EQ(columns(), (std::vector<std::vector<std::string>>{{"a", ""}}));

  ASSERT_TRUE(run(commands::remove_connection(s, "a")).ok());
  EXPECT_TRUE(keyring->items.empty());
}

}  // namespace
