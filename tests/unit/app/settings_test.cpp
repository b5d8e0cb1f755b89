#include "app/settings.h"

#include <gtest/gtest.h>

#include <stdexcept>

#include "db_fixture.h"
#include "temp_dir.h"

using namespace vellora;
using app::ConnectionSettings;
using app::MonitorMode;

namespace {

class Settings : public ::testing::Test {
 protected:
  vellora::test::TempDir dir;
  app::DbMutex db{open()};

  app::sqlite::Database open() {
    auto d = app::open_database(dir / "vellora.db");
    EXPECT_TRUE(d.ok()) << d.error();
    return std::move(d).value();
  }
  void store(const std::string& key, const std::string& value) {
    auto conn = db.lock();
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(
        (*conn)->execute("INSERT INTO settings (key, value) VALUES (?1, ?2)", key, value).ok());
  }
};

}  // namespace

TEST(SettingsNumber, ParseRule) {
  const std::vector<std::pair<std::string, std::optional<std::uint32_t>>> cases = {
      {"30", 30},
      {"+30", 30},
      {"007", 7},
      {"0", 0},
      {"4294967295", 4294967295u},
      {"4294967296", {}},
      {"99999999999999999999", {}},
      {"", {}},
      {"+", {}},
      {"-1", {}},
      {" 30", {}},
      {"30 ", {}},
      {"3.0", {}},
      {"30s", {}},
      {"++30", {}},
      {"0x1E", {}},
  };
  for (const auto& [text, want] : cases) EXPECT_EQ(app::parse_setting_u32(text), want) << text;
}

TEST_F(Settings, EmptyTableGivesDefaults) {
  EXPECT_EQ(app::load_connection_settings(db),
            (ConnectionSettings{20, 60, 60, 3, MonitorMode::subscription, 1000}));
}

TEST_F(Settings, StoredValuesAreReadAndBounded) {
  struct Case {
    std::string key, stored;
    std::uint32_t ConnectionSettings::*member;
    std::uint32_t want;
  };
  using S = ConnectionSettings;
  const std::vector<Case> cases = {
      {"connect_timeout_secs", "2", &S::connect_timeout_secs, 5},
      {"connect_timeout_secs", "301", &S::connect_timeout_secs, 300},
      {"connect_timeout_secs", "+30", &S::connect_timeout_secs, 30},
      {"connect_timeout_secs", "3O", &S::connect_timeout_secs, 20},
      {"connect_timeout_secs", "-30", &S::connect_timeout_secs, 20},
      {"connect_timeout_secs", " 30", &S::connect_timeout_secs, 20},
      {"connect_timeout_secs", "30 ", &S::connect_timeout_secs, 20},
      {"connect_timeout_secs", "30.0", &S::connect_timeout_secs, 20},
      {"connect_timeout_secs", "", &S::connect_timeout_secs, 20},
      {"connect_timeout_secs", "4294967296", &S::connect_timeout_secs, 20},
      {"request_timeout_secs", "4", &S::request_timeout_secs, 5},
      {"request_timeout_secs", "601", &S::request_timeout_secs, 600},
      {"session_timeout_secs", "9", &S::session_timeout_secs, 10},
      {"session_timeout_secs", "3601", &S::session_timeout_secs, 3600},
      {"connect_retries", "0", &S::connect_retries, 0},
      {"connect_retries", "11", &S::connect_retries, 10},
      {"poll_interval_ms", "50", &S::poll_interval_ms, 100},
      {"poll_interval_ms", "300001", &S::poll_interval_ms, 300000},
      {"poll_interval_ms", "4294967295", &S::poll_interval_ms, 300000},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key + "=" + c.stored);
    {
      auto conn = db.lock();
      ASSERT_TRUE((*conn)->exec("DELETE FROM settings").ok());
    }
    store(c.key, c.stored);
    EXPECT_EQ(app::load_connection_settings(db).*c.member, c.want);
    // The table keeps what was written.
    EXPECT_EQ(app::get_setting(db, c.key).value(), c.stored);
  }
}

TEST_F(Settings, MonitorModeIsPollingOnlyForTheExactWord) {
  const std::vector<std::pair<std::string, MonitorMode>> cases = {
      {"polling", MonitorMode::polling},          {"Polling", MonitorMode::subscription},
      {"POLLING", MonitorMode::subscription},     {"polling ", MonitorMode::subscription},
      {" polling", MonitorMode::subscription},    {"", MonitorMode::subscription},
      {"subscription", MonitorMode::subscription}};
  for (const auto& [stored, want] : cases) {
    {
      auto conn = db.lock();
      ASSERT_TRUE((*conn)->exec("DELETE FROM settings").ok());
    }
    store("monitor_mode", stored);
    EXPECT_EQ(app::load_connection_settings(db).monitor_mode, want) << "'" << stored << "'";
  }
}

TEST_F(Settings, GetSetting) {
  EXPECT_EQ(app::get_setting(db, "connect_retries").value(), std::nullopt);
  store("connect_retries", "4");
  EXPECT_EQ(app::get_setting(db, "connect_retries").value(), "4");
  // A number stored by another program comes back as text through the column's affinity.
  {
    auto conn = db.lock();
    ASSERT_TRUE((*conn)->exec("UPDATE settings SET value = 7").ok());
  }
  EXPECT_EQ(app::get_setting(db, "connect_retries").value(), "7");
}

TEST_F(Settings, LoadingSurvivesABrokenLock) {
  store("connect_timeout_secs", "100");
  store("monitor_mode", "polling");
  try {
    auto conn = db.lock();
    throw std::runtime_error("fault while holding the database");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(app::get_setting(db, "connect_timeout_secs").error(),
            "poisoned lock: another task failed inside");
  EXPECT_EQ(app::load_connection_settings(db), ConnectionSettings{});
}

TEST(SettingsJson, WritesMembersInDeclaredOrder) {
  ConnectionSettings s{5, 600, 10, 0, MonitorMode::polling, 300000};
  EXPECT_EQ(app::to_json(s).dump(),
            R"({"connect_timeout_secs":5,"request_timeout_secs":600,"session_timeout_secs":10,)"
            R"("connect_retries":0,"monitor_mode":"polling","poll_interval_ms":300000})");
  EXPECT_EQ(app::to_json(ConnectionSettings{}).dump(),
            R"({"connect_timeout_secs":20,"request_timeout_secs":60,"session_timeout_secs":60,)"
            R"("connect_retries":3,"monitor_mode":"subscription","poll_interval_ms":1000})");
}

TEST(SettingsBounds, EachMemberMovesToTheNearerBound) {
  EXPECT_EQ(app::bounded({0, 700, 5, 11, MonitorMode::polling, 50}),
            (ConnectionSettings{5, 600, 10, 10, MonitorMode::polling, 100}));
  EXPECT_EQ(app::bounded({4294967295u, 0, 4294967295u, 0, MonitorMode::subscription, 4294967295u}),
            (ConnectionSettings{300, 5, 3600, 0, MonitorMode::subscription, 300000}));
  EXPECT_EQ(app::bounded(ConnectionSettings{}), ConnectionSettings{});
}
