// The traffic and audit lists and details, and the filters they share with
// the downloads.
#include <algorithm>
#include <set>
#include <tuple>

#include "lib/base/strings.h"
#include "lib/log/log.h"
#include "src/dashboard/internal.h"
#include "src/guardrails/registry.h"
#include "src/ids/ids.h"

namespace orvik::dashboard {
namespace {

// Permission names passed to openTable (through filteredOpts for the lists and detailRecord for
// the details), one for the traffic routes and one for the audit routes.
constexpr const char* kViewTraces = "workspace:view_traces";
constexpr const char* kViewAudit = "workspace:view_audit";

// Scope fills the gateway and workspace filters shared by both lists.
template <class Opts>
base::Status Scope(const http::ServerRequest& req, const std::optional<std::vector<std::string>>& permitted,
                   Opts& o) {
  o.GatewayID = getGatewayID(req);
  std::string ws = getWorkspaceID(req);
  // A named workspace on a restricted request must be in the permitted list, else 403; an
  // unrestricted request (permitted is nullopt) may name any workspace.
  if (!ws.empty()) {
    if (permitted && std::find(permitted->begin(), permitted->end(), ws) == permitted->end()) {
      return newStatusError(403, "access denied to workspace");
    }
    o.WorkspaceID = ws;
  } else if (permitted) {
    o.WorkspaceIDs = *permitted;
  }
  return base::Ok();
}

// TimeRange fills Since and Until only from non-empty parameters: `since` goes through parseSince,
// so a duration such as "7d" gives the current time minus 168h, while `until` must be RFC3339, so
// "2026-12-01" is answered with 400.
template <class Opts>
base::Status TimeRange(const http::Values& q, Opts& o) {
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
  return base::Ok();
}

// detailRecord reads the record of the :id parameter; a restricted request
// sees it only in its permitted workspaces (fetch gets them, else null).
// It answers failures and a missing record ("<what> not found") itself.
template <class Rec>
std::optional<Rec> detailRecord(
    const http::ServerRequest& req, http::ResponseWriter& w, storage::Storage* store, const char* permission,
    const std::string& what,
    const std::function<base::Result<std::optional<Rec>>(const base::Context&, const std::string&,
                                                         const std::vector<std::string>*)>& fetch) {
  // An empty outer optional ends the request here without this function writing anything; an inner
  // nullopt means unrestricted and is passed to fetch as a null pointer.
  auto permitted = openTable(req, w, store, permission);
  if (!permitted) return std::nullopt;
  const std::string& id = req.Param("id");
  auto rec = fetch(req.ctx, id, *permitted ? &**permitted : nullptr);
  if (!rec) {
    log::Error("failed to get " + what, {{"id", id}, {"error", rec.error()}});
    writeError(req, w, 500, "failed to get " + what);
    return std::nullopt;
  }
  // The 404 is written, but the empty optional is still returned so the caller writes nothing
  // more.
  if (!*rec) writeError(req, w, 404, what + " not found");
  return std::move(*rec);
}

// activeOrgID is the organisation of the signed-in Hub user; requests of
// the local dashboard carry none.
std::string activeOrgID(const http::ServerRequest& req) {
  // A request with no auth context yields the empty organisation, which
  // resolveServerIdentityMappings and lookupCustomGuardrailNamesForEvents treat as "no Hub
  // organisation".
  const AuthContext* a = getAuthContext(req);
  return a ? a->ActiveOrgID : "";
}

// `count` is the number of rows on this page and `total` the number matching before paging;
// `capped` and `limit` appear only when parsePagination cut the requested limit, so limit=500
// gives "capped":true and "limit":50.
json::Value PageObject(const char* list_key, json::Value list, int64_t total, size_t count, const Pagination& p) {
  // Keys in byte order, as for every map-built answer.
  json::Object o;
  if (p.capped) o.Set("capped", true);
  o.Set("count", static_cast<int64_t>(count));
  if (p.capped) o.Set("limit", p.limit);
  o.Set("total", total);
  o.Set(list_key, std::move(list));
  return o;
}

}  // namespace

base::Result<storage::TraceQueryOpts> buildTraceOptsFromQuery(
    const http::ServerRequest& req, const std::optional<std::vector<std::string>>& permitted) {
  storage::TraceQueryOpts o;
  // A scope failure such as the 403 returns before any query parameter is read.
  if (auto st = Scope(req, permitted, o); !st) return st.error();
  http::Values q = req.Query();
  o.Upstream = q.Get("upstream");
  o.Operation = q.Get("operation");
  o.Status = q.Get("status");
  o.NameContains = q.Get("name");
  o.UserID = q.Get("user");
  if (auto st = TimeRange(q, o); !st) return st.error();
  o.SortBy = q.Get("sort_by");
  o.SortDir = q.Get("sort_dir");
  return o;
}

base::Result<storage::AuditQueryOpts> buildAuditOptsFromQuery(
    const http::ServerRequest& req, const std::optional<std::vector<std::string>>& permitted) {
  storage::AuditQueryOpts o;
  if (auto st = Scope(req, permitted, o); !st) return st.error();
  http::Values q = req.Query();
  // The comma list is split, trimmed and emptied of blanks: one survivor fills EventType, several
  // fill EventTypes, none fill neither; " guardrail ,,governance " gives the two types guardrail
  // and governance.
  if (std::string types = q.Get("type"); !types.empty()) {
    std::vector<std::string> list;
    for (const auto& piece : base::Split(types, ",")) {
      std::string_view t = base::TrimSpace(piece);
      if (!t.empty()) list.emplace_back(t);
    }
    if (list.size() == 1) {
      o.EventType = list[0];
    } else if (list.size() > 1) {
      o.EventTypes = std::move(list);
    }
  }
  o.Severity = q.Get("severity");
  o.Action = q.Get("action");
  o.Principal = q.Get("principal");
  o.Outcome = q.Get("outcome");
  o.GuardrailSlug = q.Get("guardrail_slug");
  o.GuardrailID = q.Get("guardrail_id");
  o.UserID = q.Get("user");
  if (auto st = TimeRange(q, o); !st) return st.error();
  o.SortBy = q.Get("sort_by");
  o.SortDir = q.Get("sort_dir");
  return o;
}

// Precedence: a registry entry's name, then a non-empty custom name, then guardrails::ResolveName
// without a registry, which the audit test expects to turn "my-custom_api-rule" into "My Custom
// API Rule".
std::string resolveGuardrailName(const guardrails::Registry* registry,
                                 const std::map<std::string, std::string>* custom_names, const std::string& slug) {
  if (registry) {
    if (const auto* e = registry->Get(slug)) return e->Name;
  }
  if (custom_names) {
    auto it = custom_names->find(slug);
    if (it != custom_names->end() && !it->second.empty()) return it->second;
  }
  return guardrails::ResolveName(nullptr, slug);
}

json::Value auditResponseFromEvent(const guardrails::Registry* registry,
                                   const std::map<std::string, std::string>* custom_names, storage::AuditEvent e) {
  // A name is added only for a non-empty string slug and only when the event has no guardrail_name
  // yet, so a stored name is kept; e is taken by value, so the caller's event is left as it was.
  if (auto it = e.Details.find("guardrail_slug");
      it != e.Details.end() && it->second.IsString() && !it->second.AsString().empty() &&
      !e.Details.count("guardrail_name")) {
    std::string slug = it->second.AsString();
    e.Details["guardrail_name"] = resolveGuardrailName(registry, custom_names, slug);
  }
  // opt drops empty strings, so an absent key in the answer stands for an empty field.
  auto opt = [](json::Object& o, const char* k, const std::string& v) {
    if (!v.empty()) o.Set(k, v);
  };
  json::Object o;
  o.Set("id", e.ID);
  opt(o, "trace_id", e.TraceID);
  opt(o, "server_identity_id", e.ServerIdentityID);
  o.Set("event_type", e.EventType);
  o.Set("severity", e.Severity);
  opt(o, "upstream", e.Upstream);
  o.Set("action", e.Action);
  o.Set("principal", e.Principal);
  o.Set("outcome", e.Outcome);
  opt(o, "reason", e.Reason);
  if (!e.Details.empty()) {
    json::Object d;
    for (const auto& [k, v] : e.Details) d.Set(k, v);
    o.Set("details", std::move(d));
  }
  o.Set("timestamp", base::FormatRFC3339Nano(e.Timestamp));
  opt(o, "user_id", e.UserID);
  opt(o, "user_email", e.UserEmail);
  opt(o, "user_name", e.UserName);
  opt(o, "user_role", e.UserRole);
  if (e.UserIsMember) o.Set("user_member", *e.UserIsMember);
  // "authenticated" when the event has a user id, "gateway" when only an effective user id is set,
  // otherwise the key is omitted.
  std::string assurance = !e.UserID.empty() ? "authenticated" : (!e.EffectiveUserID.empty() ? "gateway" : "");
  opt(o, "user_assurance", assurance);
  opt(o, "effective_user_id", e.EffectiveUserID);
  opt(o, "gateway_name", e.GatewayName);
  opt(o, "gateway_host_hostname", e.GatewayHostHostname);
  opt(o, "gateway_identity_status", e.GatewayIdentityStatus);
  return o;
}

base::Result<std::vector<storage::ServerIdentityAliasMapping>> Server::resolveServerIdentityMappings(
    const http::ServerRequest& req, const std::string& id,
    const std::optional<std::vector<std::string>>& workspace_ids, const std::string& gateway_id) {
  // The id format is checked first, so a malformed id is a 400 even on the local dashboard, where
  // every later step answers 404.
  if (!ids::Validate(id, "srv")) return newStatusError(400, "invalid server identity id");
  // Logged as the number of permitted workspaces; 0 when the request is unrestricted.
  const int64_t count = workspace_ids ? static_cast<int64_t>(workspace_ids->size()) : 0;
  const std::string org = activeOrgID(req);
  auto attrs = [&](const char* reason, std::optional<base::Error> err = std::nullopt) {
    log::Attrs a = {{"server_identity_id", id},
                    {"gateway_id", gateway_id},
                    {"authorized_workspace_count", count},
                    {"reason", reason}};
    if (!org.empty()) a.push_back({"organization_id", org});
    if (err) a.push_back({"error", *err});
    return a;
  };
  // The same 404 answers a missing organisation, a missing catalogue store and an identity of
  // another organisation; only the logged reason tells them apart, while store errors are wrapped
  // and returned instead.
  const base::Error not_found = newStatusError(404, "server identity not found");
  // Identities are resolved against the Hub's connector catalogue for the
  // signed-in user's organisation; the local dashboard has neither.
  if (org.empty()) {
    log::Warn("server identity resolution unavailable", attrs("active_org_context_missing"));
    return not_found;
  }
  ServerCatalogStore* cat = cfg_.ServerCatalogStore;
  if (!cat) {
    log::Warn("server identity resolution unavailable", attrs("catalog_store_unavailable"));
    return not_found;
  }
  auto identity = cat->GetServerIdentityByID(req.ctx, id, org);
  if (!identity) {
    log::Warn("server identity lookup failed", attrs("identity_lookup_failed", identity.error()));
    return base::Wrap(identity.error(), "get server identity");
  }
  // The identity's organisation is compared again even though the lookup was given org.
  if (!*identity || (*identity)->OrganizationID != org) {
    log::Info("server identity not visible in active organization", attrs("identity_not_visible_in_org"));
    return not_found;
  }
  GatewayServerReportQueryOpts ro;
  ro.OrganizationID = org;
  ro.WorkspaceIDs = workspace_ids;
  ro.GatewayID = gateway_id;
  ro.ServerIdentityID = id;
  auto reports = cat->GetGatewayServerReports(req.ctx, ro);
  if (!reports) {
    log::Warn("server identity report lookup failed", attrs("report_lookup_failed", reports.error()));
    return base::Wrap(reports.error(), "get visible gateway server reports");
  }
  std::vector<storage::ServerIdentityAliasMapping> out;
  // Each gateway and label pair yields one mapping, so two reports from different workspaces with
  // the same gateway and label produce a single entry.
  std::set<std::pair<std::string, std::string>> seen;
  for (const auto& r : *reports) {
    if (r.GatewayID.empty() || r.ConfigLabel.empty()) continue;
    // A report outside the organisation or the caller's workspaces names
    // no alias here, whatever the store let through.
    if (r.OrganizationID != org ||
        (workspace_ids &&
         std::find(workspace_ids->begin(), workspace_ids->end(), r.WorkspaceID) == workspace_ids->end())) {
      continue;
    }
    if (seen.insert({r.GatewayID, r.ConfigLabel}).second) out.push_back({id, r.GatewayID, r.ConfigLabel});
  }
  // An empty list is still a success: the filter is set with no alias mappings and only the log
  // records the fallback.
  if (out.empty()) log::Info("server identity resolution using exact-only fallback", attrs("exact_only_fallback"));
  // Sorted by gateway and then upstream, so the result does not depend on the order of the
  // reports.
  std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) {
    return std::tie(a.GatewayID, a.Upstream) < std::tie(b.GatewayID, b.Upstream);
  });
  return out;
}

