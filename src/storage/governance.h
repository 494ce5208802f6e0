// Reading governance records received from the Hub: the workspace posture,
// the role and decision written in a record's configuration, the strict
// shape of server-level policies, and the scope a record belongs to.
//
// All functions are pure and never fail: a malformed record reads as "not a
// server policy", a missing role as absent, an unreadable decision as
// "block", so a bad record can only ever restrict.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "src/storage/guardrail_config.h"

namespace orvik::storage {

// NormalizeGovernancePosture gives "default_allow" for the empty text and
// exactly "default_allow", and "default_deny" for every other text (case
// variants included), so an unknown posture fails closed.
std::string NormalizeGovernancePosture(std::string_view posture);

// GovernancePolicyRoleFromConfig returns the "policy_role" member of a
// configuration object and whether the member is present; a present member
// that is not a JSON text gives the empty text and true.
std::pair<std::string, bool> GovernancePolicyRoleFromConfig(std::string_view config);

// GovernanceDecisionFromConfig is "allow" only when the configuration is an
// object whose "decision" is exactly the text "allow"; otherwise "block".
std::string GovernanceDecisionFromConfig(std::string_view config);

// ParseGovernanceServerPolicy accepts exactly two shapes: a server default
// (role "server_default", decision "block", one exact "server_name"
// condition, a UUID id) and a server exception (role "server_exception",
// decision "allow", a UUID "parent_rule_id", one exact "server_name" and
// one exact "tool_name" condition joined by AND). Anything else gives an
// empty policy and false.
std::pair<GovernanceServerPolicy, bool> ParseGovernanceServerPolicy(const GuardrailConfigRecord& record);

// ScopeFromRecord takes the record's three scope ids.
GuardrailScope ScopeFromRecord(const GuardrailConfigRecord& record);

// SameGuardrailConfigScope: when either record has a scope id, both scopes
// must have a level and be equal in all three ids; when neither has one,
// a's non-empty SourceScope must equal b's.
bool SameGuardrailConfigScope(const GuardrailConfigRecord& a, const GuardrailConfigRecord& b);

// IsUUIDText accepts a UUID in any common textual form: 32 hex digits,
// 8-4-4-4-12 with hyphens, that form in braces, or behind "urn:uuid:" in
// any case. Version and variant bits are not checked.
bool IsUUIDText(std::string_view s);

}  // namespace orvik::storage
