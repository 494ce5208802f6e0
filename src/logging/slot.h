// Log file slots: the five-minute UTC slots of the rotating log files, the
// file name of a stream's slot, and reading a name back. Shared by the
// rotating writer and the log shipper, which must agree on both.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/time.h"

namespace orvik::logging {

// kSlotInterval is the rotation interval of the gateway's log files.
inline constexpr base::Duration kSlotInterval = std::chrono::minutes(5);

// SlotTime is the start of the slot holding t: slots restart at every UTC
// midnight, so an interval that does not divide a day leaves a shorter last
// slot. An interval of 0 or less returns t.
base::Time SlotTime(base::Time t, base::Duration interval);

// LogFileName is "orvik.<stream>.<YYYYMMDDTHHMMSSZ>.log".
std::string LogFileName(std::string_view stream, base::Time slot);

// IsKnownStream: "app" or "service".
bool IsKnownStream(std::string_view stream);

struct ParsedLogFileName {
  std::string stream;
  base::Time slot = base::kZeroTime;
  bool ok = false;
};

// ParseLogFileName reads a base name of a log file of a known stream.
ParsedLogFileName ParseLogFileName(std::string_view name);

}  // namespace orvik::logging
