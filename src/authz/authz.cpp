#include "src/authz/authz.h"

#include "lib/log/log.h"

namespace orvik::authz {
namespace {

void writeAccessDenied(http::ResponseWriter& w) {
  w.Header().Set("Content-Type", "application/json");
  w.WriteHeader(403);
  w.Write("{\"error\":\"access denied\"}\n");
}

}  // namespace

std::set<identity::Permission> permissionSet(const identity::Role& role) {
  const auto& list = identity::rolePermissions(role);
  return {list.begin(), list.end()};
}

base::Result<WorkspacePermissions> resolvePermissionMap(const base::Context& ctx, WorkspaceProvider& provider,
                                                        const identity::AuthContext& auth) {
  WorkspacePermissions out;
  if (auth.SupportSession) {
    auto list = provider.ListWorkspacesByOrganization(ctx, auth.ActiveOrgID);
    if (!list) return list.error();
    for (const auto& ws : *list) {
      // Asked for one organisation; a workspace of another is not taken.
      if (!auth.ActiveOrgID.empty() && ws.OrganizationID == auth.ActiveOrgID) {
        out[ws.ID] = permissionSet(identity::kRoleAdmin);
      }
    }
    return out;
  }
  auto list = provider.ListWorkspacesByUser(ctx, auth.UserID);
  if (!list) return list.error();
  for (const auto& ws : *list) {
    if (!auth.ActiveOrgID.empty() && ws.OrganizationID != auth.ActiveOrgID) continue;
    auto role = auth.GetEffectiveRole(ws.OrganizationID, ws.TeamID, ws.ID);
    if (!role) continue;
    out[ws.ID] = permissionSet(*role);
  }
  return out;
}

http::Middleware ResolveWorkspacePermissions(WorkspaceProvider* provider) {
  return [provider](http::Handler next) -> http::Handler {
    return [provider, next](http::ServerRequest& req, http::ResponseWriter& w) -> base::Status {
      const identity::AuthContext* auth = getAuthContext(req);
      if (!auth || !provider) {
        writeAccessDenied(w);
        return base::Ok();
      }
      auto perms = resolvePermissionMap(req.ctx, *provider, *auth);
      if (!perms) {
        log::Error("workspace authz: failed to load workspaces",
                   {{"user_id", auth->UserID}, {"org_id", auth->ActiveOrgID}, {"error", perms.error()}});
        return http::NewHTTPError(500, "failed to load workspaces");
      }
      if (perms->empty()) {
        writeAccessDenied(w);
        return base::Ok();
      }
      req.values[kWorkspacePermissionsKey] = std::move(*perms);
      return next(req, w);
    };
  };
}

WorkspaceAccess GetWorkspaceAccess(const http::ServerRequest& req, const identity::Permission& permission) {
  WorkspaceAccess a;
  const WorkspacePermissions* perms = req.Value<WorkspacePermissions>(kWorkspacePermissionsKey);
  if (!perms) return a;
  a.restricted = true;
  for (const auto& [ws, set] : *perms) {
    if (set.count(permission)) a.workspaces.push_back(ws);
  }
  return a;
}

const identity::AuthContext* getAuthContext(const http::ServerRequest& req) {
  return req.Value<identity::AuthContext>(kAuthContextKey);
}

}  // namespace orvik::authz
