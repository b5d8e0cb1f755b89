#include "convert/date_time.h"

#include <array>
#include <limits>
#include <string_view>

namespace vellora::convert {
namespace {

constexpr int64_t kTicksPerSecond = 10'000'000;
constexpr int64_t kSecondsPerDay = 86'400;
// Days from 1601-01-01 to 1970-01-01.
constexpr int64_t kDaysFrom1601To1970 = 134'774;
// Days from 1601-01-01 to 9999-12-31.
constexpr int64_t kDaysFrom1601To9999_12_31 = 3'067'670;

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

// "YYYY-MM-DDTHH:MM:SS" of a day count since 1601-01-01 and a second of that day.
void append_date_and_time(std::string& out, int64_t days, int64_t second_of_day) {
  const CivilDate date = civil_from_days(days - kDaysFrom1601To1970);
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
}

// Day count relative to 1970-01-01 of a proleptic Gregorian date (the reverse of civil_from_days).
constexpr int64_t days_from_civil(int64_t year, unsigned month, unsigned day) {
  year -= month <= 2 ? 1 : 0;
  const int64_t era = (year >= 0 ? year : year - 399) / 400;
  const int64_t year_of_era = year - era * 400;
  const int64_t day_of_year = (153 * (month > 2 ? month - 3 : month + 9) + 2) / 5 + day - 1;
  const int64_t day_of_era = year_of_era * 365 + year_of_era / 4 - year_of_era / 100 + day_of_year;
  return era * 146'097 + day_of_era - 719'468;
}

bool is_leap_year(int64_t y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

unsigned days_in_month(int64_t year, unsigned month) {
  static constexpr unsigned kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return month == 2 && is_leap_year(year) ? 29 : kDays[month - 1];
}

// A cursor over an RFC 3339 text that remembers the first reason it failed.
struct Rfc3339Reader {
  std::string_view text;
  std::size_t at = 0;
  const char* reason = nullptr;

  bool fail(const char* why) {
    if (!reason) reason = why;
    return false;
  }
  // Exactly `n` digits.
  bool digits(int n, int64_t& value) {
    value = 0;
    for (int i = 0; i < n; ++i, ++at) {
      if (at >= text.size()) return fail("premature end of input");
      const char c = text[at];
      if (c < '0' || c > '9') return fail("input contains invalid characters");
      value = value * 10 + (c - '0');
    }
    return true;
  }
  bool one_of(std::string_view chars, char& got) {
    if (at >= text.size()) return fail("premature end of input");
    if (chars.find(text[at]) == std::string_view::npos)
      return fail("input contains invalid characters");
    got = text[at++];
    return true;
  }
};

// The text of the maximum date, which stands for every instant from it on.
void append_maximum_date(std::string& out) {
  append_date_and_time(out, kDaysFrom1601To9999_12_31, kSecondsPerDay - 1);
}

}  // namespace

int64_t date_time_wire_ticks(int64_t ticks) {
  if (ticks >= kMaxDateTimeTicks) return std::numeric_limits<int64_t>::max();
  return ticks < 0 ? 0 : ticks;
}

std::string format_date_time_ticks(int64_t ticks) {
  std::string out;
  out.reserve(36);
  if (ticks >= kMaxDateTimeTicks) {
    append_maximum_date(out);
    out += "+00:00";
    return out;
  }
  const auto [seconds, sub_second] = floor_divide(ticks, kTicksPerSecond);
  const auto [days, second_of_day] = floor_divide(seconds, kSecondsPerDay);
  append_date_and_time(out, days, second_of_day);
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

std::string format_date_time_seconds_z(int64_t ticks) {
  std::string out;
  out.reserve(24);
  if (ticks >= kMaxDateTimeTicks) {
    append_maximum_date(out);
  } else {
    // Whole seconds, the division truncating towards zero.
    const auto [days, second_of_day] = floor_divide(ticks / kTicksPerSecond, kSecondsPerDay);
    append_date_and_time(out, days, second_of_day);
  }
  out.push_back('Z');
  return out;
}

std::variant<int64_t, std::string> parse_rfc3339_ticks(std::string_view text) {
  Rfc3339Reader r{text};
  int64_t year = 0, month = 0, day = 0, hour = 0, minute = 0, second = 0;
  char sep = 0;
  const bool shape = r.digits(4, year) && r.one_of("-", sep) && r.digits(2, month) &&
                     r.one_of("-", sep) && r.digits(2, day) && r.one_of("Tt ", sep) &&
                     r.digits(2, hour) && r.one_of(":", sep) && r.digits(2, minute) &&
                     r.one_of(":", sep) && r.digits(2, second);
  if (!shape) return std::string(r.reason);
  // Fraction: any number of digits, kept to 100 ns (the rest is cut off, not rounded).
  int64_t fraction_ticks = 0;
  if (r.at < text.size() && text[r.at] == '.') {
    ++r.at;
    int n = 0;
    for (; r.at < text.size() && text[r.at] >= '0' && text[r.at] <= '9'; ++r.at, ++n)
      if (n < 7) fraction_ticks = fraction_ticks * 10 + (text[r.at] - '0');
    if (n == 0)
      return std::string(r.at >= text.size() ? "premature end of input"
                                             : "input contains invalid characters");
    for (; n < 7; ++n) fraction_ticks *= 10;
  }
  int64_t offset_seconds = 0;
  char zone = 0;
  if (!r.one_of("Zz+-", zone)) return std::string(r.reason);
  if (zone == '+' || zone == '-') {
    int64_t oh = 0, om = 0;
    if (!(r.digits(2, oh) && r.one_of(":", sep) && r.digits(2, om))) return std::string(r.reason);
    if (oh > 23 || om > 59) return std::string("input is out of range");
    offset_seconds = (oh * 3600 + om * 60) * (zone == '-' ? -1 : 1);
  }
  if (r.at != text.size()) return std::string("trailing input");
  if (month < 1 || month > 12 || day < 1 ||
      day > days_in_month(year, static_cast<unsigned>(month)) || hour > 23 || minute > 59 ||
      second > 60)
    return std::string("input is out of range");
  const int64_t days =
      days_from_civil(year, static_cast<unsigned>(month), static_cast<unsigned>(day)) +
      kDaysFrom1601To1970;
  // A leap second (60) counts as the first second of the next minute.
  const int64_t seconds =
      days * kSecondsPerDay + hour * 3600 + minute * 60 + second - offset_seconds;
  return seconds * kTicksPerSecond + fraction_ticks;
}

}  // namespace vellora::convert
