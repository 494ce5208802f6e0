// The block message: the JSON document an agent receives as the error of a
// call that a guardrail blocked. Internal wording (rule codes, field paths,
// evaluator messages) becomes public wording through fixed tables, and a
// matched value is never shown.
#pragma once

#include <optional>
#include <string>

#include "src/engine/types.h"

namespace orvik::engine {

struct guardrailBlockReason {
  std::string Summary;
  std::string Code;
  std::string Field;
  std::string Rule;
};

struct guardrailBlockMatch {
  std::string Excerpt;
};

struct guardrailBlockPayload {
  std::string Error = "guardrail_blocked";
  std::string Message;
  std::string Guardrail;
  std::string Phase;
  std::optional<guardrailBlockReason> Reason;
  std::optional<guardrailBlockMatch> Match;
  bool Retryable = false;
  int64_t RetryAfterSeconds = 0;
  std::string Remediation;
};

guardrailBlockPayload buildGuardrailBlockPayload(const GuardrailBlockError& b);
// guardrailBlockMessage encodes the payload: compact, members in order,
// "<", ">" and "&" written as they are.
std::string guardrailBlockMessage(const GuardrailBlockError& b);
std::string plainGuardrailBlockMessage(const GuardrailBlockError& b);
std::string guardrailDisplayName(const GuardrailBlockError& b);

guardrailBlockReason publicReasonForDecision(const Decision& d, const std::string& phase);
const Match* primaryMatch(const std::vector<Match>& matches);
int publicMatchPriority(const Match& m);
std::string publicFieldForMatch(const Match& m, const std::string& phase);
std::string publicRuleForMatch(const Match& m);
std::string publicCodeForMatch(const Match& m);
std::string publicSummary(const std::string& field, const std::string& rule);
std::string publicRulePhrase(const std::string& rule);
std::string publicMessage(const std::string& name, const std::string& phase, const guardrailBlockReason& r);
std::string remediationForDecision(const std::string& phase, const std::optional<guardrailBlockReason>& r,
                                   const Decision& d);
std::optional<guardrailBlockMatch> publicMatchForDecision(const Decision& d);
// blockRetryable: whether trying the same call again can succeed.
bool blockRetryable(const Decision& d);

}  // namespace orvik::engine
