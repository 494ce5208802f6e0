/*
 * Assembles the guardrail engine and the governance admission check for a request pipeline.
 * AssembleGuardrailEngine builds three evaluators into one registry, then adds a governance
 * admission interceptor and then a guardrail interceptor to the pipeline, in that order, falling
 * back to the general store when no separate governance or guardrail store is given.
 * NewGovernanceServerAdmission wraps a governance resolver so each answer passes through
 * addDriftAdmissionContext.
 */
#include "src/engine/assembly.h"

#include "lib/base/strings.h"
#include "lib/log/log.h"

namespace orvik::engine {

base::Result<std::shared_ptr<const guardrails::Registry>> LoadGuardrailCatalog() {
  return guardrails::DefaultRegistry();
}

base::Status GuardrailEngine::Close() {
  if (interceptor) return interceptor->Close();
  if (evaluators) return evaluators->Close();
  return base::Ok();
}

std::shared_ptr<GuardrailEngine> AssembleGuardrailEngine(const GuardrailEngineOptions& opts, pipeline::Pipeline& p) {
  auto eng = std::make_shared<GuardrailEngine>();
  if (opts.local_guardrails) {
    log::Default().Warn("local guardrail override active \xE2\x80\x94 config file takes precedence over Hub");
  }
  eng->opa = NewOPAEvaluator();
  eng->stateful = NewStatefulEvaluator(opts.store.get());
  eng->contentFlow = NewContentFlowEvaluator();
  eng->evaluators = NewEvaluatorRegistry({eng->opa, eng->stateful, eng->contentFlow});

  std::shared_ptr<GovernanceStore> gov = opts.governance_store;
  if (!gov) gov = opts.store;
  std::shared_ptr<GuardrailStore> records = opts.guardrail_store;
  if (!records) records = opts.store;
  eng->governance = NewGovernanceResolver(gov);
  eng->governanceInterceptor = NewGovernanceAdmissionInterceptor(eng->governance, newAuditRecorder(opts.events));
  p.AddInterceptor(eng->governanceInterceptor);

  eng->loader = newStorageLoader(records, opts.catalog, opts.rules, opts.local_guardrails, opts.hub_linked);
  eng->interceptor = NewGuardrailInterceptor(eng->loader, eng->evaluators, newAuditRecorder(opts.events));
  p.AddInterceptor(eng->interceptor);
  return eng;
}

ServerAdmissionAnswer addDriftAdmissionContext(ServerAdmissionAnswer answer, const std::string& operation) {
  // Only a denied drift_remediation with no rule name gets the note; a reason "x" becomes "x; "
  // followed by the note, and a reason that already contains the note is left as it is, so
  // repeated calls add it once.
  if (operation != "drift_remediation" || answer.Allowed || !answer.RuleName.empty()) return answer;
  if (answer.Reason.empty()) {
    answer.Reason = kDriftAdmissionNote;
  } else if (!base::Contains(answer.Reason, kDriftAdmissionNote)) {
    answer.Reason += std::string("; ") + kDriftAdmissionNote;
  }
  return answer;
}

GovernanceServerAdmissionFunc NewGovernanceServerAdmission(std::shared_ptr<GovernanceStore> store) {
  auto resolver = NewGovernanceResolver(std::move(store));
  // The resolver is created once and captured, so every call of the returned function shares it.
  return [resolver](const base::Context& ctx, const ServerAdmissionQuestion& q) -> base::Result<ServerAdmissionAnswer> {
    auto a = resolver->AdmitServer(ctx, q.ServerName, q.ServerIdentity, q.ClientType);
    if (!a) return base::Wrap(a.error(), "evaluate governance admission");
    ServerAdmissionAnswer out;
    out.Allowed = a->Allowed;
    out.Action = a->Action;
    out.Reason = a->Reason;
    out.Posture = a->Posture;
    if (a->Rule) out.RuleName = a->Rule->Name;
    return addDriftAdmissionContext(std::move(out), q.Operation);
  };
}

}  // namespace orvik::engine