namespace {

// Turns the scope chosen by Scope back into a list: the permitted list if set, else the single
// named workspace, else nullopt for no restriction.
template <class Opts>
std::optional<std::vector<std::string>> LookupWorkspaces(const Opts& o) {
  if (o.WorkspaceIDs) return o.WorkspaceIDs;
  if (!o.WorkspaceID.empty()) return std::vector<std::string>{o.WorkspaceID};
  return std::nullopt;
}

}  // namespace

// With no server_identity_id the options stay untouched; otherwise this must run after Scope,
// because it reads the workspace and gateway fields Scope filled, and a resolution error such as
// the 400 or 404 becomes the answer.
base::Status Server::applyServerIdentityTraceFilter(const http::ServerRequest& req, storage::TraceQueryOpts& o) {
  std::string id = req.Query().Get("server_identity_id");
  if (id.empty()) return base::Ok();
  auto m = resolveServerIdentityMappings(req, id, LookupWorkspaces(o), o.GatewayID);
  if (!m) return m.error();
  o.ServerIdentityID = id;
  o.LegacyMappings = std::move(*m);
  return base::Ok();
}

// Same steps as the trace filter, applied to the audit options.
base::Status Server::applyServerIdentityAuditFilter(const http::ServerRequest& req, storage::AuditQueryOpts& o) {
  std::string id = req.Query().Get("server_identity_id");
  if (id.empty()) return base::Ok();
  auto m = resolveServerIdentityMappings(req, id, LookupWorkspaces(o), o.GatewayID);
  if (!m) return m.error();
  o.ServerIdentityID = id;
  o.LegacyMappings = std::move(*m);
  return base::Ok();
}

