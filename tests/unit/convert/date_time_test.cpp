#include "convert/date_time.h"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <limits>
#include <random>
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
    // The maximum date, 9999-12-31T23:59:59, stands for itself and every later instant.
    {2650467743989999999, "9999-12-31T23:59:58.999999900+00:00"},
    {2650467743990000000, "9999-12-31T23:59:59+00:00"},
    {2650467743999999999, "9999-12-31T23:59:59+00:00"},
    {2650467744000000000, "9999-12-31T23:59:59+00:00"},
    {3155378976000000000, "9999-12-31T23:59:59+00:00"},
    {std::numeric_limits<int64_t>::max(), "9999-12-31T23:59:59+00:00"},
    // Before 1601 the time of day still counts forwards from midnight.
    {-1, "1600-12-31T23:59:59.999999900+00:00"},
    {std::numeric_limits<int64_t>::min(), "-27627-04-19T21:11:54.522419200+00:00"},
};

TEST(DateTimeText, Table) {
  for (const auto& c : kDateTimeCases) {
    EXPECT_EQ(format_date_time_ticks(c.ticks), c.text) << "ticks " << c.ticks;
  }
}

// The whole tick range against the standard library's civil calendar, fraction included, up to
// the maximum date.
TEST(DateTimeText, AgreesWithChronoCalendarOverTheWholeRange) {
  using namespace std::chrono;
  std::mt19937_64 random(20261213);
  for (int i = 0; i < 20000; ++i) {
    const auto ticks = static_cast<int64_t>(random());
    // Whole microseconds, so the expected fraction has 3 or 6 digits.
    const sys_time<microseconds> instant{microseconds{ticks / 10 - 11644473600000000}};
    const auto day = floor<days>(instant);
    const year_month_day date{day};
    const hh_mm_ss<microseconds> time{instant - day};
    const std::string text = format_date_time_ticks(ticks / 10 * 10);
    if (ticks / 10 * 10 >= kMaxDateTimeTicks) {
      ASSERT_EQ(text, "9999-12-31T23:59:59+00:00") << "ticks " << ticks;
      continue;
    }
    const int y = static_cast<int>(date.year());
    const std::string expected_start =
        fmt::format("{}{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", y < 0 ? "-" : "", y < 0 ? -y : y,
                    static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
                    time.hours().count(), time.minutes().count(), time.seconds().count());
    ASSERT_EQ(text.substr(0, expected_start.size()), expected_start) << "ticks " << ticks;
    const auto micros = time.subseconds().count();
    const std::string expected_end = micros == 0 ? "+00:00"
                                     : micros % 1000 == 0
                                         ? fmt::format(".{:03}+00:00", micros / 1000)
                                         : fmt::format(".{:06}+00:00", micros);
    ASSERT_EQ(text.substr(expected_start.size()), expected_end) << "ticks " << ticks;
  }
}

}  // namespace
}  // namespace vellora::convert
