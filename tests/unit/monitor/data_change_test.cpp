#include "commands/monitor/data_change.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>

namespace vellora::commands {
namespace {

using Json = nlohmann::ordered_json;

// A live value whose text would pass the limit still makes a well-formed payload: the same ids and
// timestamp, no value, and a status that says why; a value within the limit is sent as it is.
TEST(DataChange, AValuePastTheLimitIsSentWithoutIt) {
  constexpr std::size_t kLimit = 4096;
  opcua::DataValue v;
  v.source_timestamp = opcua::DateTime::from_unix_microseconds(0);
  v.status = opcua::StatusCode(0x00000000u);
  struct Case {
    const char* what;
    std::size_t length;  // of the value's text
    bool sent_whole;
  };
  for (const Case c :
       {Case{"a short text", 100, true}, Case{"a text far past the limit", 100'000, false},
        Case{"a text just past the limit", kLimit, false}}) {
    SCOPED_TRACE(c.what);
    v.value = opcua::Variant(opcua::String(std::string(c.length, 'v')));
    const std::string text = data_change_text("c1", "ns=2;s=Big", v, kLimit);
    const Json payload = Json::parse(text);  // throws on a payload that is not JSON
    EXPECT_EQ(payload["connection_id"], "c1");
    EXPECT_EQ(payload["node_id"], "ns=2;s=Big");
    EXPECT_EQ(payload["source_timestamp"], "1970-01-01T00:00:00+00:00");
    if (c.sent_whole) {
      EXPECT_EQ(payload["value"], std::string(c.length, 'v'));
      EXPECT_EQ(payload["status"], "Good");
    } else {
      EXPECT_TRUE(payload["value"].is_null());
      EXPECT_EQ(payload["status"], "the value is larger than 4096 bytes");
    }
  }
  EXPECT_EQ(too_large_value_text(), "the value is larger than 256 MiB");
}

}  // namespace
}  // namespace vellora::commands
