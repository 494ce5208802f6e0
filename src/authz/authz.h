// The workspaces a signed-in user may see in one web request, and what the
// user may do in each.
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/http/server.h"
#include "src/identity/identity.h"

namespace orvik::authz {

// `WorkspacePermissions` maps a workspace id to the permissions held there.
// A request carrying one under "workspace_permissions" is restricted.
using WorkspacePermissions = std::map<std::string, std::set<identity::Permission>>;

inline constexpr const char* kAuthContextKey = "auth_context";
inline constexpr const char* kWorkspacePermissionsKey = "workspace_permissions";
inline constexpr const char* kOrgKey = "org";

// `WorkspaceProvider` lists Hub workspaces; the Hub deployment supplies it.
class WorkspaceProvider {
 public:
  virtual ~WorkspaceProvider() = default;
  virtual base::Result<std::vector<identity::Workspace>> ListWorkspacesByOrganization(const base::Context& ctx,
                                                                                      const std::string& org_id) = 0;
  virtual base::Result<std::vector<identity::Workspace>> ListWorkspacesByUser(const base::Context& ctx,
                                                                              const std::string& user_id) = 0;
};

// permissionSet is a role's permissions as a set (empty for an unlisted role).
std::set<identity::Permission> permissionSet(const identity::Role& role);

// `resolvePermissionMap`: in a support session every workspace of the
// active organisation with the admin role's permissions; otherwise each of
// the user's workspaces in the active organisation (all of them when none
// is active) with the permissions of the user's effective role there. A
// workspace without a role is left out; a provider error is returned.
base::Result<WorkspacePermissions> resolvePermissionMap(const base::Context& ctx, WorkspaceProvider& provider,
                                                        const identity::AuthContext& auth);

// `ResolveWorkspacePermissions` stores the request's permission map under
// "workspace_permissions": 403 {"error": "access denied"} without an
// AuthContext or without any workspace, the framework's 500 "failed to load
// workspaces" (logged) when the provider fails.
http::Middleware ResolveWorkspacePermissions(WorkspaceProvider* provider);

// WorkspaceAccess answers GetWorkspaceAccess: unrestricted, or restricted to
// workspaces (possibly none).
struct WorkspaceAccess {
  bool restricted = false;
  std::vector<std::string> workspaces;
};
// `GetWorkspaceAccess`: unrestricted without "workspace_permissions";
// otherwise the workspaces whose set holds permission, in no fixed order.
WorkspaceAccess GetWorkspaceAccess(const http::ServerRequest& req, const identity::Permission& permission);

// `getAuthContext` is the request's "auth_context", or nullptr when it is
// missing or of another type.
const identity::AuthContext* getAuthContext(const http::ServerRequest& req);

}  // namespace orvik::authz
