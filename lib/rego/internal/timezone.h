// IANA time zones read from the system's compiled zone files (TZif).
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::rego::internal {

struct ZoneOffset {
  int32_t utc_offset = 0;  // seconds east of UTC
  std::string abbrev;      // "CET", "-03", "UTC"
};

struct Zone {
  struct Rule;  // the POSIX rule for instants after the table (timezone.cpp)
  std::string name;
  std::vector<int64_t> transitions;  // sorted instants (seconds, UTC)
  std::vector<uint8_t> transition_types;
  std::vector<ZoneOffset> types;
  std::shared_ptr<const Rule> rule;

  // OffsetAt gives the offset in force at the instant (seconds since the
  // epoch, UTC).
  ZoneOffset OffsetAt(int64_t unix_seconds) const;
};

// LoadZone returns the zone of that name ("UTC" and "" are UTC, "Local" the
// system's zone), or null when no such zone file exists or it is malformed.
// Zones are read once per process and shared.
std::shared_ptr<const Zone> LoadZone(std::string_view name);

}  // namespace orvik::rego::internal
