#pragma once
// The one text form of an instant that the page sees: RFC 3339 in UTC with the numeric offset
// "+00:00", e.g. "2026-01-02T03:04:05.120+00:00".
#include <cstdint>
#include <string>
#include <string_view>
#include <variant>

namespace vellora::convert {

// `ticks` are 100-nanosecond intervals since 1601-01-01 00:00:00 UTC (the wire form of a
// date-time). The fraction is written only when not zero, as 3, 6 or 9 digits, whichever is exact
// first. Years are written with at least four digits and never wrapped: the largest tick count
// gives year 30828, and instants before year 0 (negative tick counts far enough back) get a leading
// "-".
std::string format_date_time_ticks(int64_t ticks);

// The instant cut to whole seconds (truncating towards zero) in UTC with the letter Z and no
// fraction, e.g. "2026-01-02T03:04:05Z": the form of date-time fields of decoded structures.
std::string format_date_time_seconds_z(int64_t ticks);

// An RFC 3339 date-time ("2026-01-02T03:04:05.5+02:00"; "t" or a blank may stand for "T", "z" for
// "Z"; an offset or Z is required) as ticks in UTC, sub-second digits below 100 ns cut off; or the
// reason it is not one.
std::variant<int64_t, std::string> parse_rfc3339_ticks(std::string_view text);

}  // namespace vellora::convert
