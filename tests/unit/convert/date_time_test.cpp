#include "convert/date_time.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <limits>
#include <string>

namespace vellora::convert {
namespace {

struct DateTimeCase {
  int64_t ticks;
  const char* text;
};

// Expected texts were computed independently (calendar arithmetic by counting whole years).
const DateTimeCase kDateTimeCases[] = {
    {0, "1601-01-01T00:00:00+00:00"},  // the null date-time
    {116444736000000000, "1970-01-01T00:00:00+00:00"},
    // The fraction takes the shortest exact form of 3, 6 or 9 digits.
    {134117966450000000, "2026-01-02T03:04:05+00:00"},
    {134117966450050000, "2026-01-02T03:04:05.005+00:00"},
    {134117966451200000, "2026-01-02T03:04:05.120+00:00"},
    {134117966450001000, "2026-01-02T03:04:05.000100+00:00"},
    {134117966451234567, "2026-01-02T03:04:05.123456700+00:00"},
    {134117966450000001, "2026-01-02T03:04:05.000000100+00:00"},
    {1, "1601-01-01T00:00:00.000000100+00:00"},
    // Leap rules of the Gregorian calendar.
    {125963423999999999, "2000-02-29T23:59:59.999999900+00:00"},
    {94405824000000000, "1900-03-01T00:00:00+00:00"},
    {157520160000000000, "2100-03-01T00:00:00+00:00"},
    // Past year 9999 the year is written in full, not wrapped or clamped.
    {2650467743999999999, "9999-12-31T23:59:59.999999900+00:00"},
    {2650467744000000000, "10000-01-01T00:00:00+00:00"},
    {3155378976000000000, "11600-01-01T00:00:00+00:00"},
    {std::numeric_limits<int64_t>::max(), "30828-09-14T02:48:05.477580700+00:00"},
    // Before 1601 the time of day still counts forwards from midnight.
    {-1, "1600-12-31T23:59:59.999999900+00:00"},
    {std::numeric_limits<int64_t>::min(), "-27627-04-19T21:11:54.522419200+00:00"},
};

TEST(DateTimeText, Table) {
  for (const auto& c : kDateTimeCases) {
    EXPECT_EQ(format_date_time_ticks(c.ticks), c.text) << "ticks " << c.ticks;
  }
}

}  // namespace
}  // namespace vellora::convert
