// Inputs of the dashboard that only a Hub deployment supplies: the
// signed-in user, the admin log's security events and the lookup of a
// gateway's workspace. The local dashboard supplies none of them.
#pragma once

#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/base/time.h"
#include "lib/http/server.h"
#include "lib/json/value.h"

namespace orvik::dashboard {

struct Membership {
  std::string OrganizationID;
  std::string Role;
};

// RoleGrants reports whether role holds permission. Unknown roles hold
// nothing.
bool RoleGrants(const std::string& role, const std::string& permission);
// RolePermissions is every permission role holds.
std::set<std::string> RolePermissions(const std::string& role);

// AuthContext is the signed-in user of a request, stored by the host's
// loader under "auth_context".
struct AuthContext {
  std::string UserID;
  std::string Email;
  std::string Name;
  std::string ActiveOrgID;
  std::vector<Membership> Memberships;
  bool SupportSession = false;
  // WorkspaceCheck, when the host sets it, answers CanAccessWorkspace in
  // place of the memberships (for roles held in teams or workspaces).
  std::function<base::Status(const std::string& org, const std::string& team, const std::string& workspace,
                             const std::string& permission)>
      WorkspaceCheck;

  base::Status CanAccessWorkspace(const std::string& org, const std::string& team, const std::string& workspace,
                                  const std::string& permission) const;
  // GetEffectiveRole is the highest-ranked role among the memberships that
  // apply to the workspace (those of its organisation); an error when none
  // does.
  base::Result<std::string> GetEffectiveRole(const std::string& org, const std::string& team,
                                             const std::string& workspace) const;
  // HoldsInOrganization: some membership in org (or a support session
  // there) grants the permission.
  bool HoldsInOrganization(const std::string& org, const std::string& permission) const;
};
const AuthContext* getAuthContext(const http::ServerRequest& req);

struct HubWorkspace {
  std::string ID;
  std::string TeamID;
  std::string OrganizationID;
};
struct HubGateway {
  std::string ID;
  std::string WorkspaceID;
};

// GuardrailScopeResolver is offered by Hub guardrail stores that can place
// a gateway in its workspace.
class GuardrailScopeResolver {
 public:
  virtual ~GuardrailScopeResolver() = default;
  virtual base::Status GetGatewayWithWorkspace(const base::Context& ctx, const std::string& gateway_id,
                                               std::optional<HubGateway>* gateway,
                                               std::optional<HubWorkspace>* workspace) = 0;
};

struct SecurityEvent {
  std::string ID;
  std::string RequestID;
  std::string OrganizationID;
  std::string ActorID;
  std::string ActorEmail;
  std::string EventType;
  std::string Severity;
  std::string Outcome;
  std::string TargetID;
  std::string Details;
  json::Value Metadata;
  std::string IPAddress;
  std::string UserAgent;
  base::Time Timestamp = base::kZeroTime;
};
json::Value ToJSON(const SecurityEvent& e);

struct SecurityEventQueryOpts {
  std::string OrganizationID;
  std::string ActorID;
  std::string ActorEmail;
  std::string EventType;
  std::string Severity;
  std::string Outcome;
  std::vector<std::string> IDs;
  base::Time Since = base::kZeroTime;
  base::Time Until = base::kZeroTime;
  int64_t Limit = 0;
  int64_t Offset = 0;
  base::Time AfterTimestamp = base::kZeroTime;
  std::string AfterID;
};

// SecurityEventStore holds a Hub organisation's security events, newest
// first by time, then id.
class SecurityEventStore {
 public:
  virtual ~SecurityEventStore() = default;
  virtual base::Result<int64_t> CountSecurityEvents(const base::Context& ctx, const SecurityEventQueryOpts& o) = 0;
  virtual base::Result<std::vector<SecurityEvent>> QuerySecurityEvents(const base::Context& ctx,
                                                                       const SecurityEventQueryOpts& o) = 0;
};

// buildSecurityEventOptsFromQuery reads the admin log's filters. The
// organisation is the caller's active one; without it, or without the
// right to read its audit, the answer is a 403 status error.
base::Result<SecurityEventQueryOpts> buildSecurityEventOptsFromQuery(const http::ServerRequest& req);
// adminLogOrganization is that organisation alone, with the same 403s.
base::Result<std::string> adminLogOrganization(const http::ServerRequest& req);

}  // namespace orvik::dashboard
