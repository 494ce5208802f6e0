// Resolution of the guardrails active for a call, and the storage-backed
// loader that runs it on every call.
//
// Sources, by the start command's switches: with the local override, the
// stored records and then the local rules; otherwise, when the gateway is
// Hub-linked or any stored record exists, the stored records alone;
// otherwise the local rules alone. Every built-in starts switched off; a
// local rule never creates a guardrail, it only adjusts one.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "src/config/config.h"
#include "src/engine/evaluator.h"
#include "src/guardrails/registry.h"
#include "src/storage/storage.h"

namespace orvik::engine {

using GuardrailStore = storage::GuardrailStore;

// fileRule is a local rule with its configuration already in JSON form.
struct fileRule {
  std::string GuardrailType;
  std::optional<bool> Enabled;
  std::string EnforcementMode;
  json::Object Config;
};
std::vector<fileRule> fileRulesFromConfig(const std::vector<config::GuardrailRuleConfig>& rules);

// YAMLToJSON converts a configuration value: scalars by their resolved tag
// (null, bool, int, float, else text), mappings to objects, sequences to
// arrays.
json::Value YAMLToJSON(const yaml::Node& n);

// ResolveRecord turns one stored record into an active guardrail: a
// "builtin" record's configuration is written over the catalogue's
// defaults (top level only), and it falls back to the catalogue's policy.
ActiveGuardrail ResolveRecord(const base::Context& ctx, const storage::GuardrailConfigRecord& record,
                              std::shared_ptr<const json::Object> parsed, const guardrails::Registry* catalog);

// ResolveGuardrails never fails; it returns the enabled guardrails (in no
// promised order).
std::vector<ActiveGuardrail> ResolveGuardrails(const base::Context& ctx,
                                               const std::vector<storage::GuardrailConfigRecord>& records,
                                               const guardrails::Registry* catalog,
                                               const std::vector<fileRule>& rules, bool local_override,
                                               bool hub_linked);
std::vector<ActiveGuardrail> ResolveGuardrails(const base::Context& ctx,
                                               const std::vector<storage::GuardrailConfigRecord>& records,
                                               const guardrails::Registry* catalog,
                                               const std::vector<config::GuardrailRuleConfig>& rules,
                                               bool local_override, bool hub_linked);

// parseConfig: null for empty text, JSON null or anything but an object
// (the last logged).
std::shared_ptr<const json::Object> parseConfig(const std::string& text);

class storageLoader final : public GuardrailLoader {
 public:
  storageLoader(std::shared_ptr<GuardrailStore> store, std::shared_ptr<const guardrails::Registry> catalog,
                const std::vector<config::GuardrailRuleConfig>& rules, bool local_override, bool hub_linked);
  // LoadActiveGuardrails lists the stored records of the call's tenant
  // (failures returned unchanged), drops governance records and resolves.
  // The records rarely change between calls: while they read the same as
  // the last call's, that call's resolution is reused (parsing and merging
  // configurations, and seeding the catalogue, happen once per change).
  base::Result<std::vector<ActiveGuardrail>> LoadActiveGuardrails(const base::Context& ctx) override;

 private:
  std::shared_ptr<GuardrailStore> store_;
  std::shared_ptr<const guardrails::Registry> catalog_;
  std::vector<fileRule> fileRules_;
  bool localOverride_;
  bool isHubLinked_;

  std::mutex mu_;
  std::optional<std::vector<storage::GuardrailConfigRecord>> lastRecords_;
  std::vector<ActiveGuardrail> lastResolved_;
};

std::shared_ptr<storageLoader> newStorageLoader(std::shared_ptr<GuardrailStore> store,
                                                std::shared_ptr<const guardrails::Registry> catalog,
                                                const std::vector<config::GuardrailRuleConfig>& rules,
                                                bool local_override, bool hub_linked);

}  // namespace orvik::engine
