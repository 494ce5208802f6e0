// The guardrail catalogue and, in Hub deployments, the organisation's
// admin log of security events.
#include <algorithm>
#include <map>
#include <set>

#include "lib/base/crypto.h"
#include "lib/base/strings.h"
#include "lib/json/json.h"
#include "lib/log/log.h"
#include "src/dashboard/internal.h"
#include "src/guardrails/registry.h"

namespace orvik::dashboard {
namespace {

// The permission checked for an organisation-wide catalogue request, and for access to a workspace
// or gateway.
constexpr const char* kViewGuardrails = "workspace:view_guardrails";
// Reading the organisation's admin log takes its own organisation right.
constexpr const char* kViewAdminLog = "org:view_admin_log";

// A linear search for an exact, case-sensitive match.
bool Contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

}  // namespace

// An empty org never holds a permission. Outside a support session, or for any org other than the
// active one, only the user's own memberships count.
bool holdsInOrganization(const AuthContext& auth, const std::string& org, const std::string& permission) {
  if (org.empty()) return false;
  // A support session acts with admin rights in its active organisation.
  if (auth.SupportSession && org == auth.ActiveOrgID) return identity::HasPermission(identity::kRoleAdmin, permission);
  return auth.HasPermissionInOrg(org, permission);
}

base::Result<std::string> adminLogOrganization(const http::ServerRequest& req) {
  // The events of one organisation only, and only to someone who may read
  // its audit: an open query would list every organisation's events.
  const AuthContext* auth = getAuthContext(req);
  // A missing signed-in user and one with no active organisation get the same 403.
  if (!auth || auth->ActiveOrgID.empty()) return newStatusError(403, "no active organization");
  if (!holdsInOrganization(*auth, auth->ActiveOrgID, kViewAdminLog)) return newStatusError(403, "access denied to admin log");
  return auth->ActiveOrgID;
}

// The organisation check runs first, so a caller without the right gets a 403 even when the
// filters are malformed. Empty filters stay unset. since accepts relative spans or RFC 3339, while
// until accepts only RFC 3339.
base::Result<SecurityEventQueryOpts> buildSecurityEventOptsFromQuery(const http::ServerRequest& req) {
  auto org = adminLogOrganization(req);
  if (!org) return org.error();
  SecurityEventQueryOpts o;
  o.OrganizationID = *org;
  http::Values q = req.Query();
  o.EventType = q.Get("type");
  o.Severity = q.Get("severity");
  o.Outcome = q.Get("outcome");
  o.ActorID = q.Get("actor");
  o.ActorEmail = q.Get("actor_email");
  if (std::string since = q.Get("since"); !since.empty()) {
    auto t = parseSince(since);
    if (!t) return newStatusError(400, "invalid 'since' parameter: " + t.error().message());
    o.Since = *t;
  }
  if (std::string until = q.Get("until"); !until.empty()) {
    auto t = base::ParseRFC3339(until);
    if (!t) return newStatusError(400, "invalid 'until' parameter: must be RFC3339 format");
    o.Until = *t;
  }
  return o;
}

// Counts with the filters before limit and offset are set, so total is the number of all matching
// events while the query returns only one page. Every failure is answered here, and the handler
// still returns Ok.
base::Status Server::handleListSecurityEvents(http::ServerRequest& req, http::ResponseWriter& w) {
  auto opts = buildSecurityEventOptsFromQuery(req);
  if (!opts) {
    writeStatusError(req, w, opts.error());
    return base::Ok();
  }
  auto total = cfg_.SecurityEventStore->CountSecurityEvents(req.ctx, *opts);
  if (!total) {
    log::Error("failed to count security events", {{"error", total.error()}});
    writeError(req, w, 500, "failed to count security events");
    return base::Ok();
  }
  Pagination p = parsePagination(req);
  opts->Limit = p.limit;
  opts->Offset = p.offset;
  auto events = cfg_.SecurityEventStore->QuerySecurityEvents(req.ctx, *opts);
  if (!events) {
    log::Error("failed to query security events", {{"error", events.error()}});
    writeError(req, w, 500, "failed to query security events");
    return base::Ok();
  }
  json::Array list;
  for (const auto& e : *events) {
    // A store that ignored the organisation filter must not leak another
    // organisation's events.
    if (e.OrganizationID != opts->OrganizationID) {
      log::Warn("security event of another organization dropped", {{"event_id", e.ID}});
      continue;
    }
    list.push_back(ToJSON(e));
  }
  json::Object o;
  // count is the page's rows after foreign events are dropped, so it can be lower than the page
  // size; total is the store's own count.
  o.Set("count", static_cast<int64_t>(list.size()));
  o.Set("events", std::move(list));
  o.Set("total", *total);
  writeJSON(req, w, 200, o);
  return base::Ok();
}

// direct picks the store's Direct listing. Both listings take the same scope and type filter.
base::Result<std::vector<storage::GuardrailConfigRecord>> Server::listGuardrailConfigs(
    const base::Context& ctx, const std::string& org, const std::string& workspace, const std::string& gateway,
    const std::string& type, bool direct) {
  if (direct) return cfg_.GuardrailConfigStore->ListGuardrailConfigsDirect(ctx, org, workspace, gateway, type);
  return cfg_.GuardrailConfigStore->ListGuardrailConfigs(ctx, org, workspace, gateway, type);
}

// Lists the guardrail catalogue for the caller's organisation, one workspace or one gateway. When
// there is a signed-in user, each scope parameter is validated and its access checked.
base::Status Server::handleGetGuardrailCatalog(http::ServerRequest& req, http::ResponseWriter& w) {
  http::Values q = req.Query();
  const std::string category = q.Get("category");
  const bool governance = q.Get("type") == "governance";
  const bool direct = q.Get("direct") == "true";
  const std::string org_param = q.Get("organization_id");
  const std::string ws_param = q.Get("workspace_id");
  const std::string gw_param = q.Get("gateway_id");
  // Each non-empty parameter adds one, so any two scope parameters together are a 400.
  if ((!org_param.empty()) + (!ws_param.empty()) + (!gw_param.empty()) > 1) {
    writeError(req, w, 400, "only one of organization_id, workspace_id, or gateway_id may be specified");
    return base::Ok();
  }
  std::string org, ws, gw;
  // Without an auth context the scope parameters are neither checked nor used, and the store is
  // asked with an empty scope.
  if (const AuthContext* auth = getAuthContext(req)) {
    if (auth->ActiveOrgID.empty()) {
      writeError(req, w, 400, "no active organization");
      return base::Ok();
    }
    org = auth->ActiveOrgID;
    // The organisation-wide right is required only when no workspace or gateway narrows the
    // request. Narrower scopes are checked against workspace access below.
    if (ws_param.empty() && gw_param.empty() && !holdsInOrganization(*auth, org, kViewGuardrails)) {
      writeError(req, w, 403, "access denied to guardrail catalog");
      return base::Ok();
    }
    WorkspaceAccess access = GetWorkspaceAccess(req, kViewGuardrails);
    // organization_id only has to match the active organisation, compared without case, and org
    // keeps the active value.
    if (!org_param.empty()) {
      if (!base::IsUUID(org_param)) {
        writeError(req, w, 400, "invalid organization_id format");
        return base::Ok();
      }
      if (base::ToLowerASCII(org_param) != base::ToLowerASCII(org)) {
        writeError(req, w, 403, "access denied to organization");
        return base::Ok();
      }
    }
    if (!ws_param.empty()) {
      if (!base::IsUUID(ws_param)) {
        writeError(req, w, 400, "invalid workspace_id format");
        return base::Ok();
      }
      // Unrestricted access lets any well-formed workspace id through.
      if (access.restricted && !Contains(access.workspaces, ws_param)) {
        writeError(req, w, 403, "access denied to workspace");
        return base::Ok();
      }
      ws = ws_param;
    }
    if (!gw_param.empty()) {
      if (!base::IsUUID(gw_param)) {
        writeError(req, w, 400, "invalid gateway_id format");
        return base::Ok();
      }
      // Only stores that also implement the resolver can place a gateway; with any other store a
      // gateway query is a 500.
      auto* resolver = dynamic_cast<GuardrailScopeResolver*>(cfg_.GuardrailConfigStore);
      if (!resolver) {
        writeError(req, w, 500, "gateway scope resolution is unavailable");
        return base::Ok();
      }
      std::optional<HubGateway> gateway;
      std::optional<HubWorkspace> workspace;
      if (auto st = resolver->GetGatewayWithWorkspace(req.ctx, gw_param, &gateway, &workspace); !st) {
        log::Error("failed to lookup gateway", {{"gateway_id", gw_param}, {"error", st.error()}});
        writeError(req, w, 500, "failed to lookup gateway");
        return base::Ok();
      }
      if (!gateway) {
        writeError(req, w, 404, "gateway not found");
        return base::Ok();
      }
      if (!workspace) {
        writeError(req, w, 404, "gateway workspace not found");
        return base::Ok();
      }
      // The user needs the right in the gateway's workspace and, under restricted access, that
      // workspace must be in the permitted list.
      if (!auth->CanAccessWorkspace(workspace->OrganizationID, workspace->TeamID, workspace->ID, kViewGuardrails) ||
          (access.restricted && !Contains(access.workspaces, workspace->ID))) {
        writeError(req, w, 403, "access denied to gateway");
        return base::Ok();
      }
      // The gateway's own workspace and organisation replace the scope, so a gateway query also
      // carries them.
      org = workspace->OrganizationID;
      ws = workspace->ID;
      gw = gateway->ID;
    }
  }
  // A direct listing keeps only the narrowest scope. With a gateway, both org and ws are cleared;
  // with a workspace, only org is cleared; an org-only request stays as it was.
  if (direct) {
    if (!gw.empty()) {
      org.clear();
      ws.clear();
    } else if (!ws.empty()) {
      org.clear();
    }
  }
  auto records = listGuardrailConfigs(req.ctx, org, ws, gw, governance ? "governance" : "", direct);
  if (!records) {
    log::Error("failed to list guardrail configs", {{"error", records.error()}});
    writeError(req, w, 500, "failed to list guardrail configs");
    return base::Ok();
  }
  // Governance configs become entries from the records alone. Otherwise the registry merges the
  // records into its catalogue, filtered by category.
  std::vector<guardrails::CatalogEntry> entries =
      governance ? guardrails::EntriesFromRecords(*records) : registry_->MergeCatalog(*records, category);
  json::Array list;
  for (const auto& e : entries) {
    // Each entry is written as JSON text and parsed back into a value. A parse failure is returned
    // as the handler's error rather than answered here.
    auto v = json::Parse(guardrails::CatalogEntryToJSON(e));
    if (!v) return v.error();
    list.push_back(std::move(*v));
  }
  json::Object o;
  o.Set("entries", std::move(list));
  o.Set("count", static_cast<int64_t>(entries.size()));
  writeJSON(req, w, 200, o);
  return base::Ok();
}

}  // namespace orvik::dashboard
