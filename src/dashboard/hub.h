// Inputs of the dashboard that only a Hub deployment supplies: the
// signed-in user, the admin log's security events and the lookup of a
// gateway's workspace. The local dashboard supplies none of them.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/base/time.h"
#include "lib/http/server.h"
#include "lib/json/value.h"
#include "src/authz/authz.h"
#include "src/identity/identity.h"
#include "src/secevents/secevents.h"

namespace orvik::dashboard {

// The signed-in user of a request, stored by the host's loader under
// "auth_context".
using AuthContext = identity::AuthContext;
using identity::Membership;
using authz::getAuthContext;

// holdsInOrganization: the user may use permission somewhere in org, by a
// membership there or by a support session in the active organisation.
bool holdsInOrganization(const AuthContext& auth, const std::string& org, const std::string& permission);

using HubWorkspace = identity::Workspace;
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

using SecurityEvent = secevents::SecurityEvent;
using SecurityEventQueryOpts = secevents::QueryOpts;
using secevents::ToJSON;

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
