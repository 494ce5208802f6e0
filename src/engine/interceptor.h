// `GuardrailInterceptor` applies the active guardrails to every proxied
// call ("guardrail", request priority 25, response priority 101).
//
// Request phase: load the active guardrails, evaluate them all in parallel
// (at most 50 at once; the first block cancels the rest), fail closed on
// incomplete scans, record one audit event per decision, rewrite the
// request where a guardrail redacts, and block with a
// `GuardrailBlockError` when the strictest decision is block. What the
// response phase needs travels in the request's metadata.
//
// Response phase: let evaluators learn from the outcome, apply the
// request's redactions to the result, and run the guardrails that scan
// responses.
//
// The engine fails closed: a guardrail that cannot be evaluated blocks in
// every mode; a cancelled call ends with the cancellation error, never as
// an allow.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "src/engine/evaluator.h"
#include "src/engine/internal/task_pool.h"
#include "src/engine/secret_masker.h"
#include "src/pipeline/interceptor.h"

namespace orvik::engine {

// Metadata keys. Each holds the list the response phase reads, as a
// std::shared_ptr<const pipeline::MetadataJSON> (see DecisionsMeta and
// GuardrailsMeta); the trace record keeps its JSON array form (redacted
// values masked).
inline constexpr const char* kMetaRedactDecisions = "engine.redact_decisions";
inline constexpr const char* kMetaResponseGuardrails = "engine.response_guardrails";
inline constexpr const char* kMetaOutcomeGuardrails = "engine.outcome_guardrails";
// The call's SecretMasker (a std::shared_ptr<const SecretMasker>), for the
// response phase; it has no JSON form, so no trace record holds it.
inline constexpr const char* kMetaSecretMasker = "engine.secret_masker";

using DecisionList = std::vector<DecisionPtr>;
using GuardrailList = std::vector<ActiveGuardrailPtr>;

// The metadata forms of the two lists.
struct DecisionsMeta final : pipeline::MetadataJSON {
  explicit DecisionsMeta(DecisionList l) : list(std::move(l)) {}
  DecisionList list;
  json::Value ToJSON() const override;  // matched values masked
};
struct GuardrailsMeta final : pipeline::MetadataJSON {
  explicit GuardrailsMeta(GuardrailList l) : list(std::move(l)) {}
  GuardrailList list;
  json::Value ToJSON() const override;
};

inline constexpr size_t kMaxParallelEvaluations = 50;
inline constexpr const char* kDefaultRequestScanIncompleteReason =
    "request content scan incomplete: scan budget exceeded";
inline constexpr const char* kDefaultResponseScanIncompleteReason =
    "response content scan incomplete: scan budget exceeded";

class GuardrailInterceptor final : public pipeline::Interceptor, public pipeline::ResponsePriorityProvider {
 public:
  // skip: evaluator types whose guardrails are skipped quietly when no
  // evaluator of that type is registered. workers: threads of the
  // evaluation pool (0: one per core, 2 to 16).
  GuardrailInterceptor(std::shared_ptr<GuardrailLoader> loader, std::shared_ptr<EvaluatorRegistry> evaluators,
                       std::shared_ptr<EventRecorder> recorder, std::set<std::string> skip = {},
                       size_t workers = 0);

  std::string Name() const override { return "guardrail"; }
  int Priority() const override { return 25; }
  int ResponsePriority() const override { return 101; }
  base::Status BeforeRequest(const base::Context& ctx, pipeline::Request& req) override;
  base::Status AfterResponse(const base::Context& ctx, pipeline::Request& req, pipeline::Response& resp) override;

  // Close closes the evaluator registry.
  base::Status Close();

  const std::shared_ptr<EvaluatorRegistry>& evaluators() const { return evaluators_; }

 private:
  DecisionList evaluateAll(const base::Context& ctx, const pipeline::Request& req, const GuardrailList& guards);
  std::optional<Decision> evaluateOneRecovered(const base::Context& ectx, const pipeline::Request& req,
                                               const ActiveGuardrail& g);
  std::optional<Decision> evaluateOne(const base::Context& ectx, const pipeline::Request& req,
                                      const ActiveGuardrail& g);
  void failClosedPartialRequestScans(DecisionList& decisions);
  void rollback(const pipeline::Request& req, const GuardrailList& candidates);
  void recordEvents(const base::Context& ctx, const pipeline::Request& req, const DecisionList& decisions,
                    const SecretMasker* masker = nullptr);
  void recordOutcomes(const base::Context& ctx, const pipeline::Request& req, const pipeline::Response& resp);
  base::Status runResponseEvaluations(const base::Context& ctx, pipeline::Request& req, pipeline::Response& resp,
                                     const SecretMasker* masker);
  DecisionPtr failClosedResponseScan(const base::Context& ctx, const pipeline::Request& req,
                                     const ActiveGuardrail& g, const std::string& reason);
  DecisionPtr blockIncompleteResponseScan(const base::Context& ctx, const pipeline::Request& req,
                                          const ActiveGuardrail& g, const std::string& reason);

  std::shared_ptr<GuardrailLoader> loader_;
  std::shared_ptr<EvaluatorRegistry> evaluators_;
  std::shared_ptr<EventRecorder> recorder_;
  std::set<std::string> skipUnsupported_;
  internal::TaskPool pool_;
};

std::shared_ptr<GuardrailInterceptor> NewGuardrailInterceptor(std::shared_ptr<GuardrailLoader> loader,
                                                              std::shared_ptr<EvaluatorRegistry> evaluators,
                                                              std::shared_ptr<EventRecorder> recorder,
                                                              std::vector<std::string> skip = {});

// stampDecision completes an evaluator's decision with the guardrail's
// identity and turns a non-allow action into the action of the enforcement
// mode. A redact decision with nothing to redact (a match without a value,
// or no match at all) becomes block: it could not be carried out.
void stampDecision(const ActiveGuardrail& g, Decision& d);
// failClosedDecision: block, cause evaluation_unavailable, for the request
// phase.
Decision failClosedDecision(const ActiveGuardrail& g, std::string message);
// matchesJSON encodes a decision's matches for its audit event: secrets and
// every redacted value as "[REDACTED]", and in every other value each
// secret the masker knows; "null" without matches.
std::string matchesJSON(const Decision& d, const SecretMasker* masker = nullptr);

// secretMaskerFor builds the call's masker: the secret patterns of every
// active guardrail that configures "secret_patterns" (with the kinds the
// credential policy adds), and the texts of every "secret_pattern" match.
// nullptr when there is nothing to mask.
std::shared_ptr<const SecretMasker> secretMaskerFor(const GuardrailList& guards, const DecisionList& decisions);

// unredactableAsBlock turns a redact decision none of whose values occurs
// in a string of the request (a value found only in a canonical form, or
// in a member name) into a block: redacting it would change nothing and
// let the call pass.
void unredactableAsBlock(const pipeline::Request& req, DecisionList& decisions);

}  // namespace orvik::engine
