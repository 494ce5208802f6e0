// The default start hooks of the real `orvik start`: the guardrail engine
// (catalogue, interceptors, governance admission, closing at shutdown).
#include <memory>
#include <mutex>

#include "lib/log/log.h"
#include "src/config/config.h"
#include "src/engine/assembly.h"
#include "src/modes/cli/commands/auto_link.h"
#include "src/modes/cli/commands/client_workers.h"
#include "src/modes/cli/commands/hub_sync.h"
#include "src/modes/cli/commands/start.h"
#include "src/modes/cli/commands/update.h"
#include "src/observability/events.h"
#include "src/storage/sqlite/store.h"

namespace orvik::cli::commands {
namespace {

// EngineState is what one run of `start` holds between the hooks: the
// catalogue (always) and the engine (with a store).
struct EngineState {
  std::mutex mu;
  std::shared_ptr<const guardrails::Registry> catalog;
  std::shared_ptr<engine::GuardrailEngine> engine;
};

}  // namespace

StartHooks DefaultStartHooks() {
  StartHooks hooks;
  auto state = std::make_shared<EngineState>();
  InstallUpdateStartHooks(hooks);
  InstallHubAccountStartHooks(hooks);

  hooks.LoadGuardrailCatalog = [state]() -> base::Status {
    auto catalog = engine::LoadGuardrailCatalog();
    if (!catalog) return catalog.error();
    std::lock_guard lock(state->mu);
    state->catalog = *catalog;
    return base::Ok();
  };

  hooks.AssembleGuardrailEngine = [state](WorkerEnv& env, pipeline::Pipeline& p, bool local_guardrails) {
    if (!env.store) return;  // without a store the gateway runs without guardrails
    std::shared_ptr<const guardrails::Registry> catalog;
    {
      std::lock_guard lock(state->mu);
      catalog = state->catalog;
    }
    if (!catalog) {
      auto loaded = engine::LoadGuardrailCatalog();
      if (!loaded) throw loaded.error();  // start loads it first; reaching here is a fault
      catalog = *loaded;
    }
    const config::Config& cfg = *env.config;
    // The recorder holds no state, so one of its own over the store is the
    // same as the one start makes later for its dependencies.
    auto eng = engine::AssembleGuardrailEngine(
        {.store = env.store,
         .events = std::make_shared<observability::EventRecorder>(env.store),
         .catalog = catalog,
         .rules = cfg.Guardrails.Rules,
         .local_guardrails = local_guardrails,
         .hub_linked = cfg.Hub.Enabled && !cfg.Hub.GatewayID.empty()},
        p);
    std::lock_guard lock(state->mu);
    state->engine = std::move(eng);
  };

  hooks.NewServerAdmission = [](WorkerEnv& env) -> mcpfront::ServerAdmissionFunc {
    if (!env.store) return mcpfront::UnavailableServerAdmission("governance store unavailable");
    return engine::NewGovernanceServerAdmission(env.store);
  };

  hooks.CloseEvaluators = [state]() {
    std::shared_ptr<engine::GuardrailEngine> eng;
    {
      std::lock_guard lock(state->mu);
      eng = std::move(state->engine);
      state->engine.reset();
    }
    if (!eng) return;
    if (auto st = eng->Close(); !st) log::Warn("failed to close guardrail evaluators", {{"error", st.error().message()}});
  };
  installClientWorkerHooks(hooks);
  // Hub sync: a pulled guardrail configuration reloads the engine's Rego
  // evaluator.
  hooks.startHubSync = [state](WorkerEnv& env, const std::function<void(std::string, WorkerBody)>& launch) {
    StartHubSyncWorkers(env, launch, [state]() -> std::shared_ptr<engine::OPAEvaluator> {
      std::lock_guard lock(state->mu);
      return state->engine ? state->engine->opa : nullptr;
    });
  };
  return hooks;
}

}  // namespace orvik::cli::commands
