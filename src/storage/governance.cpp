/*
 * Reads governance records as pure functions: the posture text, the role and decision in a
 * record's configuration JSON, two strict server policy shapes, UUID text forms and scope
 * equality. ParseGovernanceServerPolicy parses Config as a JSON object and Conditions as a JSON
 * array. It decodes each element with decodeCondition, then checks the shape for the role with
 * exactCondition and validLogic. Every failed check returns the same reject value, an empty policy
 * with false. No state is kept between calls.
 */
#include "src/storage/governance.h"

#include <optional>

#include "lib/base/strings.h"
#include "lib/json/json.h"

namespace orvik::storage {
namespace {

// Empty text is refused without calling the parser. An array, a number or unparsable text also
// gives nothing, so callers treat all of them as having no configuration.
std::optional<json::Value> parseObject(std::string_view text) {
  if (text.empty()) return std::nullopt;
  auto v = json::Parse(text);
  if (!v || !v->IsObject()) return std::nullopt;
  return std::move(*v);
}

// Both letter cases count as hex digits.
bool isHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

// The form has 8-4-4-4-12 hex groups, so hyphens sit at offsets 8, 13, 18 and 23 of exactly 36
// characters.
bool isHyphenated(std::string_view s) {
  if (s.size() != 36) return false;
  for (size_t i = 0; i < s.size(); ++i) {
    bool dash = i == 8 || i == 13 || i == 18 || i == 23;
    if (dash ? s[i] != '-' : !isHex(s[i])) return false;
  }
  return true;
}

// One element of a governance record's conditions. `logic` keeps the raw
// member: absent, or whatever JSON value it held.
struct PolicyCondition {
  std::string field;
  std::string op;
  std::string value;
  std::optional<json::Value> logic;
};

// decodeCondition matches members to fields without regard to case (the
// last matching member wins); other members are ignored. A text field
// holding anything but a text (null reads as empty) rejects the condition.
std::optional<PolicyCondition> decodeCondition(const json::Value& v) {
  if (!v.IsObject()) return std::nullopt;
  PolicyCondition c;
  // Null leaves the field as it is and counts as success, so {"value":null} gives an empty value.
  // A number or an object rejects the whole condition.
  auto text = [](const json::Value& m, std::string& out) {
    if (m.IsNull()) return true;
    if (!m.IsString()) return false;
    out = m.AsString();
    return true;
  };
  for (const auto& m : v.AsObject()) {
    if (base::EqualFold(m.name, "field")) {
      if (!text(m.value, c.field)) return std::nullopt;
    } else if (base::EqualFold(m.name, "operator")) {
      if (!text(m.value, c.op)) return std::nullopt;
    } else if (base::EqualFold(m.name, "value")) {
      if (!text(m.value, c.value)) return std::nullopt;
    } else if (base::EqualFold(m.name, "logic")) {
      // logic is kept in any JSON kind. validLogic judges it later, so a numeric logic does not
      // stop decoding.
      c.logic = m.value;
    }
  }
  return c;
}

// exactCondition gives the trimmed operand of an "equals" condition on
// `field`, or nothing.
std::optional<std::string> exactCondition(const PolicyCondition& c, std::string_view field) {
  // field and operator must match exactly, case included: "Server_Name" or "contains" give
  // nothing. The value is trimmed, so "  github \t" becomes "github" and a value of only blanks
  // gives nothing.
  if (c.field != field || c.op != "equals") return std::nullopt;
  std::string_view operand = base::TrimSpace(c.value);
  if (operand.empty()) return std::nullopt;
  return std::string(operand);
}

// A missing logic passes. Anything other than a text fails, null included. The last condition
// needs an empty text; an earlier one needs an empty text or exactly "AND", so "and" and "OR"
// fail.
bool validLogic(const PolicyCondition& c, bool last) {
  if (!c.logic) return true;
  if (!c.logic->IsString()) return false;
  const std::string& l = c.logic->AsString();
  return last ? l.empty() : (l.empty() || l == "AND");
}

}  // namespace

std::string NormalizeGovernancePosture(std::string_view posture) {
  // Only the exact texts count, so "DEFAULT_ALLOW" or " default_allow" read as "default_deny".
  return posture.empty() || posture == "default_allow" ? "default_allow" : "default_deny";
}

std::pair<std::string, bool> GovernancePolicyRoleFromConfig(std::string_view config) {
  auto obj = parseObject(config);
  if (!obj) return {"", false};
  const json::Value* role = obj->Find("policy_role");
  if (!role) return {"", false};
  // A present member that is not a text still reports present, with the empty role.
  return {role->IsString() ? role->AsString() : "", true};
}

std::string GovernanceDecisionFromConfig(std::string_view config) {
  auto obj = parseObject(config);
  if (!obj) return "block";
  const json::Value* d = obj->Find("decision");
  return d && d->IsString() && d->AsString() == "allow" ? "allow" : "block";
}

bool IsUUIDText(std::string_view s) {
  // A length of 32 means bare hex digits. A length of 38 means braces around the hyphenated form.
  // A length of 45 means the 9-character "urn:uuid:" prefix, matched in any case, plus 36. Any
  // other length goes to isHyphenated, which accepts only 36.
  if (s.size() == 32) {
    for (char c : s) {
      if (!isHex(c)) return false;
    }
    return true;
  }
  if (s.size() == 38) return s.front() == '{' && s.back() == '}' && isHyphenated(s.substr(1, 36));
  if (s.size() == 45) return base::EqualFold(s.substr(0, 9), "urn:uuid:") && isHyphenated(s.substr(9));
  return isHyphenated(s);
}

std::pair<GovernanceServerPolicy, bool> ParseGovernanceServerPolicy(const GuardrailConfigRecord& r) {
  const std::pair<GovernanceServerPolicy, bool> reject{{}, false};
  if (r.Type != "governance") return reject;
  auto cfg = parseObject(r.Config);
  if (!cfg) return reject;
  const json::Value* decision = cfg->Find("decision");
  const json::Value* role = cfg->Find("policy_role");
  if (!decision || !role || !decision->IsString() || !role->IsString()) return reject;
  // Empty Conditions text is refused before the parser is called.
  if (r.Conditions.empty()) return reject;
  auto conds_v = json::Parse(r.Conditions);
  if (!conds_v || !conds_v->IsArray()) return reject;
  std::vector<PolicyCondition> conds;
  for (const auto& e : conds_v->AsArray()) {
    auto c = decodeCondition(e);
    if (!c) return reject;
    conds.push_back(std::move(*c));
  }
  // Counts every member of the configuration object. A server default must have exactly
  // policy_role and decision (2), so an added parent_rule_id rejects it. An exception must have
  // exactly 3, and the third is confirmed below to be parent_rule_id.
  size_t members = cfg->AsObject().size();

  if (role->AsString() == "server_default") {
    // Only the server default checks that the record's own ID is UUID text; for an exception only
    // parent_rule_id is checked.
    if (decision->AsString() != "block" || members != 2 || conds.size() != 1 || !IsUUIDText(r.ID)) return reject;
    auto server = exactCondition(conds[0], "server_name");
    if (!server || !validLogic(conds[0], true)) return reject;
    return {{.Role = "server_default", .ServerName = *server}, true};
  }
  if (role->AsString() == "server_exception") {
    if (decision->AsString() != "allow" || members != 3 || conds.size() != 2) return reject;
    const json::Value* parent = cfg->Find("parent_rule_id");
    if (!parent || !parent->IsString() || !IsUUIDText(parent->AsString())) return reject;
    std::optional<std::string> server, tool;
    // Each condition must be an equals on server_name or on tool_name, and neither may repeat.
    // With exactly two conditions this means one of each, in either order. The first may carry
    // "AND" or an empty logic; the second only an empty one.
    for (size_t i = 0; i < conds.size(); ++i) {
      if (!validLogic(conds[i], i + 1 == conds.size())) return reject;
      if (auto s = exactCondition(conds[i], "server_name")) {
        if (server) return reject;
        server = std::move(s);
      } else if (auto t = exactCondition(conds[i], "tool_name")) {
        if (tool) return reject;
        tool = std::move(t);
      } else {
        return reject;
      }
    }
    if (!server || !tool) return reject;
    return {{.Role = "server_exception", .ParentRuleID = parent->AsString(), .ServerName = *server,
             .ToolName = *tool},
            true};
  }
  return reject;
}

// The first non-empty id decides the level, in the order organization, workspace, gateway.
std::string GuardrailScope::Type() const {
  if (!OrganizationID.empty()) return "organization";
  if (!WorkspaceID.empty()) return "workspace";
  if (!GatewayID.empty()) return "gateway";
  return "";
}

GuardrailScope ScopeFromRecord(const GuardrailConfigRecord& r) {
  return {.OrganizationID = r.OrganizationID, .WorkspaceID = r.WorkspaceID, .GatewayID = r.GatewayID};
}

bool SameGuardrailConfigScope(const GuardrailConfigRecord& a, const GuardrailConfigRecord& b) {
  GuardrailScope sa = ScopeFromRecord(a), sb = ScopeFromRecord(b);
  // If either record has a scope id, a must have one too and the two scopes must compare equal, so
  // an id against no id is false. Without ids, both SourceScope values must match, and an empty
  // one never does.
  if (!sa.Type().empty() || !sb.Type().empty()) return !sa.Type().empty() && sa == sb;
  return !a.SourceScope.empty() && a.SourceScope == b.SourceScope;
}

}  // namespace orvik::storage
