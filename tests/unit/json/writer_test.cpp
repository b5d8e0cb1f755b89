/*
 * Checks that the streaming Writer produces byte for byte the text that the Json tree's compact
 * dump gives, for scalars and for nested containers. It also checks that the writer drops its
 * output and reports it once a size limit is passed, and that finished text can be carried inside
 * a Json value and appended unchanged. Each test drives the writer through its calls, takes the
 * bytes with take(), and compares them with tree_text of an equivalent tree.
 */
#include "json/writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>

namespace vellora::json {
namespace {

// Copies the bytes returned by take() into a std::string so that EXPECT_EQ can compare and print
// them.
std::string text(Writer& w) {
  auto bytes = w.take();
  return std::string(bytes.begin(), bytes.end());
}

// The reference text uses indent -1 (no newlines or padding) and ensure_ascii false, so non-ASCII
// stays raw. The replace handler turns invalid UTF-8 into U+FFFD instead of making the dump throw.
std::string tree_text(const Json& j) {
  return j.dump(-1, ' ', false, Json::error_handler_t::replace);
}

// Every scalar form is written as the tree dumps it: number kinds, float forms, escapes, invalid
// UTF-8 replaced.
TEST(JsonWriter, ScalarsAreTheTreesText) {
  // Beyond the extremes of each kind, the cases include a uint64 one above 2^53 that a double
  // cannot hold exactly, the smallest subnormal, an embedded NUL, and a UTF-8 sequence cut off
  // before its last byte.
  const Json cases[] = {
      Json(nullptr),
      Json(true),
      Json(false),
      Json(std::int64_t{0}),
      Json(std::numeric_limits<std::int64_t>::min()),
      Json(std::numeric_limits<std::int64_t>::max()),
      Json(std::numeric_limits<std::uint64_t>::max()),
      Json(std::uint64_t{9007199254740993}),
      Json(1.0),
      Json(-0.0),
      Json(0.1),
      Json(1e300),
      Json(5e-324),
      Json(123456789.125),
      Json(static_cast<double>(std::numeric_limits<float>::max())),
      Json(""),
      Json("plain"),
      Json("quote \" backslash \\ slash / tab \t newline \n nul " + std::string(1, '\0') + " \x1f"),
      Json("h\xc3\xa9llo \xe2\x82\xac \xf0\x9f\x98\x80"),
      Json("bad \xff\xfe"
           " and cut \xe2\x82"),
  };
  for (const Json& c : cases) {
    Writer w;
    // Dispatches on the kind the tree stores, so that each writer overload is called with the same
    // C++ type the tree holds.
    switch (c.type()) {
      case Json::value_t::null:
        w.null();
        break;
      case Json::value_t::boolean:
        w.value(c.get<bool>());
        break;
      case Json::value_t::number_integer:
        w.value(c.get<std::int64_t>());
        break;
      case Json::value_t::number_unsigned:
        w.value(c.get<std::uint64_t>());
        break;
      case Json::value_t::number_float:
        w.value(c.get<double>());
        break;
      case Json::value_t::string:
        w.value(c.get_ref<const std::string&>());
        break;
      // Arrays, objects and binary never appear in cases, so reaching here means a case holds a
      // kind this loop does not expect.
      default:
        FAIL();
    }
    // Streaming the tree's text names the failing case in the test output.
    EXPECT_EQ(text(w), tree_text(c)) << tree_text(c);
  }
}

TEST(JsonWriter, ContainersAreTheTreesText) {
  Writer w;
  // Uses three ways of producing a container in one object: begin/end pairs, member() with a whole
  // Json, and value() with a parsed tree. A missing or extra comma where they meet shows up
  // against the dump.
  w.begin_object();
  w.member("empty_object", Json::object());
  w.key("empty_array");
  w.begin_array();
  w.end_array();
  w.key("list");
  w.begin_array();
  w.value(std::int64_t{-1});
  w.begin_object();
  w.end_object();
  w.value(Json::parse(R"({"b":[1,2.5,"x"],"a":null})"));
  w.null();
  w.begin_array();
  w.value(true);
  w.end_array();
  w.end_array();
  // \xff is not valid UTF-8, so the writer must apply the same replacement as the dump's replace
  // handler.
  w.member("last", "\xff");
  w.end_object();
  Json tree = Json::object();
  tree["empty_object"] = Json::object();
  tree["empty_array"] = Json::array();
  tree["list"] = Json::array({-1, Json::object(), Json::parse(R"({"b":[1,2.5,"x"],"a":null})"),
                              nullptr, Json::array({true})});
  tree["last"] = "\xff";
  EXPECT_EQ(text(w), tree_text(tree));
}

TEST(JsonWriter, TextPastTheLimitIsDroppedAndReported) {
  // A 200-byte limit. The first ten strings make "[" plus ten 12-byte quoted strings plus nine
  // commas, which is 130 bytes and stays under the limit. The next thousand go far past it.
  Writer w(200);
  w.begin_array();
  for (int i = 0; i < 10; ++i) w.value("0123456789");
  EXPECT_FALSE(w.too_large());
  for (int i = 0; i < 1000; ++i) w.value("0123456789");
  w.end_array();
  EXPECT_TRUE(w.too_large());
  // Once the limit is passed the writer keeps nothing, so size() is zero rather than the bytes up
  // to the limit.
  EXPECT_EQ(w.size(), 0u);
  EXPECT_EQ(too_large_text(), "the answer is larger than 256 MiB");
}

TEST(JsonText, TravelsInsideAJsonAndIsWrittenAsItIs) {
  Writer w;
  w.begin_array();
  w.value(std::uint64_t{18446744073709551615u});
  w.end_array();
  // text_value wraps the finished bytes in a Json, and text_of finds them again. append_text
  // writes them after what out already holds, without dumping them again.
  Json carried = text_value(w.take());
  ASSERT_NE(text_of(carried), nullptr);
  std::string out = "o";
  append_text(out, carried);
  EXPECT_EQ(out, "o[18446744073709551615]");
  // Ordinary values, binary ones included, are dumped.
  EXPECT_EQ(text_of(Json::binary({1, 2})), nullptr);
  EXPECT_EQ(to_text(Json::parse(R"({"a":[1.0]})")), R"({"a":[1.0]})");
  EXPECT_EQ(to_text(Json("\xff")), "\"\xef\xbf\xbd\"");
  // Whole numbers (the ids of requests) and their neighbours among the scalars: the tree's text.
  for (const Json& v : {Json(0), Json(-1), Json(std::numeric_limits<std::int64_t>::min()),
                        Json(std::numeric_limits<std::int64_t>::max()),
                        Json(std::numeric_limits<std::uint64_t>::max()), Json(std::uint64_t{7}),
                        Json(1.0), Json(-0.0), Json(true), Json(nullptr), Json("12")})
    EXPECT_EQ(to_text(v), v.dump()) << v.dump();
}

}  // namespace
}  // namespace vellora::json
