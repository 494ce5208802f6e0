// The guardrail engine's shared vocabulary: actions, decisions and their
// findings, the resolved guardrail an evaluator is given, and the error a
// block produces.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/json/value.h"
#include "src/guardrails/types.h"
#include "src/pipeline/interceptor.h"

namespace orvik::engine {

// `Action` is "allow", "monitor", "alert", "redact" or "block", in
// ascending order of severity.
using Action = std::string;
inline constexpr std::string_view kActionAllow = "allow";
inline constexpr std::string_view kActionMonitor = "monitor";
inline constexpr std::string_view kActionAlert = "alert";
inline constexpr std::string_view kActionRedact = "redact";
inline constexpr std::string_view kActionBlock = "block";

// ActionRank is 0 (allow) to 4 (block); a text that is not an action ranks
// as allow.
int ActionRank(std::string_view action);
// `Stricter` is true when a ranks strictly above b.
bool Stricter(std::string_view a, std::string_view b);
// ActionForMode maps an enforcement mode to the action it takes: "block",
// "alert", "redact" as they are, "monitor" and "log" to monitor, anything
// else (the empty text included) to block.
Action ActionForMode(std::string_view mode);

// `DecisionCause` says why a decision is not a plain allow.
using DecisionCause = std::string;
inline constexpr std::string_view kCauseGuardrailMatch = "guardrail_match";
inline constexpr std::string_view kCauseEvaluationUnavailable = "evaluation_unavailable";
inline constexpr std::string_view kCauseRequestScanIncomplete = "request_scan_incomplete";
inline constexpr std::string_view kCauseResponseScanIncomplete = "response_scan_incomplete";

inline constexpr std::string_view kPhaseRequest = "request";
inline constexpr std::string_view kPhaseResponse = "response";

// The marker that replaces a redacted value, everywhere.
inline constexpr std::string_view kRedactedMarker = "[REDACTED]";

// `Match` is one finding of a guardrail.
struct Match {
  std::string Field;
  std::string Phase;
  std::string Value;
  std::string Pattern;

  bool operator==(const Match&) const = default;
};

// `Decision` is the result of evaluating one guardrail in one phase. Once
// the interceptor has completed it, it is shared and not changed again.
struct Decision {
  engine::Action Action;
  std::string GuardrailID;
  std::string Slug;
  std::string Name;
  std::string GuardrailType;
  std::string EnforcementMode;
  std::string Phase;
  DecisionCause Cause;
  std::vector<Match> Matches;
  std::string Message;
  int64_t RetryAfterSeconds = 0;
  bool ScannedPartial = false;
};
using DecisionPtr = std::shared_ptr<const Decision>;

// `ActiveGuardrail` is one guardrail resolved for a call. `Config` is null
// when the guardrail has no configuration; evaluators only read it (it may
// be shared with the catalogue and other calls).
struct ActiveGuardrail {
  std::string ID;
  std::string Name;
  std::string Slug;
  std::string Type;
  std::string EnforcementMode;
  guardrails::EvaluatorType EvaluatorType;
  std::shared_ptr<const json::Object> Config;
  std::string Definition;

  // ConfigValue is the configuration member key, or nullptr.
  const json::Value* ConfigValue(std::string_view key) const {
    return Config ? Config->Find(key) : nullptr;
  }
};
using ActiveGuardrailPtr = std::shared_ptr<const ActiveGuardrail>;

// JSON forms with the members named like the fields, in field order.
json::Value MatchToJSON(const Match& m);
json::Value DecisionToJSON(const Decision& d);
json::Value ActiveGuardrailToJSON(const ActiveGuardrail& g);

// `GuardrailBlockError` is the error of a blocked call. Its text and its
// user-facing message are both the block message (block_message.h).
struct GuardrailBlockError : public pipeline::UserFacingError {
  std::string GuardrailName;
  std::string GuardrailSlug;
  std::string GuardrailType;
  std::string Phase;
  DecisionPtr Decision;  // may be null

  std::string UserFacingMessage() const override;
  std::string Error() const { return UserFacingMessage(); }
};

// NewGuardrailBlockError makes the base::Error of a block; the payload is
// found again with GuardrailBlockErrorOf.
base::Error NewGuardrailBlockError(std::string name, std::string slug, std::string type, std::string phase,
                                   DecisionPtr decision);
const GuardrailBlockError* GuardrailBlockErrorOf(const base::Error& err);

}  // namespace orvik::engine
