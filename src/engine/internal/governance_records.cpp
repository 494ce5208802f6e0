/*
 * Validates stored governance records and reads fields from them. A record's Config text is
 * decoded as a JSON object and its Conditions text as an array of condition objects (`Cond`).
 * `ParseGovernanceServerPolicy` then accepts only two exact shapes: a `server_default` block on
 * one server, or a `server_exception` allow for one server and tool under a parent rule. The other
 * functions read single facts from a config. When the config is malformed they fall back to a
 * fixed answer rather than fail.
 */
#include "src/engine/internal/governance_records.h"

#include <vector>

#include "lib/base/crypto.h"
#include "lib/base/strings.h"
#include "lib/json/json.h"

namespace orvik::engine::internal {

namespace {

std::optional<json::Object> DecodeObject(const std::string& text) {
  if (text.empty()) return std::nullopt;
  auto v = json::Parse(text);
  if (!v || !v->IsObject()) return std::nullopt;
  return v->AsObject();
}

const std::string* StringMember(const json::Object& o, std::string_view key) {
  const json::Value* v = o.Find(key);
  return v && v->IsString() ? &v->AsString() : nullptr;
}

struct Cond {
  std::string field, op, value;
  bool logic_present = false;
  bool logic_is_string = false;
  std::string logic;
};

std::optional<std::vector<Cond>> DecodeConditions(const std::string& text) {
  auto v = json::Parse(text);
  if (!v || !v->IsArray()) return std::nullopt;
  std::vector<Cond> out;
  for (const auto& e : v->AsArray()) {
    if (!e.IsObject()) return std::nullopt;
    Cond c;
    const auto& o = e.AsObject();
    auto str = [&](const char* k, std::string& dst) -> bool {
      const json::Value* m = o.Find(k);
      // A missing or null member leaves `dst` empty and is accepted. A member of any other
      // non-string type makes the whole decode fail.
      if (!m || m->IsNull()) return true;
      if (!m->IsString()) return false;
      dst = m->AsString();
      return true;
    };
    if (!str("field", c.field) || !str("operator", c.op) || !str("value", c.value)) return std::nullopt;
    // Presence and type are kept apart so that a null or numeric "logic" can be rejected later,
    // while an empty string still passes.
    if (const json::Value* l = o.Find("logic")) {
      c.logic_present = true;
      c.logic_is_string = l->IsString();
      if (c.logic_is_string) c.logic = l->AsString();
    }
    out.push_back(std::move(c));
  }
  return out;
}

// LogicValid: a present logic must be a string; the last condition's may
// only be empty, the others' empty or "AND".
bool LogicValid(const Cond& c, bool last) {
  if (!c.logic_present) return true;
  if (!c.logic_is_string) return false;
  if (c.logic.empty()) return true;
  return !last && c.logic == "AND";
}

}  // namespace

std::pair<std::string, bool> GovernancePolicyRoleFromConfig(const std::string& config) {
  auto o = DecodeObject(config);
  if (!o) return {"", false};
  const json::Value* v = o->Find("policy_role");
  if (!v) return {"", false};
  // A present key whose value is not a string gives ("", true), so callers can tell it apart from
  // a missing key ("", false).
  return {v->IsString() ? v->AsString() : "", true};
}

std::pair<storage::GovernanceServerPolicy, bool> ParseGovernanceServerPolicy(
    const storage::GuardrailConfigRecord& r) {
  const std::pair<storage::GovernanceServerPolicy, bool> bad{{}, false};
  if (r.Type != "governance") return bad;
  auto cfg = DecodeObject(r.Config);
  if (!cfg) return bad;
  const std::string* decision = StringMember(*cfg, "decision");
  const std::string* role = StringMember(*cfg, "policy_role");
  if (!decision || !role) return bad;
  auto conds = DecodeConditions(r.Conditions);
  if (!conds) return bad;

  auto nonblank = [](const std::string& s) { return !base::TrimSpace(s).empty(); };
  if (*role == "server_default") {
    // The config must hold exactly the two keys "decision" and "policy_role", the record ID must
    // be a UUID, and there must be exactly one condition.
    if (*decision != "block" || cfg->size() != 2 || !base::IsUUID(r.ID) || conds->size() != 1) return bad;
    const Cond& c = (*conds)[0];
    if (c.field != "server_name" || c.op != "equals" || !nonblank(c.value)) return bad;
    // Here logic may only be absent or the empty string; "AND" is rejected because there is no
    // following condition.
    if (c.logic_present && !(c.logic_is_string && c.logic.empty())) return bad;
    storage::GovernanceServerPolicy p;
    p.Role = "server_default";
    p.ServerName = std::string(base::TrimSpace(c.value));
    return {p, true};
  }
  if (*role == "server_exception") {
    // There must be exactly three keys: "decision", "policy_role" and "parent_rule_id".
    if (*decision != "allow" || cfg->size() != 3) return bad;
    const std::string* parent = StringMember(*cfg, "parent_rule_id");
    if (!parent || !base::IsUUID(*parent) || conds->size() != 2) return bad;
    storage::GovernanceServerPolicy p;
    p.Role = "server_exception";
    p.ParentRuleID = *parent;
    bool have_server = false, have_tool = false;
    // The two conditions must be one `server_name` and one `tool_name`, in either order. A
    // repeated field falls to the else branch and fails. The first condition's logic may be "AND"
    // or empty, the second's only empty.
    for (size_t i = 0; i < conds->size(); ++i) {
      const Cond& c = (*conds)[i];
      if (!LogicValid(c, i + 1 == conds->size())) return bad;
      if (c.op != "equals" || !nonblank(c.value)) return bad;
      if (c.field == "server_name" && !have_server) {
        have_server = true;
        p.ServerName = std::string(base::TrimSpace(c.value));
      } else if (c.field == "tool_name" && !have_tool) {
        have_tool = true;
        p.ToolName = std::string(base::TrimSpace(c.value));
      } else {
        return bad;
      }
    }
    return {p, true};
  }
  return bad;
}

bool SameGuardrailConfigScope(const storage::GuardrailConfigRecord& a, const storage::GuardrailConfigRecord& b) {
  // When a has any ID set, all three IDs must match exactly. When neither has any, the records
  // match only on a shared non-empty `SourceScope`. For example, two records with no IDs and empty
  // `SourceScope` are not the same scope.
  bool a_ids = !a.OrganizationID.empty() || !a.WorkspaceID.empty() || !a.GatewayID.empty();
  bool b_ids = !b.OrganizationID.empty() || !b.WorkspaceID.empty() || !b.GatewayID.empty();
  if (a_ids) {
    return a.OrganizationID == b.OrganizationID && a.WorkspaceID == b.WorkspaceID && a.GatewayID == b.GatewayID;
  }
  if (b_ids) return false;
  return !a.SourceScope.empty() && a.SourceScope == b.SourceScope;
}

std::string GovernanceDecisionFromConfig(const std::string& config) {
  auto o = DecodeObject(config);
  // Undecodable config and a missing or non-string decision both give "block".
  if (!o) return "block";
  const std::string* d = StringMember(*o, "decision");
  return d && *d == "allow" ? "allow" : "block";
}

}  // namespace orvik::engine::internal
