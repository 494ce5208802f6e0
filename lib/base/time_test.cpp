#include "lib/base/time.h"

#include <gtest/gtest.h>

#include <cstdlib>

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
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto d = ParseDuration(c.in);
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().message(), c.msg);
  }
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
  EXPECT_EQ(FormatFixedNano(t), "2025-12-14T10:35:00.123400000Z");
  EXPECT_EQ(FormatRFC3339Nano(t), "2025-12-14T10:35:00.1234Z");
  EXPECT_EQ(FormatRFC3339(t), "2025-12-14T10:35:00Z");
  EXPECT_EQ(FormatRFC3339Nano(FromUnix(1765708500)), "2025-12-14T10:35:00Z");
  EXPECT_EQ(FormatCompactUTC(t), "20251214T103500Z");
  EXPECT_EQ(FormatFixedNano(kZeroTime), "0001-01-01T00:00:00.000000000Z");
  EXPECT_EQ(FormatRFC3339(kZeroTime), "0001-01-01T00:00:00Z");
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
    auto t = ParseRFC3339(c.in);
    ASSERT_TRUE(t) << t.error().message();
    EXPECT_EQ(ToUnixNano(*t), c.unix_ns);
  }
  auto zero = ParseRFC3339("0001-01-01T00:00:00Z");
  ASSERT_TRUE(zero);
  EXPECT_TRUE(IsZero(*zero));
  for (const char* bad : {"", "2025-12-14", "2025-13-01T00:00:00Z", "2025-02-30T00:00:00Z", "2025-12-14T10:35:00",
                          "2025-12-14T10:35:00.Z", "2025-12-14T10:35:00.1234567890Z", "2025-12-14 10:35:00Z"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseRFC3339(bad));
  }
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
