// The database's timestamp text: UTC, exactly nine fractional digits, "Z".
// Equal width and zone make text order time order, which the range
// filters, orderings and keyset cursors rely on.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/result.h"
#include "lib/base/time.h"

namespace orvik::storage::sqlite::internal {

// formatTimestamp writes t as "2026-01-02T03:04:05.000000000Z".
std::string formatTimestamp(base::Time t);

// parseTimestamp reads a stored text: empty gives base::kZeroTime; anything
// else must be RFC 3339 with an optional 1-9 digit fraction and "Z" or a
// numeric offset, else "parse timestamp %q: %w".
base::Result<base::Time> parseTimestamp(std::string_view text);

// parseStoredTimestamp is the row readers' rule: a text that does not parse
// reads as base::kZeroTime instead of failing the row.
base::Time parseStoredTimestamp(std::string_view text);

}  // namespace orvik::storage::sqlite::internal
