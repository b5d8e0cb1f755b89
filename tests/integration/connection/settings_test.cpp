// The settings commands through the driver.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "driver_session.h"

using namespace vellora::test;

namespace {

// Builds the six-key object that set_connection_settings takes and that both commands answer with,
// with one argument per key.
Json settings(unsigned connect, unsigned request, unsigned session, unsigned retries,
              const char* mode, unsigned poll) {
  return {{"connect_timeout_secs", connect},
          {"request_timeout_secs", request},
          {"session_timeout_secs", session},
          {"connect_retries", retries},
          {"monitor_mode", mode},
          {"poll_interval_ms", poll}};
}

// Every settings row as key and value text, ordered by key so that it compares equal to the sorted
// rows the test builds from an answer.
std::vector<std::vector<std::string>> stored(const DataTree& tree) {
  return sql(tree.database(), "SELECT key, value FROM settings ORDER BY key");
}

}  // namespace

TEST(Settings, BoundsAreAppliedStoredAsTextAndUsedFromMemory) {
  struct Case {
    Json sent, answered;
  };
  // Each case pairs what is sent with what comes back after the bounds are applied, e.g. a connect
  // timeout of 0 comes back as 5, 301 as 300, and 4294967295 as 300 rather than wrapping.
  const Case cases[] = {
      {settings(0, 700, 5, 11, "polling", 50), settings(5, 600, 10, 10, "polling", 100)},
      {settings(301, 4, 3601, 0, "subscription", 300000),
       settings(300, 5, 3600, 0, "subscription", 300000)},
      {settings(4294967295u, 60, 60, 3, "polling", 300001),
       settings(300, 60, 60, 3, "polling", 300000)},
  };
  for (const auto& c : cases) {
    DataTree tree;
    {
      DriverSession d(tree);
      EXPECT_EQ(d.ok("set_connection_settings", {{"settings", c.sent}}), c.answered);
      EXPECT_EQ(d.ok("get_connection_settings"), c.answered);
      EXPECT_EQ(d.finish(), 0);
    }
    std::vector<std::vector<std::string>> expected;
    // Numbers are stored as their JSON text (300 as "300") and strings without quotes, so the
    // answer maps straight to the expected rows.
    for (auto& [key, value] : c.answered.items())
      expected.push_back({key, value.is_string() ? value.get<std::string>() : value.dump()});
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(stored(tree), expected);
    // A fresh session on the same tree reads the rows when it starts, so this answer can only come
    // from the stored text.
    DriverSession again(tree);  // read back at start
    EXPECT_EQ(again.ok("get_connection_settings"), c.answered);
  }
}

TEST(Settings, ArgumentErrorsComeFromTheReader) {
  DataTree tree;
  DriverSession d(tree);
  auto s = settings(20, 60, 60, 3, "sometimes", 1000);
  EXPECT_NE(d.err("set_connection_settings", {{"settings", s}}).find("unknown variant `sometimes`"),
            std::string::npos);
  // The refused call changes nothing, so a fresh tree still answers these values.
  EXPECT_EQ(d.ok("get_connection_settings"), settings(20, 60, 60, 3, "subscription", 1000));
}
