// Assembly of the guardrail engine for `orvik start`: the catalogue (its
// failure is fatal), the evaluators, governance admission and the
// guardrail interceptor added to the pipeline (only with a store), and the
// governance-backed server-admission function.
//
//   auto catalog = engine::LoadGuardrailCatalog();          // "Fatal: ..." on error
//   if (store) {
//     auto eng = engine::AssembleGuardrailEngine({.store = store, .events = recorder, .catalog = *catalog,
//                                                 .rules = cfg.Guardrails.Rules,
//                                                 .local_guardrails = flags.local_guardrails,
//                                                 .hub_linked = cfg.Hub.Enabled && !cfg.Hub.GatewayID.empty()},
//                                                *pipeline);
//     admission = engine::NewGovernanceServerAdmission(store);
//     ...                                  // at shutdown, after the aggregator stopped:
//     eng->Close();
//   }
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "src/clients/server_admission.h"
#include "src/config/config.h"
#include "src/engine/contentflow_evaluator.h"
#include "src/engine/governance.h"
#include "src/engine/interceptor.h"
#include "src/engine/loader.h"
#include "src/engine/opa_evaluator.h"
#include "src/engine/stateful_evaluator.h"
#include "src/guardrails/registry.h"
#include "src/observability/events.h"
#include "src/pipeline/pipeline.h"
#include "src/storage/sqlite/store.h"

namespace orvik::engine {

// LoadGuardrailCatalog is the process's built-in catalogue; the start
// command prints "Fatal: failed to load guardrail catalog: " and the error,
// and exits 1, when it fails.
base::Result<std::shared_ptr<const guardrails::Registry>> LoadGuardrailCatalog();

struct GuardrailEngineOptions {
  std::shared_ptr<storage::sqlite::Store> store;           // required
  std::shared_ptr<observability::EventRecorder> events;    // the audit recorder over the store
  std::shared_ptr<const guardrails::Registry> catalog;     // from LoadGuardrailCatalog
  std::vector<config::GuardrailRuleConfig> rules;          // guardrails.rules
  bool local_guardrails = false;                           // --local-guardrails (with --dev)
  bool hub_linked = false;                                 // hub.enabled and a hub.gateway_id
  // Stand-ins for the store's record views (tests); null: the store.
  std::shared_ptr<GovernanceStore> governance_store;
  std::shared_ptr<GuardrailStore> guardrail_store;
};

// GuardrailEngine is what start holds until it returns.
struct GuardrailEngine {
  std::shared_ptr<EvaluatorRegistry> evaluators;
  // opa is handed to the Hub-sync starter, which calls Reload after every
  // applied guardrail-configuration change.
  std::shared_ptr<OPAEvaluator> opa;
  std::shared_ptr<StatefulEvaluator> stateful;
  std::shared_ptr<ContentFlowEvaluator> contentFlow;
  std::shared_ptr<GovernanceResolver> governance;
  std::shared_ptr<GovernanceAdmissionInterceptor> governanceInterceptor;
  std::shared_ptr<storageLoader> loader;
  std::shared_ptr<GuardrailInterceptor> interceptor;

  // Close closes the evaluator registry (the isolation tracker's task ends);
  // shutdown calls it once, after the aggregator has stopped.
  base::Status Close();
};

// AssembleGuardrailEngine builds the evaluators ("opa", "stateful" on the
// store's counter pool, "content_flow"), governance admission and the
// guardrail interceptor, and adds the two interceptors to p. It logs the
// local-override warning when local_guardrails is set. It cannot fail:
// store problems show up on each call as refusals.
std::shared_ptr<GuardrailEngine> AssembleGuardrailEngine(const GuardrailEngineOptions& opts, pipeline::Pipeline& p);

// The server-admission question and answer of the management tools, the
// migration and the drift watcher.
using ServerAdmissionQuestion = clients::ServerAdmissionTarget;
using ServerAdmissionAnswer = clients::ServerAdmission;
using GovernanceServerAdmissionFunc = clients::ServerAdmissionFunc;

// NewGovernanceServerAdmission answers with a resolver of its own over the
// store; a failure of Admit is "evaluate governance admission: %w".
GovernanceServerAdmissionFunc NewGovernanceServerAdmission(std::shared_ptr<GovernanceStore> store);

// addDriftAdmissionContext notes, on a drift refusal that names no rule,
// what a drift question cannot carry.
ServerAdmissionAnswer addDriftAdmissionContext(ServerAdmissionAnswer answer, const std::string& operation);

inline constexpr const char* kDriftAdmissionNote =
    "drift admission only includes server_name, server_identity, and client_type; client_id and tool_name are "
    "unavailable";

}  // namespace orvik::engine
