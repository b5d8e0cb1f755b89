#pragma once
// The one text form of an instant that the page sees: RFC 3339 in UTC with the numeric offset
// "+00:00", e.g. "2026-01-02T03:04:05.120+00:00".
#include <cstdint>
#include <string>

namespace vellora::convert {

// `ticks` are 100-nanosecond intervals since 1601-01-01 00:00:00 UTC (the wire form of a
// date-time). The fraction is written only when not zero, as 3, 6 or 9 digits, whichever is exact
// first. Years are written with at least four digits and never wrapped: the largest tick count
// gives year 30828, and instants before year 0 (negative tick counts far enough back) get a leading
// "-".
std::string format_date_time_ticks(int64_t ticks);

}  // namespace vellora::convert
