/*
 * Implements the storage guards: a per-call RecordsCheck carried in a context, model-id and
 * token-count cleanup, and keyset cursor checks. Only the RecordsCheck is shared state;
 * WithRecordsCheck puts it in a context and RecordsCheckOf finds it again.
 */
#include "src/storage/helpers.h"

#include <memory>

#include "lib/base/strings.h"

namespace orvik::storage {

namespace {
constexpr const char* kRecordsCheckKey = "storage.records_check";
}  // namespace

base::Context WithRecordsCheck(const base::Context& ctx) {
  // Each call gives the new context a fresh check whose version starts at kUnchecked.
  return base::WithValue(ctx, kRecordsCheckKey, std::make_shared<RecordsCheck>());
}

RecordsCheck* RecordsCheckOf(const base::Context& ctx) {
  const auto* check = ctx.ValueAs<std::shared_ptr<RecordsCheck>>(kRecordsCheckKey);
  return check ? check->get() : nullptr;
}

const base::Error kErrKeysetRequiresBoth = base::Sentinel("keyset cursor requires both AfterTimestamp and AfterID");
const base::Error kErrKeysetRequiresTimestampSort = base::Sentinel("keyset cursor requires timestamp sort");

std::string SanitizeModelID(std::string_view id) {
  std::string_view s = base::TrimSpace(id);
  // The length limit applies after trimming, so "  gpt-4o " gives "gpt-4o".
  if (s.empty() || s.size() > 256) return "";
  for (char c : s) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '@' || c == '-' ||
              c == '.' || c == '/' || c == ':' || c == '_';
    if (!ok) return "";
  }
  return std::string(s);
}

int64_t ClampTokenCount(int64_t n) { return (n < 0 || n > kMaxTokenCount) ? 0 : n; }

base::Status ValidateKeyset(base::Time after_timestamp, std::string_view after_id, std::string_view sort_by) {
  bool has_time = !base::IsZero(after_timestamp);
  bool has_id = !after_id.empty();
  if (!has_time && !has_id) return base::Ok();
  // Example: a set time with an empty id fails here, while a full cursor with sort_by "duration"
  // fails on the next check.
  if (has_time != has_id) return kErrKeysetRequiresBoth;
  if (!sort_by.empty() && sort_by != "timestamp") return kErrKeysetRequiresTimestampSort;
  return base::Ok();
}

std::string GuardrailResourceLabel(std::string_view guardrail_type) {
  return guardrail_type == "governance" ? "Governance Rule" : "Guardrail";
}

}  // namespace orvik::storage
