// The seams of the guardrail engine: the evaluator contracts, the registry
// that holds evaluators by type, the loader contract, the call's tenant
// scope and the recorder that turns decisions into audit events.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "src/engine/types.h"
#include "src/observability/events.h"
#include "src/pipeline/request.h"

namespace orvik::engine {

// `Evaluator` checks one guardrail for one call in the request phase.
// `Evaluate` returns a decision or an error, never both; it reports
// problems as errors and leaves failing closed to the interceptor. It is
// called concurrently and must not change the request or the guardrail.
class Evaluator {
 public:
  virtual ~Evaluator() = default;
  // Close releases what the evaluator holds; called once at shutdown.
  virtual base::Status Close() = 0;
  virtual base::Result<Decision> Evaluate(const base::Context& ctx, const pipeline::Request& req,
                                          const ActiveGuardrail& g) = 0;
  virtual guardrails::EvaluatorType Type() const = 0;
};

// `ResponseEvaluator`: the response-phase check, for guardrails the
// interceptor runs on responses.
class ResponseEvaluator {
 public:
  virtual ~ResponseEvaluator() = default;
  virtual base::Result<Decision> EvaluateResponse(const base::Context& ctx, const pipeline::Request& req,
                                                  const pipeline::Response& resp, const ActiveGuardrail& g) = 0;
};

// `Rollbackable` undoes what Evaluate counted for a call that another
// guardrail blocked; called with a fresh 5-second context.
class Rollbackable {
 public:
  virtual ~Rollbackable() = default;
  virtual base::Status Rollback(const base::Context& ctx, const pipeline::Request& req, const ActiveGuardrail& g) = 0;
};

// `OutcomeRecorder` learns from the outcome of a call that reached the
// upstream.
class OutcomeRecorder {
 public:
  virtual ~OutcomeRecorder() = default;
  virtual base::Status RecordOutcome(const base::Context& ctx, const pipeline::Request& req,
                                     const pipeline::Response& resp, const ActiveGuardrail& g) = 0;
};

// `EvaluatorRegistry` holds at most one evaluator per type. It is filled
// before the first call and only read afterwards, without a lock.
class EvaluatorRegistry {
 public:
  EvaluatorRegistry() = default;
  // Register files e under its Type; a later one of the same type replaces
  // the earlier.
  void Register(std::shared_ptr<Evaluator> e);
  // Get returns the evaluator of that type, or null.
  std::shared_ptr<Evaluator> Get(const std::string& type) const;
  // Evaluate runs the guardrail's evaluator; "no evaluator registered for
  // type %q" without one.
  base::Result<Decision> Evaluate(const base::Context& ctx, const pipeline::Request& req,
                                  const ActiveGuardrail& g) const;
  // Close closes every evaluator exactly once and returns the first failure
  // as "closing evaluator %q: %w".
  base::Status Close();

 private:
  std::map<std::string, std::shared_ptr<Evaluator>> evaluators_;
};

// NewEvaluatorRegistry registers each evaluator in turn.
std::shared_ptr<EvaluatorRegistry> NewEvaluatorRegistry(std::vector<std::shared_ptr<Evaluator>> evaluators);

// `GuardrailLoader` yields the guardrails to apply to the current call.
class GuardrailLoader {
 public:
  virtual ~GuardrailLoader() = default;
  virtual base::Result<std::vector<ActiveGuardrail>> LoadActiveGuardrails(const base::Context& ctx) = 0;
};

// TenantScope is the organisation, workspace and gateway ids of the call's
// "pipeline.tenant" value; three empty texts without one.
struct TenantScope {
  std::string OrganizationID;
  std::string WorkspaceID;
  std::string GatewayID;
};
TenantScope tenantScope(const base::Context& ctx);

// `GuardrailEvent` is one decision as the recorder receives it; the last
// three members are JSON texts, empty when absent.
struct GuardrailEvent {
  std::string GuardrailID;
  std::string GuardrailSlug;
  std::string GuardrailType;
  std::string Action;
  std::string EnforcementMode;
  std::string TraceID;
  std::string ToolName;
  std::string Upstream;
  std::string Principal;
  std::string UserID;
  std::string UserEmail;
  std::string UserName;
  std::string OrganizationID;
  std::string WorkspaceID;
  std::string GatewayID;
  std::string TriggerDetails;
  std::string Matches;
  std::string RequestContext;
};

// The engine's `EventRecorder`.
class EventRecorder {
 public:
  virtual ~EventRecorder() = default;
  virtual base::Status RecordGuardrailEvent(const base::Context& ctx, const GuardrailEvent& ev) = 0;
  // QueueGuardrailEvent is RecordGuardrailEvent for callers that only log
  // a failure: it may return before the event is stored. By default it is
  // RecordGuardrailEvent.
  virtual base::Status QueueGuardrailEvent(const base::Context& ctx, const GuardrailEvent& ev) {
    return RecordGuardrailEvent(ctx, ev);
  }
  // QueueGuardrailEvents queues the events of one call together, so that
  // they are stored together. By default it is QueueGuardrailEvent of each
  // (all are tried; the first failure is returned).
  virtual base::Status QueueGuardrailEvents(const base::Context& ctx, const std::vector<GuardrailEvent>& evs) {
    base::Status first = base::Ok();
    for (const auto& ev : evs) {
      if (auto st = QueueGuardrailEvent(ctx, ev); !st && first) first = st;
    }
    return first;
  }
};

// newAuditRecorder writes guardrail events as audit events through the
// pipeline's recorder; with a null recorder it records nothing.
std::shared_ptr<EventRecorder> newAuditRecorder(std::shared_ptr<observability::EventRecorder> events);

}  // namespace orvik::engine
