// Readers of stored governance records. They belong with the store's
// record helpers; they live here until the store offers them.
#pragma once

#include <string>
#include <utility>

#include "src/storage/guardrail_config.h"

namespace orvik::engine::internal {

// GovernancePolicyRoleFromConfig: the string "policy_role" of a config
// object and whether the key is present (a non-string value: empty, true).
std::pair<std::string, bool> GovernancePolicyRoleFromConfig(const std::string& config);

// ParseGovernanceServerPolicy: the server baseline or server exception a
// governance record describes, and whether it is well formed.
std::pair<storage::GovernanceServerPolicy, bool> ParseGovernanceServerPolicy(
    const storage::GuardrailConfigRecord& record);

// SameGuardrailConfigScope: whether two records stand in the same scope.
bool SameGuardrailConfigScope(const storage::GuardrailConfigRecord& a, const storage::GuardrailConfigRecord& b);

// GovernanceDecisionFromConfig: "allow" when the config's "decision" is the
// string "allow", else "block".
std::string GovernanceDecisionFromConfig(const std::string& config);

}  // namespace orvik::engine::internal
