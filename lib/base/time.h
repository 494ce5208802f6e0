// Time points, durations and their text forms.
//
//   base::Time t = base::Now();
//   base::FormatFixedNano(t);      // "2026-12-14T10:35:00.123456789Z" (sortable)
//   base::FormatRFC3339Nano(t);    // "2026-12-14T10:35:00.123456789Z", zeros trimmed
//   auto back = base::ParseRFC3339("2026-12-14T11:35:00+01:00");
//   auto d = base::ParseDuration("1m30s");   // 90s
//   base::FormatDuration(*d);                // "1m30s"
//
// Time is UTC nanoseconds since the Unix epoch. kZeroTime stands for "unset"
// (written as 0001-01-01T00:00:00Z, as the files of other tools expect).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "lib/base/result.h"

namespace orvik::base {

using Duration = std::chrono::nanoseconds;
using Time = std::chrono::sys_time<std::chrono::nanoseconds>;

// kZeroTime is the unset time.
inline constexpr Time kZeroTime = Time::min();
inline bool IsZero(Time t) { return t == kZeroTime; }

// Now reads the system clock.
Time Now();

// NowFunc is an injectable clock.
using NowFunc = std::function<Time()>;

// FromUnix / ToUnixNano convert from and to Unix time. FromUnix saturates
// at the ends of the range (years 1677 and 2262) and never gives the zero
// time.
Time FromUnix(int64_t seconds, int64_t nanos = 0);
int64_t ToUnixNano(Time t);
int64_t ToUnixMilli(Time t);

// FormatFixedNano writes t in UTC with exactly nine fractional digits and
// "Z": equal width, so text order is time order. The zero time gives
// "0001-01-01T00:00:00.000000000Z".
std::string FormatFixedNano(Time t);

// FormatRFC3339 writes whole seconds in UTC with "Z".
std::string FormatRFC3339(Time t);

// FormatRFC3339Nano writes UTC with up to nine fractional digits, trailing
// zeros (and a bare dot) dropped, and "Z".
std::string FormatRFC3339Nano(Time t);

// FormatRFC3339NanoLocal is FormatRFC3339Nano in the process's local zone,
// with a numeric offset ("+01:00"), or "Z" when the offset is zero.
std::string FormatRFC3339NanoLocal(Time t);

// FormatRFC3339MilliLocal writes the local time with exactly three
// fractional digits and the offset ("Z" for UTC): the log line form.
std::string FormatRFC3339MilliLocal(Time t);

// FormatCompactUTC writes "20261214T103500Z".
std::string FormatCompactUTC(Time t);
Result<Time> ParseCompactUTC(std::string_view s);

// ParseRFC3339 reads "YYYY-MM-DDTHH:MM:SS[.f{1,9}](Z|±HH:MM)". "t" and "z"
// are accepted in lower case too. The instant 0001-01-01T00:00:00Z (in any
// zone) gives kZeroTime; any other instant outside what Time holds (about
// 1677-09-21 to 2262-04-11) is an error. Errors read
// `parsing time "TEXT" as "2006-01-02T15:04:05Z07:00": ...`-style texts.
Result<Time> ParseRFC3339(std::string_view s);

// TimeOutOfRange is the payload of a parse error for a well-formed time
// that Time cannot hold (base::As<TimeOutOfRange>): `after` is true when it
// lies after the range, false when before it.
struct TimeOutOfRange {
  bool after;
};

// ParseDuration reads a signed sequence of decimal numbers with optional
// fractions and units (ns, us, µs, ms, s, m, h), such as "300ms", "-1.5h" or
// "2h45m"; a lone "0" is accepted. Errors:
//   time: invalid duration "TEXT"
//   time: missing unit in duration "TEXT"
//   time: unknown unit "UNIT" in duration "TEXT"
Result<Duration> ParseDuration(std::string_view s);

// FormatDuration writes d as hours, minutes and seconds with the largest
// units first: "1h30m0s", "1m0s", "1.5s", "300ms", "0s".
std::string FormatDuration(Duration d);

// Civil is a broken-down UTC time.
struct Civil {
  int year, month, day, hour, minute, second;
  int64_t nanos;
};
Civil ToCivil(Time t);
// FromCivil gives kZeroTime for 0001-01-01T00:00:00, and saturates outside
// the range of Time: kZeroTime before it, Time::max() after it.
Time FromCivil(const Civil& c);

// UTCOffsetSeconds is the local zone's offset from UTC at t.
int UTCOffsetSeconds(Time t);

}  // namespace orvik::base
