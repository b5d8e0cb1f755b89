#pragma once
// The one text form of an instant that the page sees: RFC 3339 in UTC with the numeric offset
// "+00:00", e.g. "2026-01-02T03:04:05.120+00:00".
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace vellora::convert {

// `ticks` are 100-nanosecond intervals since 1601-01-01 00:00:00 UTC (the wire form of a
// date-time).

// 9999-12-31T23:59:59 UTC, the maximum date: the wire carries it and every later instant as the
// largest Int64, and every tick count from it on reads as the maximum date.
inline constexpr int64_t kMaxDateTimeTicks = 2'650'467'743'990'000'000;

// The fraction is written only when not zero, as 3, 6 or 9 digits, whichever is exact first.
// Tick counts at or after the maximum date give "9999-12-31T23:59:59+00:00" (the largest Int64
// among them). Earlier years are written with at least four digits, and instants before year 0
// (negative tick counts far enough back) get a leading "-".
std::string format_date_time_ticks(int64_t ticks);

// The instant cut to whole seconds (truncating towards zero) in UTC with the letter Z and no
// fraction, e.g. "2026-01-02T03:04:05Z": the form of date-time fields of decoded structures.
// The maximum date and later give "9999-12-31T23:59:59Z".
std::string format_date_time_seconds_z(int64_t ticks);

// The tick count to write for an instant: the largest Int64 from the maximum date on, 0 for
// 1601-01-01 and earlier.
int64_t date_time_wire_ticks(int64_t ticks);

// An RFC 3339 date-time ("2026-01-02T03:04:05.5+02:00"; "t" or a blank may stand for "T", "z" for
// "Z"; an offset or Z is required) as ticks in UTC, sub-second digits below 100 ns cut off; or the
// reason it is not one.
std::variant<int64_t, std::string> parse_rfc3339_ticks(std::string_view text);

}  // namespace vellora::convert