std::optional<std::map<std::string, std::string>> Server::lookupCustomGuardrailNamesForEvents(
    const base::Context& ctx, const std::string& org_id, const std::vector<storage::AuditEvent>& events) {
  // One lookup covers a whole page: slugs the registry knows, duplicates and non-string or empty
  // slugs are skipped, and nullopt means "no custom names", which leaves auditResponseFromEvent to
  // its other sources.
  if (!name_lookup_ || org_id.empty() || events.empty()) return std::nullopt;
  std::vector<std::string> slugs;
  std::set<std::string> seen;
  for (const auto& e : events) {
    auto it = e.Details.find("guardrail_slug");
    if (it == e.Details.end() || !it->second.IsString() || it->second.AsString().empty()) continue;
    const std::string& slug = it->second.AsString();
    if (registry_ && registry_->Get(slug)) continue;
    if (seen.insert(slug).second) slugs.push_back(slug);
  }
  if (slugs.empty()) return std::nullopt;
  auto names = name_lookup_->LookupGuardrailNamesBySlug(ctx, org_id, slugs);
  // A failed lookup is logged and treated as no custom names rather than failing the request.
  if (!names) {
    log::Warn("failed to look up custom guardrail names for audit DTO; falling back to humanized slugs",
              {{"org_id", org_id}, {"pending_slugs", static_cast<int64_t>(slugs.size())}, {"error", names.error()}});
    return std::nullopt;
  }
  return std::move(*names);
}

