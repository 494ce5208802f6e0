// The Hub account model as the web side sees it: roles and what each may
// do, memberships, and the signed-in user of one web request.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/error.h"
#include "lib/base/result.h"
#include "lib/base/time.h"
#include "lib/json/value.h"

namespace orvik::identity {

// `Role` is a member's role; an unlisted text has no rank and no rights.
using Role = std::string;
inline constexpr const char* kRoleOwner = "owner";
inline constexpr const char* kRoleAdmin = "admin";
inline constexpr const char* kRoleMember = "member";
inline constexpr const char* kRoleViewer = "viewer";
inline constexpr const char* kRoleBeacon = "beacon";

// `Permission` is a scope ("org", "team", "workspace" or "gateway"), a colon
// and an action, such as "workspace:view_traces".
using Permission = std::string;

// errPermissionDenied and errNoMembershipFound are compared with base::Is.
extern const base::Error errPermissionDenied;   // "permission denied"
extern const base::Error errNoMembershipFound;  // "no membership found"

// roleRank lists the known roles from the highest to the lowest.
const std::vector<Role>& roleRank();
// rolePermissions gives a known role's permissions (empty for any other
// text). Both tables are built once and only read afterwards.
const std::vector<Permission>& rolePermissions(std::string_view role);

// `HasPermission`: role's list holds permission.
bool HasPermission(std::string_view role, std::string_view permission);
// `IsRoleAtLeast`: both roles are known and role ranks no lower than min.
bool IsRoleAtLeast(std::string_view role, std::string_view min);
// `CheckPermissionPrefix`: permission belongs to scope, which must be one
// of the four scopes; else "permission %q invalid for %s scope: permission
// denied" (wrapping errPermissionDenied).
base::Status CheckPermissionPrefix(std::string_view scope, std::string_view permission);

// `Membership` ties a user to an organisation, optionally narrowed to a
// team or a workspace: neither is organisation-wide, a team alone a team
// membership, a workspace a workspace membership.
struct Membership {
  std::string ID;
  std::string UserID;
  std::string OrganizationID;
  std::optional<std::string> TeamID;
  std::optional<std::string> WorkspaceID;
  identity::Role Role;
  base::Time CreatedAt = base::kZeroTime;
  base::Time UpdatedAt = base::kZeroTime;
};
// ToJSON uses the keys id, user_id, organization_id, team_id and
// workspace_id (each left out when absent), role, created_at, updated_at.
json::Value ToJSON(const Membership& m);

// `SupportSessionInfo`: a support engineer's session in an organisation.
struct SupportSessionInfo {
  std::string ID;
  std::string OrgID;
  std::string Mode;
  bool ReadOnly = false;
  base::Time ExpiresAt = base::kZeroTime;
};

// kSupportActorEmail is the actor recorded for requests in a support session.
inline constexpr const char* kSupportActorEmail = "System Admin";

// `AuthContext` is the signed-in user of one web request.
struct AuthContext {
  std::string UserID;
  std::string Email;
  std::string Name;
  std::string ActiveOrgID;
  std::vector<Membership> Memberships;
  std::optional<std::string> CurrentOrgID;
  std::optional<std::string> CurrentTeamID;
  std::optional<std::string> CurrentWorkspaceID;
  std::optional<SupportSessionInfo> SupportSession;

  // `GetEffectiveRole` walks the memberships of org in order; one applies
  // when it names the given workspace, or (no workspace match) names the
  // given team and no workspace, or names neither. A later applicable
  // membership replaces the result only when it ranks at least as high.
  // No applicable membership is errNoMembershipFound.
  base::Result<Role> GetEffectiveRole(std::string_view org, std::string_view team,
                                      std::string_view workspace) const;
  // `CanAccessWorkspace`: permission is a workspace permission and the
  // effective role for that workspace holds it (else errPermissionDenied).
  base::Status CanAccessWorkspace(std::string_view org, std::string_view team, std::string_view workspace,
                                  std::string_view permission) const;
  // `HasPermissionInOrg`: some membership of org, whatever it is narrowed
  // to, has a role holding permission.
  bool HasPermissionInOrg(std::string_view org, std::string_view permission) const;
};

// `Workspace` is a Hub workspace; only its ids are read here.
struct Workspace {
  std::string ID;
  std::string TeamID;
  std::string OrganizationID;
  std::string Name;
  std::string Slug;
  json::Value Settings;
  base::Time CreatedAt = base::kZeroTime;
  base::Time UpdatedAt = base::kZeroTime;
};

// `Organization`: only its id is read here.
struct Organization {
  std::string ID;
};

// `ConfigValueType` is "env" or "config".
using ConfigValueType = std::string;

// `ConfigValue` is one typed value of a workspace connector profile.
struct ConfigValue {
  ConfigValueType Type;  // "type"
  std::string Name;      // "name"
  std::string Value;     // "value"
};

}  // namespace orvik::identity
