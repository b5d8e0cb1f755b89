/*
 * Tests how connection settings are parsed, stored, bounded, serialized and read from call
 * arguments. The Settings fixture opens a fresh database in a temporary directory and writes raw
 * rows into the settings table through the shared mutex. load_connection_settings or get_setting
 * then reads them back. Stored text goes through parse_setting_u32 and then the bounds for each
 * member, and falls back to the default when it does not parse. Argument JSON goes through
 * read_connection_settings, which reports refusals as text and applies no bounds.
 */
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
  // Declared before db so that the directory exists when db's initializer calls open(); members
  // are initialized in declaration order.
  vellora::test::TempDir dir;
  app::DbMutex db{open()};

  // Uses EXPECT rather than ASSERT because gtest's fatal assertions only work in functions
  // returning void.
  app::sqlite::Database open() {
    auto d = app::open_database(dir / "vellora.db");
    EXPECT_TRUE(d.ok()) << d.error();
    return std::move(d).value();
  }
  // Adds one row exactly as given, as text; an ASSERT failure here only ends this helper, so the
  // calling test keeps running.
  void store(const std::string& key, const std::string& value) {
    auto conn = db.lock();
    ASSERT_TRUE(conn.ok());
    ASSERT_TRUE(
        (*conn)->execute("INSERT INTO settings (key, value) VALUES (?1, ?2)", key, value).ok());
  }
};

}  // namespace

// Accepts one optional leading plus sign followed by decimal digits whose value fits in 32 bits;
// whitespace, minus signs, doubled plus signs, fractions, suffixes and hex prefixes give no value.
// For example "4294967295" is the largest u32 and parses, while "4294967296" is one past it and
// gives nothing.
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
  // Streaming text into the failure message names the input that failed.
  for (const auto& [text, want] : cases) EXPECT_EQ(app::parse_setting_u32(text), want) << text;
}

// The defaults are 20, 60 and 60 seconds for the connect, request and session timeouts, 3 retries,
// subscription mode and a 1000 ms poll interval.
TEST_F(Settings, EmptyTableGivesDefaults) {
  EXPECT_EQ(app::load_connection_settings(db),
            (ConnectionSettings{20, 60, 60, 3, MonitorMode::subscription, 1000}));
}

// Each parsed value is clamped into a range for its member: connect 5 to 300 seconds, request 5 to
// 600, session 10 to 3600, retries 0 to 10 and poll interval 100 to 300000 ms. Text that does not
// parse keeps the default instead, so "3O", "-30" and "4294967296" for the connect timeout all
// give 20, not a clamped value.
TEST_F(Settings, StoredValuesAreReadAndBounded) {
  struct Case {
    std::string key, stored;
    // A pointer to member, so one case table can check any of the u32 fields; it is applied with
    // .* below.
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
      // Scoped so the guard is released before store() and the load below lock the same mutex
      // again.
      auto conn = db.lock();
      // Empties the table so that each case's load sees only the one row this case stores.
      ASSERT_TRUE((*conn)->exec("DELETE FROM settings").ok());
    }
    store(c.key, c.stored);
    EXPECT_EQ(app::load_connection_settings(db).*c.member, c.want);
    // The table keeps what was written.
    EXPECT_EQ(app::get_setting(db, c.key).value(), c.stored);
  }
}

// Only the exact lowercase word "polling" selects polling; any other stored text, including other
// capitalizations, padded forms and the empty string, leaves the default subscription mode.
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
  // get_setting succeeds with an empty optional when the key has no row; an error is kept for a
  // failed lock.
  EXPECT_EQ(app::get_setting(db, "connect_retries").value(), std::nullopt);
  store("connect_retries", "4");
  EXPECT_EQ(app::get_setting(db, "connect_retries").value(), "4");
  // A number stored by another program comes back as text through the column's affinity.
  {
    auto conn = db.lock();
    // Updates every row; at this point the table holds only connect_retries.
    ASSERT_TRUE((*conn)->exec("UPDATE settings SET value = 7").ok());
  }
  EXPECT_EQ(app::get_setting(db, "connect_retries").value(), "7");
}

// Poisons the database lock, then checks that get_setting reports the poison while
// load_connection_settings ignores the stored 100 and "polling" and returns the defaults.
TEST_F(Settings, LoadingSurvivesABrokenLock) {
  store("connect_timeout_secs", "100");
  store("monitor_mode", "polling");
  try {
    // The guard is still alive when the exception leaves this block, which is what marks the mutex
    // as poisoned.
    auto conn = db.lock();
    throw std::runtime_error("fault while holding the database");
  } catch (const std::runtime_error&) {
  }
  EXPECT_EQ(app::get_setting(db, "connect_timeout_secs").error(),
            "poisoned lock: another task failed inside");
  EXPECT_EQ(app::load_connection_settings(db), ConnectionSettings{});
}

// Keys follow the struct's member order, and monitor_mode is written as its lowercase name.
TEST(SettingsJson, WritesMembersInDeclaredOrder) {
  ConnectionSettings s{5, 600, 10, 0, MonitorMode::polling, 300000};
  EXPECT_EQ(app::to_json(s).dump(),
            R"({"connect_timeout_secs":5,"request_timeout_secs":600,"session_timeout_secs":10,)"
            R"("connect_retries":0,"monitor_mode":"polling","poll_interval_ms":300000})");
  EXPECT_EQ(app::to_json(ConnectionSettings{}).dump(),
            R"({"connect_timeout_secs":20,"request_timeout_secs":60,"session_timeout_secs":60,)"
            R"("connect_retries":3,"monitor_mode":"subscription","poll_interval_ms":1000})");
}

