// Hub guardrail records and governance settings as the store keeps them.
#pragma once

#include <cstdint>
#include <string>

#include "lib/base/time.h"

namespace orvik::storage {

// GuardrailConfigRecord is one guardrail or governance rule received from
// the Hub. `Type` "governance" marks a governance rule. `Config` and
// `Conditions` are raw JSON text. The SQLite store keeps neither the three
// scope ids, nor the creator, nor the two times.
struct GuardrailConfigRecord {
  std::string ID;
  std::string Name;
  std::string Description;
  std::string Slug;
  std::string Type;
  std::string GuardrailType;
  std::string OrganizationID;
  std::string WorkspaceID;
  std::string GatewayID;
  bool Enabled = false;
  std::string EnforcementMode;
  std::string EvaluatorType;
  std::string Config;
  std::string Conditions;
  std::string Definition;
  std::string DefinitionVersion;
  std::string CreatedBy;
  std::string SourceScope;
  base::Time CreatedAt = base::kZeroTime;
  base::Time UpdatedAt = base::kZeroTime;

  bool operator==(const GuardrailConfigRecord&) const = default;
};

// GuardrailConfigVersions is the stored version of each scope level and the
// date of the newest built-in guardrail definition.
struct GuardrailConfigVersions {
  int64_t OrgVersion = 0;
  int64_t WorkspaceVersion = 0;
  int64_t GatewayVersion = 0;
  std::string LatestDefinitionDate;

  bool operator==(const GuardrailConfigVersions&) const = default;
};

// ResolvedPolicySettings: the workspace's governance posture,
// "default_allow" or "default_deny".
struct ResolvedPolicySettings {
  std::string GovernancePosture;
};

// GovernanceServerPolicy is a well-formed server-level governance rule: a
// default ("server_default") or an exception to one ("server_exception").
struct GovernanceServerPolicy {
  std::string Role;
  std::string ParentRuleID;
  std::string ServerName;
  std::string ToolName;

  bool operator==(const GovernanceServerPolicy&) const = default;
};

// GuardrailScope: the organisation, workspace and gateway ids of a record.
struct GuardrailScope {
  std::string OrganizationID;
  std::string WorkspaceID;
  std::string GatewayID;

  // Type names the level: "organization", else "workspace", else
  // "gateway" by the first id set; empty when none is.
  std::string Type() const;

  bool operator==(const GuardrailScope&) const = default;
};

}  // namespace orvik::storage
