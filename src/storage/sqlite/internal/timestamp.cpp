/*
 * Converts base::Time to and from the stored timestamp text, with a strict parser that reports
 * failures and a lenient one that reads them as the zero time.
 */
#include "src/storage/sqlite/internal/timestamp.h"

#include "lib/base/strings.h"

namespace orvik::storage::sqlite::internal {

std::string formatTimestamp(base::Time t) { return base::FormatFixedNano(t); }

base::Result<base::Time> parseTimestamp(std::string_view text) {
  // Empty text stands for the unset time, so it returns before parsing instead of failing.
  if (text.empty()) return base::kZeroTime;
  auto t = base::ParseRFC3339(text);
  if (!t) return base::Wrapf(t.error(), "parse timestamp {}", base::Quote(text));
  return *t;
}

base::Time parseStoredTimestamp(std::string_view text) {
  auto t = parseTimestamp(text);
  return t ? *t : base::kZeroTime;
}

}  // namespace orvik::storage::sqlite::internal
