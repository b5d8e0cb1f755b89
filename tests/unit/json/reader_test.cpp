#include "json/reader.h"

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <string>

namespace vellora::json {
namespace {

// `depth` arrays or objects inside each other around a number.
std::string nested(std::size_t depth, bool objects) {
  std::string s;
  for (std::size_t i = 0; i < depth; ++i) s += objects ? "{\"k\":" : "[";
  s += "1";
  for (std::size_t i = 0; i < depth; ++i) s += objects ? "}" : "]";
  return s;
}

long peak_rss_kib() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

TEST(JsonReader, NestingUpToTheLimitIsReadDeeperIsRefused) {
  struct Case {
    std::size_t depth;
    bool ok;
  } cases[] = {{1, true}, {127, true}, {kMaxDepth, true}, {kMaxDepth + 1, false}, {100'000, false}};
  for (const auto& c : cases) {
    for (bool objects : {false, true}) {
      auto r = parse(nested(c.depth, objects));
      EXPECT_EQ(!r.error, c.ok) << c.depth << (objects ? " objects" : " arrays");
      if (!c.ok) {
        EXPECT_EQ(r.error, too_deep_text()) << c.depth;
      }
    }
  }
  auto deepest = parse(nested(kMaxDepth, false));
  const Json* v = &deepest.value;
  for (std::size_t i = 0; i < kMaxDepth; ++i) v = &(*v)[0];
  EXPECT_EQ(*v, 1);
}

// A deeply nested text is refused as it is read: memory stays near the depth limit's worth,
// whatever the text's length (it once grew with the square of the depth).
TEST(JsonReader, DeepTextCostsBoundedMemory) {
  const std::string deep = nested(1'000'000, false) + nested(1'000'000, true);
  const long before = peak_rss_kib();
  for (int i = 0; i < 3; ++i) EXPECT_EQ(parse(deep).error, too_deep_text());
  EXPECT_LT(peak_rss_kib() - before, 64 * 1024) << "KiB above the peak before";
}

// `count` copies of `value` in an array, wrapped as the member "pad" after an id.
std::string padded(std::size_t count, std::string_view value) {
  std::string s = R"({"id":7,"pad":[)";
  s.reserve(s.size() + count * (value.size() + 1) + 2);
  for (std::size_t i = 0; i < count; ++i) {
    if (i) s += ',';
    s += value;
  }
  return s + "]}";
}

// The values are counted, whatever their kind: at the bound a text is read, past it refused as it
// is read, and the members of the root read whole before stay.
TEST(JsonReader, ValuesPastTheBoundAreRefused) {
  // The root object, the id and the array are values too.
  const std::size_t fits = kMaxValues - 3;
  for (const std::string_view value : {"{}", "[]", "\"\"", "0", "null"}) {
    SCOPED_TRACE(value);
    const auto at = parse(padded(fits, value));
    EXPECT_FALSE(at.error) << *at.error;
    EXPECT_EQ(at.value["pad"].size(), fits);
    const auto past = parse(padded(fits + 1, value));
    EXPECT_EQ(past.error, too_many_values_text());
    EXPECT_EQ(past.value.dump(), R"({"id":7})");
  }
  EXPECT_EQ(too_many_values_text(), "JSON holds more than 1000000 values");
}

// A text of many small values costs a bounded tree: 64 MiB of empty objects once peaked at
// 1.5 GiB.
TEST(JsonReader, ManySmallValuesCostBoundedMemory) {
  const std::string wide = padded((std::size_t{64} << 20) / 3, "{}");
  const long before = peak_rss_kib();
  EXPECT_EQ(parse(wide).error, too_many_values_text());
  EXPECT_LT(peak_rss_kib() - before, 384 * 1024) << "KiB above the peak before";
}

TEST(JsonReader, DuplicatesAreReportedWithTheirObjectsPointer) {
  auto r = parse(R"({"a":1,"b":{"x":[{"p":1,"q":2,"p":3}],"x":4},"a/b~":{"c":1,"c":2},"a":5})");
  ASSERT_FALSE(r.error);
  // The last value wins, in the place of the first.
  EXPECT_EQ(r.value.dump(), R"({"a":5,"b":{"x":4},"a/b~":{"c":2}})");
  ASSERT_EQ(r.duplicates.size(), 4u);
  struct Expected {
    const char* pointer;
    const char* key;
    std::size_t after;
  } expected[] = {{"/b/x/0", "p", 2}, {"/b", "x", 1}, {"/a~1b~0", "c", 1}, {"", "a", 3}};
  for (std::size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(r.duplicates[i].pointer, expected[i].pointer) << i;
    EXPECT_EQ(r.duplicates[i].key, expected[i].key) << i;
    EXPECT_EQ(r.duplicates[i].after_distinct, expected[i].after) << i;
  }
}

TEST(JsonReader, ManyMembersAreCheckedForDuplicatesToo) {
  std::string text = "{";
  for (int i = 0; i < 1000; ++i)
    text += "\"m" + std::to_string(i) + "\":" + std::to_string(i) + ",";
  text += "\"m7\":0}";
  auto r = parse(text);
  ASSERT_EQ(r.duplicates.size(), 1u);
  EXPECT_EQ(r.duplicates[0].key, "m7");
  EXPECT_EQ(r.duplicates[0].after_distinct, 1000u);
  EXPECT_EQ(r.value.size(), 1000u);
  EXPECT_EQ(r.value["m7"], 0);
}

// After an error the root keeps the members that were read whole, so a request is still known by
// its id.
TEST(JsonReader, AfterAnErrorTheCompleteMembersRemain) {
  struct Case {
    const char* text;
    const char* kept;
  } cases[] = {
      {R"({"id":7,"cmd":"x","args":{"a":[1,)", R"({"id":7,"cmd":"x"})"},
      {R"({"id":"s","args":[[[[)", R"({"id":"s"})"},
      {R"({"id":[1,2)", R"({})"},
      {R"({"id":3 "cmd":1})", R"({"id":3})"},
      {R"({"cmd":"x","id")", R"({"cmd":"x"})"},
  };
  for (const auto& c : cases) {
    auto r = parse(c.text);
    EXPECT_TRUE(r.error) << c.text;
    EXPECT_EQ(r.value.dump(), c.kept) << c.text;
  }
  auto deep = parse(R"({"id":12,"args":)" + nested(100'000, false) + "}");
  EXPECT_EQ(deep.error, too_deep_text());
  EXPECT_EQ(deep.value.dump(), R"({"id":12})");
}

TEST(JsonReader, SyntaxErrorsKeepTheParsersText) {
  auto r = parse("not json");
  ASSERT_TRUE(r.error);
  EXPECT_TRUE(
      r.error->starts_with("[json.exception.parse_error.101] parse error at line 1, column 2"))
      << *r.error;
  EXPECT_TRUE(parse("[1] 2").error);
  EXPECT_TRUE(parse("").error);
}

}  // namespace
}  // namespace vellora::json
