#include "shell/event_batch.h"

#include <gtest/gtest.h>

#include <vector>

#include "json/writer.h"

using namespace vellora::shell;
using Json = EventBatch::Json;

namespace {

struct Sent {
  std::set<long long> ids;
  std::string event;
  Json payload;
};

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(text.substr(start, nl - start));
  out.push_back(text.substr(start));
  return out;
}

TEST(EventBatch, RunsOfOneEventAndOnePayloadTextPerLine) {
  struct Case {
    const char* what;
    std::vector<Sent> sent;
    std::string batch;
  };
  const std::vector<Case> cases = {
      {"one event", {{{7}, "data-change", Json{{"v", 1}}}}, R"([[[7],"data-change",1]])"},
      {"runs of a name, in order",
       {{{1, 2}, "a", Json(1)},
        {{1, 2}, "a", Json(2)},
        {{3}, "b", Json(3)},
        {{1, 2}, "a", Json(4)}},
       R"([[[1,2],"a",2],[[3],"b",1],[[1,2],"a",1]])"},
      // A line feed or a quote inside a payload or a name stays escaped: one payload, one line.
      {"text that needs escaping",
       {{{4}, "q\"\n", Json{{"s", "line\nnext \"é\" \t"}}},
        {{4}, "q\"\n", Json{{"big", 18446744073709551615ull}, {"neg", -9007199254740993ll}}},
        {{5}, "x", Json(nullptr)}},
       R"([[[4],"q\"\n",2],[[5],"x",1]])"},
  };
  for (const Case& c : cases) {
    EventBatch b;
    for (const Sent& s : c.sent) b.add(s.ids, s.event, s.payload);
    b.finish();
    EXPECT_EQ(b.batch(), c.batch) << c.what;
    const auto texts = lines(b.payloads());
    ASSERT_EQ(texts.size(), c.sent.size()) << c.what;
    for (std::size_t i = 0; i < texts.size(); ++i) {
      EXPECT_EQ(texts[i], vellora::json::to_text(c.sent[i].payload)) << c.what << " #" << i;
      EXPECT_EQ(Json::parse(texts[i]), c.sent[i].payload) << c.what << " #" << i;
    }
  }
}

TEST(EventBatch, PayloadAlreadyWrittenAsTextGoesAsItIs) {
  const std::string text = R"({"value":12345678901234567890123})";
  EventBatch b;
  const std::string event = "data-change";
  b.add({1}, event, vellora::json::text_value(std::vector<std::uint8_t>(text.begin(), text.end())));
  b.finish();
  EXPECT_EQ(b.payloads(), text);
}

TEST(EventBatch, EmptyUntilAnEventIsAdded) {
  EventBatch b;
  EXPECT_TRUE(b.empty());
  const std::string event = "e";
  b.add({1}, event, Json(1));
  EXPECT_FALSE(b.empty());
}

}  // namespace