base::Status Server::handleListTraces(http::ServerRequest& req, http::ResponseWriter& w) {
  auto opts = filteredOpts<storage::TraceQueryOpts>(
      req, w, store_, kViewTraces, buildTraceOptsFromQuery,
      [this](const http::ServerRequest& r, storage::TraceQueryOpts& o) { return applyServerIdentityTraceFilter(r, o); });
  if (!opts) return base::Ok();
  // The count runs before Limit and Offset are set, so total covers every match and not just this
  // page.
  auto total = store_->CountTraces(req.ctx, *opts);
  if (!total) {
    log::Error("failed to count traces", {{"error", total.error()}});
    writeError(req, w, 500, "failed to count traces");
    return base::Ok();
  }
  Pagination p = parsePagination(req);
  opts->Limit = p.limit;
  opts->Offset = p.offset;
  // List rows leave out request and response payloads; the detail route returns them.
  opts->SkipPayloads = true;
  auto traces = store_->QueryTraces(req.ctx, *opts);
  if (!traces) {
    log::Error("failed to query traces", {{"error", traces.error()}});
    writeError(req, w, 500, "failed to query traces");
    return base::Ok();
  }
  json::Value list;  // null for an empty page
  for (const auto& t : *traces) list.Push(storage::ToJSON(t));
  writeJSON(req, w, 200, PageObject("traces", std::move(list), *total, traces->size(), p));
  return base::Ok();
}

