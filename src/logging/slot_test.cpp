/*
 * Table tests of slot boundaries, and of building file names and parsing them back; times come
 * from compact UTC stamps plus milliseconds.
 */
#include "src/logging/slot.h"

#include <gtest/gtest.h>

namespace orvik::logging {
namespace {

base::Time At(std::string_view compact, int64_t millis = 0) {
  return *base::ParseCompactUTC(compact) + std::chrono::milliseconds(millis);
}

TEST(SlotTime, Table) {
  using std::chrono::minutes;
  struct Case {
    std::string label;
    base::Time t;
    base::Duration interval;
    base::Time want;
  };
  // Cases cover the edges of a five-minute slot, the day's last slot and the restart at midnight,
  // a seven-minute interval whose last slot is cut short by midnight, non-positive intervals that
  // return t unchanged, and a time before the epoch that rounds downward.
  const std::vector<Case> cases = {
      {"inside a slot", At("20261214T100731Z", 250), minutes(5), At("20261214T100500Z")},
      {"the last instant of a slot", At("20261214T100959Z", 999), minutes(5), At("20261214T100500Z")},
      {"the first instant of the next", At("20261214T101000Z"), minutes(5), At("20261214T101000Z")},
      {"the 288th slot of a day", At("20261214T235959Z", 999), minutes(5), At("20261214T235500Z")},
      {"the first slot of the next day", At("20261215T000000Z", 1), minutes(5), At("20261215T000000Z")},
      {"7 minutes: the last slot of a day starts at 23:55", At("20261214T235900Z"), minutes(7), At("20261214T235500Z")},
      {"7 minutes restart at midnight", At("20261215T000300Z"), minutes(7), At("20261215T000000Z")},
      {"interval 0 returns t", At("20261214T100731Z", 250), minutes(0), At("20261214T100731Z", 250)},
      {"negative interval returns t", At("20261214T100731Z", 250), minutes(-5), At("20261214T100731Z", 250)},
      {"before 1970", At("19691231T235801Z"), minutes(5), At("19691231T235500Z")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Comparing nanosecond strings also checks sub-second parts and makes a mismatch easy to read.
    EXPECT_EQ(base::FormatFixedNano(SlotTime(c.t, c.interval)), base::FormatFixedNano(c.want));
  }
}

TEST(LogFileName, RoundTrip) {
  EXPECT_EQ(LogFileName("service", At("20261214T103500Z")), "orvik.service.20261214T103500Z.log");
  struct Case {
    std::string name;
    bool ok;
    std::string stream;
    std::string slot;
  };
  // Rejected names cover a wrong prefix or suffix, an unknown stream, a stamp with separators, an
  // extra dot segment, a missing dot, an invalid month, and names too short to hold a stream and a
  // stamp.
  const std::vector<Case> cases = {
      {"orvik.service.20261214T103500Z.log", true, "service", "20261214T103500Z"},
      {"orvik.app.20261214T103500Z.log", true, "app", "20261214T103500Z"},
      {"x.app.20261214T103500Z.log", false, "", ""},
      {"orvik.app.20261214T103500Z.txt", false, "", ""},
      {"orvik.audit.20261214T103500Z.log", false, "", ""},
      {"orvik.app.2026-12-14T10:35:00Z.log", false, "", ""},
      {"orvik.app.x.20261214T103500Z.log", false, "", ""},
      {"orvik.app20261214T103500Z.log", false, "", ""},
      {"orvik.app.20261314T103500Z.log", false, "", ""},
      {"orvik..log", false, "", ""},
      {"orvik.log", false, "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto p = ParseLogFileName(c.name);
    EXPECT_EQ(p.ok, c.ok);
    EXPECT_EQ(p.stream, c.stream);
    if (c.ok) {
      EXPECT_EQ(base::FormatCompactUTC(p.slot), c.slot);
    } else {
      // When parsing fails, the slot stays at the zero time and the stream stays empty.
      EXPECT_TRUE(base::IsZero(p.slot));
    }
  }
}

}  // namespace
}  // namespace orvik::logging
