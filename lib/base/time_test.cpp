/*
 * Checks the duration and time text forms against fixed tables and against a general formatter.
 * Parse tests compare nanosecond counts and exact error texts. Format tests check that the fixed
 * form sorts and that each instant reads back as itself. Range tests check the saturating
 * conversions and the TimeOutOfRange payload. Tests that change TZ call tzset after each setenv
 * and set UTC again at the end, so later tests format in UTC.
 */
#include "lib/base/time.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace orvik::base {
namespace {

using namespace std::chrono_literals;

TEST(Duration, ParseTable) {
  struct Case {
    const char* in;
    int64_t ns;
  } cases[] = {
      {"0", 0}, {"60s", 60'000'000'000}, {"5m", 300'000'000'000}, {"1m30s", 90'000'000'000},
      {"24h", 86'400'000'000'000}, {"1.5h", 5'400'000'000'000}, {"300ms", 300'000'000}, {"-5s", -5'000'000'000},
      {"+2h45m", 9'900'000'000'000}, {"1us", 1000}, {"1\xc2\xb5s", 1000}, {"7ns", 7}, {".5s", 500'000'000},
      {"1h30m", 5'400'000'000'000},
  };
  // Worked values: "1.5h" is 1.5 × 3600 s = 5'400'000'000'000 ns, and "+2h45m" is 9900 s. ".5s"
  // shows that the whole part may be left out before the fraction.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto d = ParseDuration(c.in);
    ASSERT_TRUE(d) << d.error().message();
    EXPECT_EQ(d->count(), c.ns);
  }
}

TEST(Duration, ParseErrors) {
  struct Case {
    const char* in;
    const char* msg;
  } cases[] = {
      {"", "time: invalid duration \"\""},
      {"abc", "time: invalid duration \"abc\""},
      {"1", "time: missing unit in duration \"1\""},
      {"5 s", "time: unknown unit \" s\" in duration \"5 s\""},
      {"3x", "time: unknown unit \"x\" in duration \"3x\""},
      {"-", "time: invalid duration \"-\""},
      {"1.s5", "time: missing unit in duration \"1.s5\""},
      {"9223372036854775808ns", "time: invalid duration \"9223372036854775808ns\""},
      {"99999999999999999999h", "time: invalid duration \"99999999999999999999h\""},
  };
  // "5 s" reports the space as part of the unit. In "1.s5" the "s" is a unit and the trailing "5"
  // has none. 9223372036854775808 is one more than INT64_MAX, so it is refused rather than
  // wrapped.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto d = ParseDuration(c.in);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message(), c.msg);
  }
}

TEST(Duration, LongNumbersStayFinite) {
  // Thousands of digits once ran the fraction's terms to infinity, and
  // their quotient (not a number) was then converted to an integer.
  std::string long_fraction = "0." + std::string(5000, '1') + "s";
  auto d = ParseDuration(long_fraction);
  ASSERT_TRUE(d) << d.error().message();
  // Five thousand ones after the dot give 111'111'111 ns, because every digit past the ninth only
  // adds less than one nanosecond.
  EXPECT_EQ(d->count(), 111'111'111);
  // A whole part of five thousand nines overflows and must fail, while INT64_MAX ns, the largest
  // count, must still parse.
  auto whole = ParseDuration(std::string(5000, '9') + "h");
  ASSERT_FALSE(whole);
  auto max = ParseDuration("9223372036854775807ns");
  ASSERT_TRUE(max);
  EXPECT_EQ(max->count(), INT64_MAX);
}

TEST(Duration, FormatTable) {
  struct Case {
    Duration d;
    const char* out;
  } cases[] = {
      {0s, "0s"}, {60s, "1m0s"}, {90s, "1m30s"}, {20s, "20s"}, {120s, "2m0s"}, {24h, "24h0m0s"},
      {1500ms, "1.5s"}, {300ms, "300ms"}, {2us, "2\xc2\xb5s"}, {5ns, "5ns"}, {-90s, "-1m30s"}, {2s, "2s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.out);
    EXPECT_EQ(FormatDuration(c.d), c.out);
  }
}

TEST(Time, FormatsAreFixedAndSortable) {
  Time t = FromUnix(1765708500, 123'400'000);  // 2025-12-14T10:35:00.1234Z
  // The fixed form pads 0.1234 s to nine digits, the trimmed form keeps four, and FormatRFC3339
  // drops the fraction entirely.
  EXPECT_EQ(FormatFixedNano(t), "2025-12-14T10:35:00.123400000Z");
  EXPECT_EQ(FormatRFC3339Nano(t), "2025-12-14T10:35:00.1234Z");
  EXPECT_EQ(FormatRFC3339(t), "2025-12-14T10:35:00Z");
  EXPECT_EQ(FormatRFC3339Nano(FromUnix(1765708500)), "2025-12-14T10:35:00Z");
  // -1 s plus 1 ns is one nanosecond before the epoch, so the date falls on 1969-12-31 and the
  // fraction is written as positive digits.
  EXPECT_EQ(FormatRFC3339Nano(FromUnix(-1, 1)), "1969-12-31T23:59:59.000000001Z");
  EXPECT_EQ(FormatRFC3339Nano(FromUnix(0, 500'000'000)), "1970-01-01T00:00:00.5Z");
  EXPECT_EQ(FormatRFC3339Nano(kZeroTime), "0001-01-01T00:00:00Z");
  // Time::max() is INT64_MAX ns after the epoch, the last instant that can be written.
  EXPECT_EQ(FormatRFC3339Nano(Time::max()), "2262-04-11T23:47:16.854775807Z");
  // Every instant reads back as itself, and the text agrees with the fixed form.
  for (int64_t ns : {int64_t{0}, int64_t{10}, int64_t{120'000'000}, int64_t{999'999'999}}) {
    // -86401 is one day and one second before the epoch, which tests negative seconds across a
    // date change; 951782400 is a leap day.
    for (int64_t sec : {int64_t{-86401}, int64_t{951782400}, int64_t{4102444799}}) {
      Time u = FromUnix(sec, ns);
      SCOPED_TRACE(FormatFixedNano(u));
      EXPECT_EQ(ParseRFC3339(FormatRFC3339Nano(u)).value(), u);
      // The first 19 characters, date and time to the second, must match between the trimmed and
      // fixed forms.
      EXPECT_EQ(FormatRFC3339Nano(u).substr(0, 19), FormatFixedNano(u).substr(0, 19));
    }
  }
  EXPECT_EQ(FormatCompactUTC(t), "20251214T103500Z");
  EXPECT_EQ(FormatFixedNano(kZeroTime), "0001-01-01T00:00:00.000000000Z");
  EXPECT_EQ(FormatRFC3339(kZeroTime), "0001-01-01T00:00:00Z");
  // 9 s sorts before 10 s as text only because both texts have the same width.
  EXPECT_LT(FormatFixedNano(FromUnix(9, 0)), FormatFixedNano(FromUnix(10, 0)));
}

TEST(Time, ParseRFC3339Table) {
  struct Case {
    const char* in;
    int64_t unix_ns;
  } cases[] = {
      {"2025-12-14T10:35:00Z", 1765708500'000'000'000},
      {"2025-12-14T10:35:00.5Z", 1765708500'500'000'000},
      {"2025-12-14T10:35:00.123456789Z", 1765708500'123'456'789},
      {"2025-12-14T11:35:00+01:00", 1765708500'000'000'000},
      {"2025-12-14T05:05:00-05:30", 1765708500'000'000'000},
      {"1970-01-01T00:00:00Z", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // The offset is subtracted with its sign: 05:05 at -05:30 is 10:35 UTC, the same instant as
    // the first case.
    auto t = ParseRFC3339(c.in);
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(ToUnixNano(*t), c.unix_ns);
  }
  auto zero = ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(zero);
  EXPECT_TRUE(IsZero(*zero));
  // Refused inputs: a date alone, month 13, February 30, a missing offset, a dot without digits,
  // ten fractional digits, and a space in place of T.
  for (const char* bad : {"", "2025-12-14", "2025-13-01T00:00:00Z", "2025-02-30T00:00:00Z", "2025-12-14T10:35:00",
                          "2025-12-14T10:35:00.Z", "2025-12-14T10:35:00.1234567890Z", "2025-12-14 10:35:00Z"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseRFC3339(bad));
  }
}

// Instants outside what Time holds are refused, not clamped: a clamp moved
// by the zone offset used to wrap round to the other end of the range.
TEST(Time, ParseOutsideTheRangeIsAnError) {
  struct Case {
    const char* in;
    bool ok;
    Time want;
  } cases[] = {
      {"0001-01-01T00:00:00+01:00", false, {}},
      {"9999-12-31T23:59:59-05:00", false, {}},
      {"9999-12-31T23:59:59Z", false, {}},
      {"1000-06-01T00:00:00Z", false, {}},
      {"2262-04-11T23:47:16.854775808Z", false, {}},
      {"1677-09-21T00:12:43.145224192Z", false, {}},  // the zero time's own value
      {"0001-01-01T01:00:00+01:00", true, kZeroTime},
      {"2262-04-11T23:47:16.854775807Z", true, Time::max()},
      {"2262-04-12T00:47:16.854775807+01:00", true, Time::max()},
      {"1677-09-21T00:12:43.145224193Z", true, Time::min() + 1ns},
  };
  // 0001-01-01T00:00:00 is the zero time only as a UTC instant. With +01:00 it lies an hour
  // earlier and is out of range, while 01:00+01:00 is that exact instant and gives kZeroTime.
  // Time::max() can also be reached through an offset.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto t = ParseRFC3339(c.in);
    ASSERT_EQ(t.has_value(), c.ok) << (t ? FormatRFC3339Nano(*t) : t.error().message());
    if (c.ok) {
      EXPECT_EQ(*t, c.want);
    } else {
      const auto* range = As<TimeOutOfRange>(t.error());
      ASSERT_NE(range, nullptr);
      // Inputs whose year starts with 0 or 1 lie before the range, so after must be false; the
      // others lie after it.
      EXPECT_EQ(range->after, c.in[0] != '0' && c.in[0] != '1');
      EXPECT_EQ(t.error().message(), std::string("parsing time \"") + c.in +
                                         "\" as \"2006-01-02T15:04:05Z07:00\": year outside the range 1678 to 2262");
    }
  }
  // The compact form follows the same range rules: years 9999 and 1000 fail, and midnight of year
  // 1 gives kZeroTime.
  EXPECT_FALSE(ParseCompactUTC("99991231T235959Z"));
  EXPECT_FALSE(ParseCompactUTC("10000101T000000Z"));
  auto zero = ParseCompactUTC("00010101T000000Z");
  ASSERT_TRUE(zero);
  EXPECT_TRUE(IsZero(*zero));
}

TEST(Time, ConversionsAtTheEndsOfTheRange) {
  // FromUnix saturates: 10'000'000'000 s lies beyond 2262, so it gives Time::max().
  EXPECT_EQ(FromUnix(INT64_MAX), Time::max());
  EXPECT_EQ(FromUnix(10'000'000'000), Time::max());
  // The low end saturates to one nanosecond above Time::min(), so a Unix time never turns into
  // kZeroTime.
  EXPECT_EQ(FromUnix(INT64_MIN), Time::min() + 1ns);
  EXPECT_FALSE(IsZero(FromUnix(-10'000'000'000)));
  EXPECT_EQ(FromUnix(0, INT64_MAX), Time(std::chrono::nanoseconds(INT64_MAX)));
  // Nanoseconds past one second are carried: -1 s + 1.5 s is 500 ms.
  EXPECT_EQ(FromUnix(-1, 1'500'000'000), Time(500ms));
  // FromCivil saturates to kZeroTime below the range and to Time::max() above it.
  EXPECT_EQ(FromCivil(Civil{9999, 1, 1, 0, 0, 0, 0}), Time::max());
  EXPECT_EQ(FromCivil(Civil{1000, 1, 1, 0, 0, 0, 0}), kZeroTime);

  // tzset makes the process pick up the new TZ before the next local format.
  setenv("TZ", "Asia/Tokyo", 1);
  tzset();
  // Time::max() is 23:47 UTC. Nine hours later the local fields fall on 04-12, a date no Time can
  // hold, so the format must shift the fields rather than the instant.
  EXPECT_EQ(FormatRFC3339NanoLocal(Time::max()), "2262-04-12T08:47:16.854775807+09:00");
  // The zero time keeps its UTC text in every zone.
  EXPECT_EQ(FormatRFC3339NanoLocal(kZeroTime), "0001-01-01T00:00:00Z");
  setenv("TZ", "America/New_York", 1);
  tzset();
  // At this date the zone's offset is not a whole number of hours, and it is written as hours and
  // minutes.
  EXPECT_EQ(FormatRFC3339MilliLocal(Time::min() + 1ns), "1677-09-20T19:16:41.145-04:56");
  setenv("TZ", "UTC", 1);
  tzset();
}

// The digit writers against a general formatter, over instants spread
// across the whole range and zones whose offsets have minutes.
TEST(Time, FormatsMatchTheirFieldsEverywhere) {
  // Builds the expected text from broken-down fields with fmt. It adds nine, three or no
  // fractional digits, then Z for a zero offset or ±HH:MM, with any seconds of the offset dropped.
  auto reference = [](const Civil& c, int64_t frac_digits, int offset) {
    std::string s = fmt::format("{:04}-{:02}-{:02}T{:02}:{:02}:{:02}", c.year, c.month, c.day, c.hour, c.minute,
                                c.second);
    if (frac_digits == 9) s += fmt::format(".{:09}", c.nanos);
    if (frac_digits == 3) s += fmt::format(".{:03}", c.nanos / 1'000'000);
    if (offset == 0) return s + "Z";
    char sign = offset < 0 ? '-' : '+';
    offset = std::abs(offset);
    return s + fmt::format("{}{:02}:{:02}", sign, offset / 3600, (offset / 60) % 60);
  };
  std::vector<Time> times = {Time::min() + 1ns, Time::max(), FromUnix(0), FromUnix(-1, 999'999'999),
                             FromUnix(951782400, 1)};  // 2000-02-29
  // A fixed seed and xorshift steps give the same 2000 instants on every run, spread over the
  // whole int64 range, so a failure repeats.
  uint64_t x = 0x9e3779b97f4a7c15;
  for (int i = 0; i < 2000; ++i) {
    x ^= x << 13, x ^= x >> 7, x ^= x << 17;
    times.push_back(Time(std::chrono::nanoseconds(static_cast<int64_t>(x))));
  }
  // Every instant is checked in each zone. The UTC fields do not depend on TZ; the local ones do.
  for (const char* zone : {"UTC", "Asia/Kathmandu", "America/St_Johns", "Australia/Lord_Howe"}) {
    SCOPED_TRACE(zone);
    setenv("TZ", zone, 1);
    tzset();
    for (Time t : times) {
      // The zero time is written as year 1, which the reference fields would not give.
      if (IsZero(t)) continue;
      Civil utc = ToCivil(t);
      ASSERT_EQ(FormatFixedNano(t), reference(utc, 9, 0));
      ASSERT_EQ(FormatRFC3339(t), reference(utc, 0, 0));
      int offset = UTCOffsetSeconds(t);
      // The reference shifts the instant itself, which Time cannot hold
      // within a day of its ends (the formats shift the fields instead).
      if (t > Time::max() - std::chrono::hours(24) || t < Time::min() + std::chrono::hours(24)) continue;
      // Shifting the instant by the offset and breaking it down in UTC gives the local fields.
      Civil local = ToCivil(t + std::chrono::seconds(offset));
      ASSERT_EQ(FormatRFC3339MilliLocal(t), reference(local, 3, offset));
      std::string nano = FormatRFC3339NanoLocal(t);
      std::string trimmed = FormatRFC3339Nano(t);
      // Only the first 19 characters are compared here; the fraction of the trimmed form is
      // checked against the reference digits below.
      ASSERT_EQ(nano.substr(0, 19), reference(local, 0, offset).substr(0, 19));
      ASSERT_EQ(trimmed.substr(0, 19), reference(utc, 0, 0).substr(0, 19));
      // Nanoseconds with trailing zeros dropped, no dot for whole seconds.
      std::string frac = utc.nanos ? fmt::format(".{:09}", utc.nanos) : "";
      while (!frac.empty() && frac.back() == '0') frac.pop_back();
      ASSERT_EQ(trimmed, reference(utc, 0, 0).substr(0, 19) + frac + "Z");
    }
  }
  setenv("TZ", "UTC", 1);
  tzset();
}

TEST(Time, CompactRoundTripAndLocalZone) {
  auto t = ParseCompactUTC("20261214T103500Z");
  ASSERT_TRUE(t);
  EXPECT_EQ(FormatCompactUTC(*t), "20261214T103500Z");
  EXPECT_FALSE(ParseCompactUTC("2026-12-14T10:35:00Z"));
  EXPECT_FALSE(ParseCompactUTC("20261314T103500Z"));

  setenv("TZ", "Europe/Berlin", 1);
  tzset();
  Time winter = FromUnix(1765708500);
  EXPECT_EQ(FormatRFC3339NanoLocal(winter), "2025-12-14T11:35:00+01:00");
  EXPECT_EQ(FormatRFC3339MilliLocal(winter), "2025-12-14T11:35:00.000+01:00");
  setenv("TZ", "UTC", 1);
  tzset();
  EXPECT_EQ(FormatRFC3339MilliLocal(winter), "2025-12-14T10:35:00.000Z");
}

}  // namespace
}  // namespace orvik::base
