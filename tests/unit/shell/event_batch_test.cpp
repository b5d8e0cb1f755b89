/*
 * Checks EventBatch, which collects entries of ids, event name and payload text through add. After
 * finish it gives two texts. batch() is a JSON array with one [ids, name, count] entry per run of
 * consecutive entries. payloads() holds each run's payload texts inside brackets, joined by ",\n",
 * with runs separated by a blank line. The tests cut payloads() back into single texts the way the
 * page does and require each piece to be exactly the text that was added.
 */
#include "shell/event_batch.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <vector>

#include "json/writer.h"

using namespace vellora::shell;
using Json = nlohmann::ordered_json;

namespace {

struct Sent {
  std::set<long long> ids;
  std::string event;
  Json payload;
};

// Empty pieces are kept: "a\n\nb" split on "\n\n" gives a and b, and a text with no separator
// comes back alone.
std::vector<std::string> split(const std::string& text, const std::string& separator) {
  std::vector<std::string> out;
  std::size_t start = 0;
  for (std::size_t at; (at = text.find(separator, start)) != std::string::npos;
       start = at + separator.size())
    out.push_back(text.substr(start, at - start));
  out.push_back(text.substr(start));
  return out;
}

// What the page does with a batch: per run the array's text, which it parses at once for a
// listener of whole runs, or cuts into the single payloads' texts for the others.
TEST(EventBatch, RunsOfOneEventEachOneArrayOfThePayloadTexts) {
  struct Case {
    const char* what;
    std::vector<Sent> sent;
    std::string batch;
    std::vector<std::size_t> runs;  // payloads per run
  };
  const std::vector<Case> cases = {
      {"one event", {{{7}, "data-change", Json{{"v", 1}}}}, R"([[[7],"data-change",1]])", {1}},
      {"runs of a name, in order",
       {{{1, 2}, "a", Json(1)},
        {{1, 2}, "a", Json(2)},
        {{3}, "b", Json(3)},
        {{1, 2}, "a", Json(4)}},
       R"([[[1,2],"a",2],[[3],"b",1],[[1,2],"a",1]])",
       {2, 1, 1}},
      // A line feed or a quote inside a payload or a name stays escaped: a raw line feed only
      // ever separates.
      {"text that needs escaping",
       {{{4}, "q\"\n", Json{{"s", "line\nnext,\n\"é\" \t"}}},
        {{4}, "q\"\n", Json{{"big", 18446744073709551615ull}, {"neg", -9007199254740993ll}}},
        {{5}, "x", Json(nullptr)}},
       R"([[[4],"q\"\n",2],[[5],"x",1]])",
       {2, 1}},
  };
  for (const Case& c : cases) {
    EventBatch b;
    std::vector<std::string> texts;
    for (const Sent& s : c.sent) {
      // The text kept here is what the batch must hand back byte for byte, so the later comparison
      // is made against it rather than against a fresh serialisation.
      texts.push_back(vellora::json::to_text(s.payload));
      b.add(s.ids, s.event, texts.back());
    }
    b.finish();
    EXPECT_EQ(b.batch(), c.batch) << c.what;
    const auto runs = split(b.payloads(), "\n\n");
    ASSERT_EQ(runs.size(), c.runs.size()) << c.what;
    std::size_t next = 0;
    for (std::size_t r = 0; r < runs.size(); ++r) {
      const Json array = Json::parse(runs[r]);
      ASSERT_TRUE(array.is_array()) << c.what << " run " << r;
      ASSERT_EQ(array.size(), c.runs[r]) << c.what << " run " << r;
      // Cutting on ",\n" works only because a raw line feed never occurs inside a payload; the
      // escaped ones in the third case stay as a backslash and n.
      const auto singles = split(runs[r].substr(1, runs[r].size() - 2), ",\n");
      ASSERT_EQ(singles.size(), c.runs[r]) << c.what << " run " << r;
      for (std::size_t i = 0; i < singles.size(); ++i, ++next) {
        EXPECT_EQ(singles[i], texts[next]) << c.what << " #" << next;
        EXPECT_EQ(array[i], c.sent[next].payload) << c.what << " #" << next;
      }
    }
    EXPECT_EQ(next, c.sent.size()) << c.what;
  }
}

TEST(EventBatch, PayloadTextGoesAsItIs) {
  // The number does not fit any 64-bit integer, so only a verbatim copy of the text is sure to
  // bring it back unchanged.
  const std::string text = R"({"value":12345678901234567890123})";
  EventBatch b;
  const std::string event = "data-change";
  b.add({1}, event, text);
  b.finish();
  EXPECT_EQ(b.payloads(), "[" + text + "]");
}

TEST(EventBatch, EmptyUntilAnEventIsAdded) {
  EventBatch b;
  EXPECT_TRUE(b.empty());
  const std::string event = "e";
  b.add({1}, event, "1");
  EXPECT_FALSE(b.empty());
}

}  // namespace
