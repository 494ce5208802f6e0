/*
 * Holds the role-to-permission tables and the checks built on them. table() expands a list of
 * grants, each naming the roles that hold one permission, into one permission list per role, built
 * once on first use. rolePermissions and HasPermission read that table, while IsRoleAtLeast
 * compares positions in roleRank. The AuthContext methods combine these with the user's
 * memberships: GetEffectiveRole picks the highest applicable role, CanAccessWorkspace checks the
 * permission's scope before looking up that role, and HasPermissionInOrg asks whether any
 * membership in the organisation grants the permission.
 */
#include "src/identity/identity.h"

#include <algorithm>
#include <map>

#include "lib/base/strings.h"

namespace orvik::identity {

const base::Error errPermissionDenied = base::Sentinel("permission denied");
const base::Error errNoMembershipFound = base::Sentinel("no membership found");

namespace {

using PermissionTable = std::map<std::string, std::vector<Permission>, std::less<>>;

// Which roles hold a permission, highest role first; a role's list keeps
// this table's order.
struct Grant {
  const char* permission;
  std::vector<const char*> roles;
};

// The table lives in a function-local static, so it is built on the first call (initialisation of
// such statics is thread-safe in C++11) and only read afterwards.
const PermissionTable& table() {
  static const PermissionTable t = [] {
    const std::vector<const char*> o = {kRoleOwner};
    const std::vector<const char*> oa = {kRoleOwner, kRoleAdmin};
    const std::vector<const char*> oam = {kRoleOwner, kRoleAdmin, kRoleMember};
    const std::vector<const char*> oamv = {kRoleOwner, kRoleAdmin, kRoleMember, kRoleViewer};
    const std::vector<const char*> all = {kRoleOwner, kRoleAdmin, kRoleMember, kRoleViewer, kRoleBeacon};
    const std::vector<Grant> grants = {
        {"org:read", oamv},
        {"org:update", oa},
        {"org:delete", o},
        {"org:manage_members", oa},
        {"org:invite_members", oa},
        {"org:manage_teams", oa},
        {"org:manage_billing", o},
        {"org:view_admin_log", oa},
        {"org:manage_guardrails", oa},
        {"org:manage_anomaly_config", oa},
        {"org:view_alerts", oamv},
        {"org:manage_alerts", oa},
        {"team:read", oamv},
        {"team:update", oa},
        {"team:delete", oa},
        {"team:manage_members", oa},
        {"team:manage_workspaces", oa},
        {"workspace:read", all},
        {"workspace:update", oam},
        {"workspace:delete", oa},
        {"workspace:manage_gateways", oam},
        {"workspace:manage_policies", oa},
        {"workspace:view_traces", oamv},
        {"workspace:view_audit", oamv},
        {"workspace:view_anomalies", oamv},
        {"workspace:view_guardrails", oamv},
        {"workspace:link_gateway", all},
        {"workspace:manage_guardrails", oa},
        {"gateway:read", oamv},
        {"gateway:update", oam},
        {"gateway:delete", oa},
        {"gateway:sync", oam},
    };
    PermissionTable out;
    // Touching each role with operator[] gives every known role its own entry, even one that no
    // grant names, so it is found with an empty list.
    for (const char* r : all) out[r];
    for (const auto& g : grants) {
      // Grants are appended in table order, so each role's list follows the grant order; beacon's
      // list, for example, is workspace:read then workspace:link_gateway.
      for (const char* r : g.roles) out[r].push_back(g.permission);
    }
    return out;
  }();
  return t;
}

// rankOf is the role's position in roleRank, or -1 for an unlisted role.
int rankOf(std::string_view role) {
  const auto& rank = roleRank();
  auto it = std::find(rank.begin(), rank.end(), role);
  // A lower index means a higher role: owner is 0, admin 1 and beacon 4.
  return it == rank.end() ? -1 : static_cast<int>(it - rank.begin());
}

}  // namespace

const std::vector<Role>& roleRank() {
  static const std::vector<Role> rank = {kRoleOwner, kRoleAdmin, kRoleMember, kRoleViewer, kRoleBeacon};
  return rank;
}

const std::vector<Permission>& rolePermissions(std::string_view role) {
  // Unknown roles get this shared empty list, and so hold no permission. Differently cased text
  // such as "Owner" counts as unknown.
  static const std::vector<Permission> none;
  auto it = table().find(role);
  return it == table().end() ? none : it->second;
}

bool HasPermission(std::string_view role, std::string_view permission) {
  const auto& list = rolePermissions(role);
  return std::find(list.begin(), list.end(), permission) != list.end();
}

bool IsRoleAtLeast(std::string_view role, std::string_view min) {
  int r = rankOf(role), m = rankOf(min);
  // Role passes when its index is at most min's. An unknown role on either side gives -1 and
  // fails. Example: owner (0) against viewer (3) is true, and viewer (3) against member (2) is
  // false.
  return r >= 0 && m >= 0 && r <= m;
}

base::Status CheckPermissionPrefix(std::string_view scope, std::string_view permission) {
  // Only these four scopes are accepted. Any other scope fails even when the permission carries
  // the same prefix, as "system" does with "system:read".
  bool known = scope == "org" || scope == "team" || scope == "workspace" || scope == "gateway";
  std::string prefix = std::string(scope) + ":";
  // The prefix includes the colon, so "workspaces:read" does not pass for scope "workspace".
  if (known && permission.size() >= prefix.size() && permission.substr(0, prefix.size()) == prefix) return base::Ok();
  return base::Wrap(errPermissionDenied,
                    "permission " + base::Quote(permission) + " invalid for " + std::string(scope) + " scope");
}

json::Value ToJSON(const Membership& m) {
  json::Object o;
  o.Set("id", m.ID);
  o.Set("user_id", m.UserID);
  o.Set("organization_id", m.OrganizationID);
  // Scope fields are written only when set, so an organisation-wide membership has neither key.
  if (m.TeamID) o.Set("team_id", *m.TeamID);
  if (m.WorkspaceID) o.Set("workspace_id", *m.WorkspaceID);
  o.Set("role", m.Role);
  o.Set("created_at", base::FormatRFC3339Nano(m.CreatedAt));
  o.Set("updated_at", base::FormatRFC3339Nano(m.UpdatedAt));
  return o;
}

base::Result<Role> AuthContext::GetEffectiveRole(std::string_view org, std::string_view team,
                                                 std::string_view workspace) const {
  std::optional<Role> best;
  for (const auto& m : Memberships) {
    if (m.OrganizationID != org) continue;
    bool applies;
    // A workspace match is tested first and applies whatever team the membership names. A
    // membership naming another workspace reaches the last branch and is skipped there, because
    // its WorkspaceID is set.
    if (!workspace.empty() && m.WorkspaceID && *m.WorkspaceID == workspace) {
      applies = true;
    } else if (!team.empty() && m.TeamID && *m.TeamID == team && !m.WorkspaceID) {
      applies = true;
    } else {
      applies = !m.TeamID && !m.WorkspaceID;
    }
    if (!applies) continue;
    // On a tie the later membership wins. If best is an unknown role, IsRoleAtLeast is false for
    // every later role, so the first unknown role met stays.
    if (!best || IsRoleAtLeast(m.Role, *best)) best = m.Role;
  }
  if (!best) return errNoMembershipFound;
  return *best;
}

base::Status AuthContext::CanAccessWorkspace(std::string_view org, std::string_view team, std::string_view workspace,
                                             std::string_view permission) const {
  // The scope check runs before any membership lookup, so a non-workspace permission is refused
  // even in an organisation where the user has no membership.
  if (auto st = CheckPermissionPrefix("workspace", permission); !st) return st;
  auto role = GetEffectiveRole(org, team, workspace);
  // errNoMembershipFound is returned unchanged rather than turned into a permission error.
  if (!role) return role.error();
  if (HasPermission(*role, permission)) return base::Ok();
  return errPermissionDenied;
}

bool AuthContext::HasPermissionInOrg(std::string_view org, std::string_view permission) const {
  // Team and workspace narrowing is ignored here: a workspace-only owner membership is enough to
  // hold org:manage_billing for the whole organisation.
  return std::any_of(Memberships.begin(), Memberships.end(), [&](const Membership& m) {
    return m.OrganizationID == org && HasPermission(m.Role, permission);
  });
}

}  // namespace orvik::identity