// Each member is clamped on its own. For example, 700 for the request timeout becomes 600 and 50
// for the poll interval becomes 100. monitor_mode passes through unchanged, and defaults that are
// already in range come back equal.
TEST(SettingsBounds, EachMemberMovesToTheNearerBound) {
  EXPECT_EQ(app::bounded({0, 700, 5, 11, MonitorMode::polling, 50}),
            (ConnectionSettings{5, 600, 10, 10, MonitorMode::polling, 100}));
  EXPECT_EQ(app::bounded({4294967295u, 0, 4294967295u, 0, MonitorMode::subscription, 4294967295u}),
            (ConnectionSettings{300, 5, 3600, 0, MonitorMode::subscription, 300000}));
  EXPECT_EQ(app::bounded(ConnectionSettings{}), ConnectionSettings{});
}

namespace {

// Reads the `settings` member of an arguments text as the dispatcher hands it over.
Result<ConnectionSettings> read_arg(const std::string& settings_json) {
  auto doc = app::JsonDoc::parse(R"({"settings":)" + settings_json + "}");
  EXPECT_TRUE(doc.valid()) << settings_json;
  return app::read_connection_settings(doc, "/settings", doc.root()["settings"]);
}

// The first four members at their defaults, ending in a comma, so obj() only has to supply
// monitor_mode, poll_interval_ms and the closing brace.
constexpr const char* kHead =
    R"("connect_timeout_secs":20,"request_timeout_secs":60,"session_timeout_secs":60,)"
    R"("connect_retries":3,)";

// An object with the first four members as above followed by `rest`.
std::string obj(std::string_view rest) {
  std::string s = "{";
  s += kHead;
  s += rest;
  return s;
}

}  // namespace

// Each refused input yields a fixed message. The cases cover unknown or wrongly capitalized mode
// words, missing and duplicate fields, and wrong JSON types or out-of-range integers for u32
// members. They also cover a mode map whose value is not null, arrays that do not have six
// elements, and top-level values that are not objects.
TEST(SettingsReader, RefusalTexts) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {obj(R"("monitor_mode":"poll","poll_interval_ms":1000})"),
       "unknown variant `poll`, expected `subscription` or `polling`"},
      {obj(R"("monitor_mode":"Polling","poll_interval_ms":1000})"),
       "unknown variant `Polling`, expected `subscription` or `polling`"},
      {obj(R"("monitor_mode":"polling"})"), "missing field `poll_interval_ms`"},
      {R"({"monitor_mode":"polling"})", "missing field `connect_timeout_secs`"},
      {R"({"connect_timeout_secs":5,"connect_timeout_secs":6,"request_timeout_secs":60,)"
       R"("session_timeout_secs":60,"connect_retries":3,"monitor_mode":"polling",)"
       R"("poll_interval_ms":1000})",
       "duplicate field `connect_timeout_secs`"},
      {obj(R"("monitor_mode":"polling","poll_interval_ms":"1000"})"),
       R"(invalid type: string "1000", expected u32)"},
      {obj(R"("monitor_mode":"polling","poll_interval_ms":1.5})"),
       "invalid type: floating point `1.5`, expected u32"},
      {obj(R"("monitor_mode":"polling","poll_interval_ms":-1})"),
       "invalid value: integer `-1`, expected u32"},
      {obj(R"("monitor_mode":"polling","poll_interval_ms":4294967296})"),
       "invalid value: integer `4294967296`, expected u32"},
      {obj(R"("monitor_mode":null,"poll_interval_ms":1000})"),
       "invalid type: null, expected string or map"},
      {obj(R"("monitor_mode":{"polling":1},"poll_interval_ms":1000})"),
       "invalid type: integer `1`, expected unit"},
      {R"([20,60,60,3,"polling"])",
       "invalid length 5, expected struct ConnectionSettings with 6 elements"},
      {R"([20,60,60,3,"polling",1000,7])", "invalid length 7, expected fewer elements in array"},
      {R"("fast")", R"(invalid type: string "fast", expected struct ConnectionSettings)"},
      {"null", "invalid type: null, expected struct ConnectionSettings"},
  };
  for (const auto& [json, text] : cases) {
    auto r = read_arg(json);
    ASSERT_FALSE(r.ok()) << json;
    EXPECT_EQ(r.error(), text) << json;
  }
}

// Besides an object, a six-element array in member order is accepted, and monitor_mode may be a
// single-key object that names the variant with a null value.
TEST(SettingsReader, AcceptedForms) {
  const std::vector<std::pair<std::string, ConnectionSettings>> cases = {
      // No bounds while reading; members of other names are ignored; any member order.
      {R"({"poll_interval_ms":50,"extra":true,"connect_timeout_secs":1,"request_timeout_secs":0,)"
       R"("session_timeout_secs":4294967295,"connect_retries":11,"monitor_mode":"polling"})",
       {1, 0, 4294967295u, 11, MonitorMode::polling, 50}},
      {R"([20,60,60,3,"subscription",1000])", ConnectionSettings{}},
      {obj(R"("monitor_mode":{"polling":null},"poll_interval_ms":1000})"),
       {20, 60, 60, 3, MonitorMode::polling, 1000}},
  };
  for (const auto& [json, want] : cases) {
    auto r = read_arg(json);
    // Prints the reader's error so that an unexpected refusal is visible.
    ASSERT_TRUE(r.ok()) << json << ": " << r.error();
    EXPECT_EQ(*r, want) << json;
  }
}
