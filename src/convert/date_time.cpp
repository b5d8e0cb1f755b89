#include "convert/date_time.h"

#include <array>

namespace vellora::convert {
namespace {

constexpr int64_t kTicksPerSecond = 10'000'000;
constexpr int64_t kSecondsPerDay = 86'400;
// Days from 1601-01-01 to 1970-01-01.
constexpr int64_t kDaysFrom1601To1970 = 134'774;

// Division rounding towards minus infinity with a remainder in [0, b) (b > 0), so instants before
// 1601 still count their sub-second part and time of day forwards. Never multiplies back, so the
// smallest tick count cannot overflow.
struct FloorDivision {
  int64_t quotient;
  int64_t remainder;
};
constexpr FloorDivision floor_divide(int64_t a, int64_t b) {
  int64_t q = a / b;
  int64_t r = a % b;
  if (r < 0) {
    r += b;
    --q;
  }
  return {q, r};
}

struct CivilDate {
  int64_t year;
  unsigned month;
  unsigned day;
};

// Proleptic Gregorian date of a day count relative to 1970-01-01, computed in 400-year eras
// (146097 days each) counted from 0000-03-01, so the leap day falls at the end of each era year.
constexpr CivilDate civil_from_days(int64_t days) {
  days += 719'468;                                             // 0000-03-01 to 1970-01-01
  const auto [era, day_of_era] = floor_divide(days, 146'097);  // day_of_era in [0, 146096]
  const int64_t year_of_era =
      (day_of_era - day_of_era / 1460 + day_of_era / 36'524 - day_of_era / 146'096) / 365;
  const int64_t day_of_year =
      day_of_era - (365 * year_of_era + year_of_era / 4 - year_of_era / 100);
  const int64_t month_from_march = (5 * day_of_year + 2) / 153;  // 0 = March
  const unsigned day = static_cast<unsigned>(day_of_year - (153 * month_from_march + 2) / 5 + 1);
  const unsigned month =
      static_cast<unsigned>(month_from_march < 10 ? month_from_march + 3 : month_from_march - 9);
  const int64_t year = year_of_era + era * 400 + (month <= 2 ? 1 : 0);
  return {year, month, day};
}

void append_digits(std::string& out, uint64_t value, int width) {
  std::array<char, 20> buf{};
  int n = 0;
  do {
    buf[n++] = static_cast<char>('0' + value % 10);
    value /= 10;
  } while (value != 0);
  for (int i = n; i < width; ++i) out.push_back('0');
  while (n > 0) out.push_back(buf[--n]);
}

}  // namespace

std::string format_date_time_ticks(int64_t ticks) {
  const auto [seconds, sub_second] = floor_divide(ticks, kTicksPerSecond);
  const auto [days, second_of_day] = floor_divide(seconds, kSecondsPerDay);
  const CivilDate date = civil_from_days(days - kDaysFrom1601To1970);

  std::string out;
  out.reserve(36);
  if (date.year < 0) out.push_back('-');
  append_digits(out, static_cast<uint64_t>(date.year < 0 ? -date.year : date.year), 4);
  out.push_back('-');
  append_digits(out, date.month, 2);
  out.push_back('-');
  append_digits(out, date.day, 2);
  out.push_back('T');
  append_digits(out, static_cast<uint64_t>(second_of_day / 3600), 2);
  out.push_back(':');
  append_digits(out, static_cast<uint64_t>(second_of_day / 60 % 60), 2);
  out.push_back(':');
  append_digits(out, static_cast<uint64_t>(second_of_day % 60), 2);
  if (sub_second != 0) {
    out.push_back('.');
    const auto sub = static_cast<uint64_t>(sub_second);
    if (sub % 10'000 == 0) {
      append_digits(out, sub / 10'000, 3);  // milliseconds
    } else if (sub % 10 == 0) {
      append_digits(out, sub / 10, 6);  // microseconds
    } else {
      append_digits(out, sub * 100, 9);  // nanoseconds
    }
  }
  out += "+00:00";
  return out;
}

}  // namespace vellora::convert