base::Status Server::handleGetTrace(http::ServerRequest& req, http::ResponseWriter& w) {
  storage::Storage* store = store_;
  auto rec = detailRecord<storage::TraceRecord>(
      req, w, store, kViewTraces, "trace",
      [store](const base::Context& ctx, const std::string& id, const std::vector<std::string>* workspaces) {
        return workspaces ? store->GetTraceForWorkspaces(ctx, id, *workspaces) : store->GetTrace(ctx, id);
      });
  if (!rec) return base::Ok();
  writeJSON(req, w, 200, storage::ToJSON(*rec));
  return base::Ok();
}

base::Status Server::handleListAudit(http::ServerRequest& req, http::ResponseWriter& w) {
  auto opts = filteredOpts<storage::AuditQueryOpts>(
      req, w, store_, kViewAudit, buildAuditOptsFromQuery,
      [this](const http::ServerRequest& r, storage::AuditQueryOpts& o) { return applyServerIdentityAuditFilter(r, o); });
  if (!opts) return base::Ok();
  auto total = store_->CountAudit(req.ctx, *opts);
  if (!total) {
    log::Error("failed to count audit events", {{"error", total.error()}});
    writeError(req, w, 500, "failed to count audit events");
    return base::Ok();
  }
  Pagination p = parsePagination(req);
  opts->Limit = p.limit;
  opts->Offset = p.offset;
  auto events = store_->QueryAudit(req.ctx, *opts);
  if (!events) {
    log::Error("failed to query audit events", {{"error", events.error()}});
    writeError(req, w, 500, "failed to query audit events");
    return base::Ok();
  }
  auto names = lookupCustomGuardrailNamesForEvents(req.ctx, activeOrgID(req), *events);
  // Unlike the traffic list, an empty audit page is written as [] and not null.
  json::Array list;
  // The custom-name map is built once for the page and shared by every event's conversion.
  for (auto& e : *events) list.push_back(auditResponseFromEvent(registry_.get(), names ? &*names : nullptr, e));
  writeJSON(req, w, 200, PageObject("events", std::move(list), *total, events->size(), p));
  return base::Ok();
}

base::Status Server::handleGetAuditEvent(http::ServerRequest& req, http::ResponseWriter& w) {
  storage::Storage* store = store_;
  auto ev = detailRecord<storage::AuditEvent>(
      req, w, store, kViewAudit, "audit event",
      [store](const base::Context& ctx, const std::string& id, const std::vector<std::string>* workspaces) {
        return workspaces ? store->GetAuditEventForWorkspaces(ctx, id, *workspaces) : store->GetAuditEvent(ctx, id);
      });
  if (!ev) return base::Ok();
  // The single event is wrapped in a one-element list so the same page-level name lookup serves
  // the detail.
  auto names = lookupCustomGuardrailNamesForEvents(req.ctx, activeOrgID(req), {*ev});
  writeJSON(req, w, 200, auditResponseFromEvent(registry_.get(), names ? &*names : nullptr, *ev));
  return base::Ok();
}

}  // namespace orvik::dashboard
