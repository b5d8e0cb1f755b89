#include "app/trim.h"

#include <gtest/gtest.h>

#include <string>

using vellora::app::trim_white_space;

TEST(TrimWhiteSpace, RemovesUnicodeWhiteSpaceAtBothEndsOnly) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {
      {"  Plant A  ", "Plant A"},
      {"\t\n\v\f\r Line \r\n", "Line"},
      {"   ", ""},
      {"", ""},
      {"\u0085\u00A0x\u1680\u2000\u200A", "x"},
      {"\u2028\u2029\u202F\u205F\u3000Halle 3\u3000", "Halle 3"},
      {"a \u3000 b", "a \u3000 b"},                          // inner white space stays
      {"\u200Bzero width\u200B", "\u200Bzero width\u200B"},  // not White_Space
      {"\u180E", "\u180E"},                                  // no longer White_Space
      {"Zeta", "Zeta"},
      {" \xC3\xA9t\xC3\xA9 ", "\xC3\xA9t\xC3\xA9"},  // multi-byte letters at the edges
      {"\xE2\x80", "\xE2\x80"},                      // a cut-off sequence is no white space
  };
  for (const auto& c : cases) EXPECT_EQ(trim_white_space(c.in), c.out) << c.in;
}
