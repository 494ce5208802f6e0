/*
 * Computes the start of a rotation slot, and builds and parses the log file name for a stream and
 * slot.
 */
#include "src/logging/slot.h"

#include "lib/base/strings.h"

namespace orvik::logging {

base::Time SlotTime(base::Time t, base::Duration interval) {
  if (interval <= base::Duration::zero()) return t;
  // Flooring to days counts from the epoch, so this is UTC midnight and times before 1970 round
  // downward. Example: 23:59 with 7 minutes gives an offset of 1439 minutes; 1439 % 7 = 4, so the
  // slot starts at 1435 minutes, 23:55.
  auto midnight = std::chrono::floor<std::chrono::days>(t);
  base::Duration offset = t - midnight;
  offset -= offset % interval;
  return base::Time(midnight) + offset;
}

std::string LogFileName(std::string_view stream, base::Time slot) {
  std::string name = "orvik.";
  name += stream;
  name += '.';
  name += base::FormatCompactUTC(slot);
  name += ".log";
  return name;
}

bool IsKnownStream(std::string_view stream) { return stream == "app" || stream == "service"; }

ParsedLogFileName ParseLogFileName(std::string_view name) {
  constexpr std::string_view kPrefix = "orvik.", kSuffix = ".log";
  if (!base::HasPrefix(name, kPrefix) || !base::HasSuffix(name, kSuffix) ||
      name.size() < kPrefix.size() + kSuffix.size()) {
    return {};
  }
  std::string_view rest = name.substr(kPrefix.size(), name.size() - kPrefix.size() - kSuffix.size());
  // The last dot splits stream from stamp, so a stream holding a dot, such as "app.x", is rejected
  // by IsKnownStream.
  size_t dot = rest.rfind('.');
  if (dot == std::string_view::npos) return {};
  std::string_view stream = rest.substr(0, dot);
  if (!IsKnownStream(stream)) return {};
  auto slot = base::ParseCompactUTC(rest.substr(dot + 1));
  if (!slot) return {};
  return ParsedLogFileName{std::string(stream), *slot, true};
}

}  // namespace orvik::logging
