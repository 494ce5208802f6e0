// Small guards shared by the store and its writers.
#pragma once

#include <atomic>
#include <cstdint>
#include <limits>
#include <string>
#include <string_view>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/result.h"
#include "lib/base/time.h"

namespace orvik::storage {

// SanitizeModelID trims white space and returns the id when it is 1 to 256
// bytes of ASCII letters, digits, "@", "-", ".", "/", ":" or "_"; anything
// else gives the empty text (one bad character rejects the whole id).
std::string SanitizeModelID(std::string_view id);

// kMaxTokenCount is the largest token count kept.
inline constexpr int64_t kMaxTokenCount = 1'000'000'000;

// ClampTokenCount turns a count below 0 or above kMaxTokenCount into 0.
int64_t ClampTokenCount(int64_t n);

// The keyset errors, compared by identity with base::Is.
extern const base::Error kErrKeysetRequiresBoth;           // "keyset cursor requires both AfterTimestamp and AfterID"
extern const base::Error kErrKeysetRequiresTimestampSort;  // "keyset cursor requires timestamp sort"

// ValidateKeyset checks a keyset cursor before a list query: no cursor
// passes; exactly one half fails with kErrKeysetRequiresBoth; a full cursor
// passes only when sort_by is empty or "timestamp", else
// kErrKeysetRequiresTimestampSort.
base::Status ValidateKeyset(base::Time after_timestamp, std::string_view after_id, std::string_view sort_by);

// RecordsCheck is one call's check of the stored guardrail records and
// governance settings against their change counter. Every read of those
// checks the counter, except under a context made by WithRecordsCheck: the
// first read of the call checks, and the call's later reads (admission,
// then the guardrails) use that check, so the counter is read once per
// call, not at every read. A change is seen by the next call at the
// latest.
struct RecordsCheck {
  static constexpr int64_t kUnchecked = std::numeric_limits<int64_t>::min();
  std::atomic<int64_t> version{kUnchecked};
};
base::Context WithRecordsCheck(const base::Context& ctx);
// RecordsCheckOf is ctx's check, or null.
RecordsCheck* RecordsCheckOf(const base::Context& ctx);

// GuardrailResourceLabel is "Governance Rule" for the guardrail type
// "governance" and "Guardrail" for every other.
std::string GuardrailResourceLabel(std::string_view guardrail_type);

}  // namespace orvik::storage
