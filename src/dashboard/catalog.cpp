/*
 * Builds the server catalogue: the servers that gateways report under their configuration labels,
 * the tool sets each one exposed, and the traffic seen for them. A request's organisation,
 * workspaces and gateway become a CatalogScope. loadCatalog then reads tool-set summaries and
 * gateway reports from the catalogue store, drops reports outside that scope and indexes them by
 * identity and by label. The list route turns each reported identity into a thin entry with
 * figures from the traffic store. The detail route resolves a name (an identity ID, a label or a
 * canonical name) to candidate identities and builds a full match for each, with versions,
 * coverage, per-tool calls and users; the ToJSON overloads render both shapes.
 */
#include "src/dashboard/catalog.h"

#include <algorithm>
#include <map>
#include <set>
#include <tuple>

#include "lib/base/strings.h"
#include "lib/http/query.h"
#include "lib/http/url.h"
#include "lib/log/log.h"
#include "src/dashboard/internal.h"
#include "src/ids/ids.h"

namespace orvik::dashboard {

// ---- JSON forms ----

namespace {

// Times are sent as RFC 3339 text with nanoseconds.
json::Value timeJSON(base::Time t) { return base::FormatRFC3339Nano(t); }

// name is left out for a gateway whose reports carried no non-blank name; gatewayRefs passes those
// on with an empty name.
json::Value gatewayJSON(const CatalogGateway& g) {
  json::Object o;
  o.Set("id", g.ID);
  if (!g.Name.empty()) o.Set("name", g.Name);
  return o;
}

// Keeps the input order, so each array is ordered the way its builder sorted it.
template <class T, class F>
json::Array arrayOf(const std::vector<T>& items, F f) {
  json::Array a;
  a.reserve(items.size());
  for (const auto& i : items) a.push_back(f(i));
  return a;
}

json::Array gatewaysJSON(const std::vector<CatalogGateway>& gs) { return arrayOf(gs, gatewayJSON); }

json::Array toolsJSON(const std::vector<ToolEntry>& tools) {
  return arrayOf(tools, [](const ToolEntry& t) { return ToJSON(t); });
}

json::Array aliasesJSON(const std::vector<CatalogAlias>& aliases) {
  return arrayOf(aliases, [](const CatalogAlias& a) {
    json::Object o;
    o.Set("config_label", a.ConfigLabel);
    o.Set("gateways", gatewaysJSON(a.Gateways));
    return json::Value(std::move(o));
  });
}

}  // namespace

json::Value ToJSON(const ToolEntry& t) {
  json::Object o;
  o.Set("name", t.Name);
  if (!t.Title.empty()) o.Set("title", t.Title);
  if (!t.Description.empty()) o.Set("description", t.Description);
  // The optional hints are written only when known, so an explicit false is sent as false and an
  // unknown hint is left out.
  if (t.ReadOnly) o.Set("read_only", *t.ReadOnly);
  if (t.Destructive) o.Set("destructive", *t.Destructive);
  return o;
}

json::Value ToJSON(const ToolBreakdown& t) {
  json::Object o;
  o.Set("tool_name", t.ToolName);
  o.Set("call_count", t.CallCount);
  o.Set("success_count", t.SuccessCount);
  o.Set("error_count", t.ErrorCount);
  o.Set("avg_latency_ms", t.AvgLatencyMs);
  return o;
}

// source and last_active_at are left out when empty; aliases is always present, possibly as an
// empty array.
json::Value ToJSON(const ServerCatalogEntry& e) {
  json::Object o;
  o.Set("id", e.ID);
  o.Set("display_name", e.DisplayName);
  o.Set("identity_value", e.IdentityValue);
  o.Set("transport", e.Transport);
  if (!e.Source.empty()) o.Set("source", e.Source);
  o.Set("aliases", aliasesJSON(e.Aliases));
  o.Set("status", e.Status);
  o.Set("request_count", e.RequestCount);
  o.Set("success_rate", e.SuccessRate);
  o.Set("avg_latency_ms", e.AvgLatencyMs);
  o.Set("unique_tools", e.UniqueTools);
  o.Set("reported_unique_tools", e.ReportedUniqueTools);
  o.Set("gateway_count", e.GatewayCount);
  o.Set("user_count", e.UserCount);
  if (!e.LastActiveAt.empty()) o.Set("last_active_at", e.LastActiveAt);
  return o;
}

json::Value ToJSON(const ServerCatalogMatch& m) {
  json::Object server;
  server.Set("id", m.Server.ID);
  server.Set("display_name", m.Server.DisplayName);
  server.Set("identity_value", m.Server.IdentityValue);
  server.Set("transport", m.Server.Transport);
  if (!m.Server.Source.empty()) server.Set("source", m.Server.Source);
  // Versions arrive newest first, in the order buildServerCatalogMatch sorted the tool sets.
  server.Set("versions", arrayOf(m.Server.Versions, [](const CatalogVersion& v) {
               json::Object o;
               o.Set("version", v.Version);
               if (!v.ServerName.empty()) o.Set("server_name", v.ServerName);
               o.Set("content_hash", v.ContentHash);
               o.Set("tools", toolsJSON(v.Tools));
               o.Set("reporting_gateways", v.ReportingGateways);
               o.Set("gateways", gatewaysJSON(v.Gateways));
               o.Set("first_seen_at", timeJSON(v.FirstSeenAt));
               o.Set("last_seen_at", timeJSON(v.LastSeenAt));
               return json::Value(std::move(o));
             }));

  json::Object coverage;
  coverage.Set("reporting_gateways", m.Coverage.ReportingGateways);
  json::Object by_version, by_version_gateways;
  for (const auto& [v, n] : m.Coverage.ByVersion) by_version.Set(v, n);  // a map: sorted keys
  for (const auto& [v, gs] : m.Coverage.ByVersionGateways) by_version_gateways.Set(v, gatewaysJSON(gs));
  coverage.Set("by_version", std::move(by_version));
  // by_version is always sent, even when empty; by_version_gateways only when some version exists.
  if (!by_version_gateways.empty()) coverage.Set("by_version_gateways", std::move(by_version_gateways));

  json::Object observed;
  observed.Set("by_tool", arrayOf(m.ObservedByTool, [](const ToolBreakdown& t) { return ToJSON(t); }));

  json::Object o;
  o.Set("server", std::move(server));
  o.Set("tools", toolsJSON(m.Tools));
  o.Set("aliases", aliasesJSON(m.Aliases));
  o.Set("reports", arrayOf(m.Reports, [](const CatalogReport& r) {
          json::Object ro;
          ro.Set("gateway", gatewayJSON(r.Gateway));
          ro.Set("config_label", r.ConfigLabel);
          ro.Set("version", r.Version);
          ro.Set("content_hash", r.ContentHash);
          ro.Set("last_seen_at", timeJSON(r.LastSeenAt));
          return json::Value(std::move(ro));
        }));
  o.Set("coverage", std::move(coverage));
  o.Set("observed", std::move(observed));
  o.Set("status", m.Status);
  o.Set("request_count", m.RequestCount);
  o.Set("success_rate", m.SuccessRate);
  o.Set("avg_latency_ms", m.AvgLatencyMs);
  o.Set("unique_tools", m.UniqueTools);
  o.Set("reported_unique_tools", m.ReportedUniqueTools);
  o.Set("gateway_count", m.GatewayCount);
  o.Set("user_count", m.UserCount);
  o.Set("users", arrayOf(m.Users, [](const storage::ServerUserStats& u) {
          json::Object uo;
          uo.Set("user_id", u.UserID);
          uo.Set("user_email", u.UserEmail);
          uo.Set("user_name", u.UserName);
          uo.Set("call_count", u.CallCount);
          return json::Value(std::move(uo));
        }));
  if (!m.LastActiveAt.empty()) o.Set("last_active_at", m.LastActiveAt);
  return o;
}

// ---- Building blocks ----

base::Result<CatalogScope> serverCatalogScopeFromRequest(const http::ServerRequest& req) {
  // A null permitted list means no workspace restriction; when set, it lists the only workspaces
  // the caller may see.
  auto permitted = permittedFor(req, "workspace:view_traces");
  if (!permitted) return permitted.error();
  CatalogScope s;
  if (std::string ws = getWorkspaceID(req); !ws.empty()) {
    // A requested workspace must be in the permitted list when there is one; with no restriction
    // any workspace ID is accepted.
    if (*permitted && std::find((*permitted)->begin(), (*permitted)->end(), ws) == (*permitted)->end()) {
      return newStatusError(403, "access denied to workspace");
    }
    s.workspaces = std::vector<std::string>{ws};
  } else {
    // With no workspace requested the scope is the permitted list itself, which stays null when
    // unrestricted.
    s.workspaces = *permitted;
  }
  // Without an auth context org stays empty, and both catalogue routes answer 404 for that.
  if (const AuthContext* a = getAuthContext(req)) s.org = a->ActiveOrgID;
  s.gateway = getGatewayID(req);
  return s;
}

namespace {

// CatalogIndex: the reports of each identity, and the identities each
// configuration label is reported under.
struct CatalogIndex {
  // Reports grouped by server identity ID, in report order.
  std::map<std::string, std::vector<GatewayServerReport>> reports;
  // Each configuration label maps to the identity IDs reported under it; the detail route resolves
  // names through this.
  std::map<std::string, std::set<std::string>> labels;
};

// Joins each report to an identity through its tool set. For example, ref ts1 of srvA and a report
// of ts1 under "github" give reports[srvA] = [that report] and labels["github"] = {srvA}.
CatalogIndex buildCatalogIndex(const std::vector<ServerToolSetRef>& refs,
                               const std::vector<GatewayServerReport>& reports) {
  std::map<std::string, std::string> identity_of;
  for (const auto& r : refs) identity_of[r.ID] = r.ServerIdentityID;
  CatalogIndex idx;
  for (const auto& rep : reports) {
    auto it = identity_of.find(rep.ServerToolSetID);
    // A report whose tool set is not among the refs has no identity and is left out of both maps.
    if (it == identity_of.end()) continue;
    idx.reports[it->second].push_back(rep);
    idx.labels[rep.ConfigLabel].insert(it->second);
  }
  return idx;
}

using GatewayNames = std::map<std::string, std::string>;

GatewayNames catalogGatewayNames(const std::vector<GatewayServerReport>& reports) {
  GatewayNames names;
  for (const auto& r : reports) {
    std::string name(base::TrimSpace(r.GatewayName));
    // Names are trimmed and blank ones skipped, so a later non-blank name for the same gateway
    // overwrites an earlier one but a blank one never does.
    if (!r.GatewayID.empty() && !name.empty()) names[r.GatewayID] = name;
  }
  return names;
}

// Yields one ref per ID in set order, with an empty name where the gateway has no known name.
std::vector<CatalogGateway> gatewayRefs(const std::set<std::string>& ids, const GatewayNames& names) {
  std::vector<CatalogGateway> out;
  for (const auto& id : ids) {  // a set: byte order
    auto it = names.find(id);
    out.push_back({id, it == names.end() ? "" : it->second});
  }
  return out;
}

std::vector<CatalogAlias> buildCatalogAliases(const std::vector<GatewayServerReport>& reports,
                                              const GatewayNames& names) {
  std::map<std::string, std::set<std::string>> by_label;
  for (const auto& r : reports) {
    // Reports without a gateway ID add nothing, so a label seen only in such reports gets no
    // alias.
    if (!r.GatewayID.empty()) by_label[r.ConfigLabel].insert(r.GatewayID);
  }
  std::vector<CatalogAlias> out;
  for (const auto& [label, gateways] : by_label) out.push_back({label, gatewayRefs(gateways, names)});
  return out;
}

// Matches "stdio" regardless of case and surrounding whitespace.
bool isStdio(const std::string& transport) { return base::ToLowerASCII(base::TrimSpace(transport)) == "stdio"; }

std::string catalogStdioSource(const std::string& transport, const std::string& value, const std::string& hash) {
  // Source is set only for a stdio identity whose value is non-empty and differs from the latest
  // tool set's content hash; otherwise it is empty and left out of the JSON.
  return isStdio(transport) && !value.empty() && value != hash ? value : "";
}

template <class Set>
bool newerFirst(const Set& a, const Set& b) {
  if (a.LastSeenAt != b.LastSeenAt) return a.LastSeenAt > b.LastSeenAt;
  if (int c = compareVersionsDesc(a.ServerVersion, b.ServerVersion); c != 0) return c > 0;
  return a.ID < b.ID;
}

std::string displayName(const ServerIdentity& id, const std::string& latest_server_name) {
  // Falls back from the canonical name to the latest tool set's server name, then to the identity
  // value.
  if (!id.CanonicalName.empty()) return id.CanonicalName;
  if (!latest_server_name.empty()) return latest_server_name;
  return id.IdentityValue;
}

std::vector<storage::ServerIdentityAliasMapping> catalogIdentityAliasMappings(const CatalogIndex& idx) {
  // The set removes duplicate triples and sorts them; reports with an empty gateway ID or label
  // add none.
  std::set<std::tuple<std::string, std::string, std::string>> seen;
  for (const auto& [identity, reports] : idx.reports) {
    for (const auto& r : reports) {
      if (!r.GatewayID.empty() && !r.ConfigLabel.empty()) seen.insert({identity, r.GatewayID, r.ConfigLabel});
    }
  }
  std::vector<storage::ServerIdentityAliasMapping> out;
  for (const auto& [id, gw, label] : seen) out.push_back({id, gw, label});
  return out;
}

// catalogUnambiguousMappings keeps the mappings of identity whose gateway
// and label no other identity is reported under.
std::vector<storage::ServerIdentityAliasMapping> catalogUnambiguousMappings(
    const std::vector<storage::ServerIdentityAliasMapping>& all, const std::string& identity) {
  // Counts the identities under each gateway and label pair. If (gw1, "github") belongs to srvA
  // and srvB but (gw2, "github") only to srvA, srvA keeps only the gw2 mapping and srvB keeps
  // neither.
  std::map<std::pair<std::string, std::string>, std::set<std::string>> owners;
  for (const auto& m : all) owners[{m.GatewayID, m.Upstream}].insert(m.ServerIdentityID);
  std::vector<storage::ServerIdentityAliasMapping> out;
  for (const auto& m : all) {
    // operator[] finds an existing entry here, since the first loop inserted every pair.
    if (m.ServerIdentityID == identity && owners[{m.GatewayID, m.Upstream}].size() == 1) out.push_back(m);
  }
  return out;
}

// inScope keeps what the catalogue store returned within the request's
// organisation, workspaces and gateway. The store is asked for exactly that;
// a store that answered wider must still not show another organisation's
// (or workspace's) connectors.
std::vector<GatewayServerReport> inScope(std::vector<GatewayServerReport> reports, const CatalogScope& s) {
  std::erase_if(reports, [&](const GatewayServerReport& r) {
    // The organisation must match exactly. The gateway is checked only when one was requested, and
    // the workspace only when the scope holds a list; a list that is present but empty drops every
    // report.
    bool out = r.OrganizationID != s.org || (!s.gateway.empty() && r.GatewayID != s.gateway) ||
               (s.workspaces && std::find(s.workspaces->begin(), s.workspaces->end(), r.WorkspaceID) ==
                                    s.workspaces->end());
    if (out) log::Warn("server catalog: report outside the request's scope dropped", {{"report_id", r.ID}});
    return out;
  });
  return reports;
}

std::vector<ServerIdentity> ofOrganization(std::vector<ServerIdentity> ids, const std::string& org) {
  std::erase_if(ids, [&](const ServerIdentity& i) {
    // Identities of any other organisation are dropped and logged.
    if (i.OrganizationID == org) return false;
    log::Warn("server catalog: identity of another organization dropped", {{"server_id", i.ID}});
    return true;
  });
  return ids;
}

base::Error storeFailure(const char* log_msg, const char* message, const base::Error& err,
                         std::vector<log::Attr> attrs = {}) {
  attrs.push_back({"error", err});
  log::Error(log_msg, std::move(attrs));
  return newStatusError(500, message);
}

// CatalogData is what both catalogue routes read first: the tool-set
// summaries and reports of the scope, indexed.
struct CatalogData {
  // Tool-set summaries of the whole organisation; workspace and gateway filtering reaches them
  // only through the reports.
  std::vector<ServerToolSetRef> refs;
  std::vector<GatewayServerReport> reports;
  CatalogIndex index;
  // Gateway names come from the scoped reports only.
  GatewayNames names;
};

base::Result<CatalogData> loadCatalog(const base::Context& ctx, ServerCatalogStore* cat, const CatalogScope& s) {
  CatalogData d;
  // Summaries are read first because the index built below joins the reports to them.
  auto refs = cat->GetServerToolSetRefs(ctx, {.OrganizationID = s.org});
  if (!refs) {
    return storeFailure("failed to query server tool set refs", "failed to query server tool sets", refs.error());
  }
  d.refs = std::move(*refs);
  auto reports = cat->GetGatewayServerReports(
      ctx, {.OrganizationID = s.org, .WorkspaceIDs = s.workspaces, .GatewayID = s.gateway});
  if (!reports) {
    return storeFailure("failed to query gateway server reports", "failed to query gateway server reports",
                        reports.error());
  }
  // The reports are filtered again after the store call; see inScope.
  d.reports = inScope(std::move(*reports), s);
  d.index = buildCatalogIndex(d.refs, d.reports);
  d.names = catalogGatewayNames(d.reports);
  return d;
}

struct CatalogFigures {
  // Per-identity traffic figures; latency is already in milliseconds.
  int64_t requests = 0, successes = 0, unique_tools = 0, users = 0;
  double latency_ms = 0;
  std::string last_active;
};

// Gives 0 when nothing ran, so successRate never sees zero requests.
double rateOf(const CatalogFigures& f) { return f.requests > 0 ? successRate(f.successes, f.requests) : 0.0; }

// Builds a list row from the tool sets that have a report in scope and no others; nullopt when
// none does.
std::optional<ServerCatalogEntry> buildThinCatalogEntry(const ServerIdentity& id,
                                                        const std::vector<ServerToolSetRef>& summaries,
                                                        const std::vector<GatewayServerReport>& reports,
                                                        const GatewayNames& names, const CatalogFigures& f) {
  std::set<std::string> reported_sets, gateways;
  for (const auto& r : reports) {
    reported_sets.insert(r.ServerToolSetID);
    if (!r.GatewayID.empty()) gateways.insert(r.GatewayID);
  }
  std::vector<ServerToolSetRef> sets;
  for (const auto& s : summaries) {
    if (reported_sets.count(s.ID)) sets.push_back(s);
  }
  // An identity whose reports point only at tool sets missing from its summaries gets no row.
  if (sets.empty()) return std::nullopt;
  // After sorting, front() is the newest set; it supplies the display name fallback, the source
  // check and the reported tool count.
  std::sort(sets.begin(), sets.end(), newerFirst<ServerToolSetRef>);
  const ServerToolSetRef& latest = sets.front();
  ServerCatalogEntry e;
  e.ID = id.ID;
  e.DisplayName = displayName(id, latest.ServerName);
  e.IdentityValue = id.IdentityValue;
  e.Transport = id.Transport;
  e.Source = catalogStdioSource(id.Transport, id.IdentityValue, latest.ContentHash);
  e.Aliases = buildCatalogAliases(reports, names);
  e.RequestCount = f.requests;
  e.SuccessRate = rateOf(f);
  e.AvgLatencyMs = f.latency_ms;
  e.UniqueTools = f.unique_tools;
  // The list row uses the summary's ToolCount, whereas the detail counts distinct non-empty tool
  // names.
  e.ReportedUniqueTools = latest.ToolCount;
  // Counts distinct non-empty gateway IDs across all of the identity's scoped reports.
  e.GatewayCount = static_cast<int64_t>(gateways.size());
  e.UserCount = f.users;
  e.LastActiveAt = f.last_active;
  return e;
}

// buildServerCatalogMatch is the detail of one identity; nullopt when none
// of its tool sets is reported in scope. Errors are traffic-store failures.
base::Result<std::optional<ServerCatalogMatch>> buildServerCatalogMatch(
    const base::Context& ctx, storage::Storage* store, const ServerIdentity& id, std::vector<ServerToolSet> sets,
    const CatalogData& d, const CatalogScope& scope) {
  // The static empty vector keeps the reference below valid for an identity without reports.
  static const std::vector<GatewayServerReport> kNone;
  auto rep_it = d.index.reports.find(id.ID);
  const auto& reports = rep_it == d.index.reports.end() ? kNone : rep_it->second;
  std::map<std::string, std::set<std::string>> gateways_of;
  for (const auto& r : reports) {
    // Each reported tool set gets an entry even when the report has no gateway ID, so that set
    // survives the erase below with zero gateways.
    auto& g = gateways_of[r.ServerToolSetID];
    if (!r.GatewayID.empty()) g.insert(r.GatewayID);
  }
  std::erase_if(sets, [&](const ServerToolSet& s) { return !gateways_of.count(s.ID); });
  if (sets.empty()) return std::optional<ServerCatalogMatch>();
  // Newest first; Versions follow this order and front() is the latest set.
  std::sort(sets.begin(), sets.end(), newerFirst<ServerToolSet>);
  const ServerToolSet& latest = sets.front();

  ServerCatalogMatch m;
  std::set<std::string> all_gateways;
  std::map<std::string, std::set<std::string>> by_version;
  // These pointers point into sets, which is not changed again in this function.
  std::map<std::string, const ServerToolSet*> set_by_id;
  for (const auto& s : sets) {
    const auto& g = gateways_of[s.ID];
    all_gateways.insert(g.begin(), g.end());
    // Gateways are merged across tool sets that share a version string. If two "1.2" sets are
    // reported by {gw1} and {gw1, gw2}, ByVersion["1.2"] is 2.
    by_version[s.ServerVersion].insert(g.begin(), g.end());
    set_by_id[s.ID] = &s;
    CatalogVersion v;
    v.Version = s.ServerVersion;
    v.ServerName = s.ServerName;
    v.ContentHash = s.ContentHash;
    v.Tools = s.Tools;
    v.ReportingGateways = static_cast<int64_t>(g.size());
    v.Gateways = gatewayRefs(g, d.names);
    v.FirstSeenAt = s.FirstSeenAt;
    v.LastSeenAt = s.LastSeenAt;
    m.Server.Versions.push_back(std::move(v));
  }
  m.Coverage.ReportingGateways = static_cast<int64_t>(all_gateways.size());
  for (const auto& [version, gws] : by_version) {
    m.Coverage.ByVersion[version] = static_cast<int64_t>(gws.size());
    m.Coverage.ByVersionGateways[version] = gatewayRefs(gws, d.names);
  }

  storage::TraceQueryOpts to;
  to.ServerIdentityID = id.ID;
  // Only the label mappings that belong to this identity alone are used to match legacy traffic.
  to.LegacyMappings = catalogUnambiguousMappings(catalogIdentityAliasMappings(d.index), id.ID);
  to.WorkspaceIDs = scope.workspaces;
  to.GatewayID = scope.gateway;
  auto tools = store->QueryServerToolStats(ctx, to);
  if (!tools) return tools.error();
  for (const auto& t : *tools) {
    m.ObservedByTool.push_back({t.ToolName, t.CallCount, t.SuccessCount, t.ErrorCount, nsToMs(t.AvgDurationNs)});
  }
  // Most-called tools first; equal counts are ordered by name.
  std::sort(m.ObservedByTool.begin(), m.ObservedByTool.end(), [](const ToolBreakdown& a, const ToolBreakdown& b) {
    if (a.CallCount != b.CallCount) return a.CallCount > b.CallCount;
    return a.ToolName < b.ToolName;
  });

  // joinServerCatalogOperational: the rows' figures weighted by their
  // request counts.
  auto servers = store->QueryServerStats(ctx, to);
  // Averages the rows' durations weighted by request count. For rows of 10 requests at 2,000,000
  // ns and 30 at 6,000,000 ns, weighted_ns is 200,000,000, which over 40 requests is 5,000,000 ns,
  // or 5 ms.
  if (!servers) return servers.error();
  CatalogFigures f;
  double weighted_ns = 0;
  for (const auto& s : *servers) {
    f.requests += s.RequestCount;
    f.successes += s.SuccessCount;
    weighted_ns += static_cast<double>(s.RequestCount) * s.AvgDurationNs;
    f.last_active = laterRFC3339(f.last_active, s.LastActiveAt);
  }
  // With no requests the latency stays 0, avoiding a division by zero.
  if (f.requests > 0) f.latency_ms = weighted_ns / static_cast<double>(f.requests) / 1000000.0;
  storage::AuditQueryOpts ao;
  // The user query uses exactly the filters of the trace queries.
  ao.ServerIdentityID = to.ServerIdentityID;
  ao.LegacyMappings = to.LegacyMappings;
  ao.WorkspaceIDs = to.WorkspaceIDs;
  ao.GatewayID = to.GatewayID;
  auto users = store->QueryServerUserStats(ctx, ao);
  if (!users) return users.error();
  m.Users = std::move(*users);

  m.Aliases = buildCatalogAliases(reports, d.names);
  for (const auto& r : reports) {
    auto s = set_by_id.find(r.ServerToolSetID);
    // Reports whose tool set is not among the identity's loaded sets are skipped.
    if (s == set_by_id.end()) continue;
    auto gname = d.names.find(r.GatewayID);
    m.Reports.push_back({{r.GatewayID, gname == d.names.end() ? "" : gname->second},
                         r.ConfigLabel,
                         s->second->ServerVersion,
                         s->second->ContentHash,
                         r.ReportedAt});
  }
  std::sort(m.Reports.begin(), m.Reports.end(), [](const CatalogReport& a, const CatalogReport& b) {
    // Reports are ordered by label, then gateway ID, then version.
    return std::tie(a.ConfigLabel, a.Gateway.ID, a.Version) < std::tie(b.ConfigLabel, b.Gateway.ID, b.Version);
  });

  m.Server.ID = id.ID;
  m.Server.DisplayName = displayName(id, latest.ServerName);
  m.Server.IdentityValue = id.IdentityValue;
  m.Server.Transport = id.Transport;
  m.Server.Source = catalogStdioSource(id.Transport, id.IdentityValue, latest.ContentHash);
  m.Tools = latest.Tools;
  m.RequestCount = f.requests;
  m.SuccessRate = rateOf(f);
  m.AvgLatencyMs = f.latency_ms;
  m.UserCount = static_cast<int64_t>(m.Users.size());
  m.LastActiveAt = f.last_active;
  // UniqueTools counts the tools seen in traffic; ReportedUniqueTools below counts distinct
  // non-empty names in the latest tool set.
  m.UniqueTools = static_cast<int64_t>(m.ObservedByTool.size());
  std::set<std::string> tool_names;
  for (const auto& t : latest.Tools) {
    if (!t.Name.empty()) tool_names.insert(t.Name);
  }
  m.ReportedUniqueTools = static_cast<int64_t>(tool_names.size());
  m.GatewayCount = m.Coverage.ReportingGateways;
  return std::optional<ServerCatalogMatch>(std::move(m));
}

}  // namespace

// Returns a positive number when a is the newer version, a negative one when b is, and 0 when they
// are equal. "v1.10" against "1.9": the v is stripped, the first parts are equal, and 10 > 9 gives
// 1.
int compareVersionsDesc(std::string a, std::string b) {
  for (std::string* s : {&a, &b}) {
    // A leading v or V is dropped only when a digit follows, so "vx" stays as it is.
    if (s->size() >= 2 && (((*s)[0] == 'v') || (*s)[0] == 'V') && (*s)[1] >= '0' && (*s)[1] <= '9') s->erase(0, 1);
  }
  auto pa = base::Split(a, "."), pb = base::Split(b, ".");
  auto number = [](const std::string& s) -> std::optional<long long> {
    // A part counts as a number only if it is all digits and at most 18 long, which fits in long
    // long.
    if (s.empty() || s.size() > 18 || s.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    return std::stoll(s);
  };
  for (size_t i = 0; i < std::min(pa.size(), pb.size()); ++i) {
    auto na = number(pa[i]), nb = number(pb[i]);
    // When either part is not a number, differing parts are compared as bytes: "10" against "rc"
    // gives -1.
    if ((!na || !nb) && pa[i] != pb[i]) return pa[i] > pb[i] ? 1 : -1;
    if (na && nb && *na != *nb) return *na > *nb ? 1 : -1;
  }
  // With every shared part equal, the version with more parts wins: "1.2.0" is newer than "1.2".
  if (pa.size() != pb.size()) return pa.size() > pb.size() ? 1 : -1;
  return 0;
}

std::string catalogRemoteEndpoint(const std::string& transport, const std::string& identity_value) {
  if (isStdio(transport)) return "";
  auto u = http::ParseURL(identity_value);
  if (!u) return "";
  const std::string scheme = base::ToLowerASCII(u->scheme);
  if ((scheme != "http" && scheme != "https") || u->host.empty() || u->path.find('@') != std::string::npos) {
    return "";
  }
  return scheme + "://" + base::ToLowerASCII(u->host) + u->path;
}

// Joins the trimmed, non-blank labels with ", " in alias order, which buildCatalogAliases sorts by
// label.
std::string catalogAliasLabels(const ServerCatalogEntry& e) {
  std::string out;
  for (const auto& a : e.Aliases) {
    std::string_view label = base::TrimSpace(a.ConfigLabel);
    if (label.empty()) continue;
    if (!out.empty()) out += ", ";
    out += label;
  }
  return out;
}

// An empty side always loses. When both sides parse, the times are compared; otherwise the text is
// compared as bytes. On a tie the current value is kept.
std::string laterRFC3339(const std::string& current, const std::string& candidate) {
  if (current.empty()) return candidate;
  if (candidate.empty()) return current;
  auto c = base::ParseRFC3339(current), n = base::ParseRFC3339(candidate);
  if (c && n) return *n > *c ? candidate : current;
  return candidate > current ? candidate : current;
}

// ---- Routes ----

base::Status Server::handleListServerCatalog(http::ServerRequest& req, http::ResponseWriter& w) {
  // Answers 503 without storage, passes on scope errors, and answers 404 when the request has no
  // organisation.
  if (!store_) {
    writeError(req, w, 503, "storage not configured");
    return base::Ok();
  }
  auto scope = serverCatalogScopeFromRequest(req);
  if (!scope) {
    writeStatusError(req, w, scope.error());
    return base::Ok();
  }
  if (scope->org.empty()) {
    writeError(req, w, 404, "server catalog not found");
    return base::Ok();
  }
  auto rows = buildServerCatalogEntries(req.ctx, *scope);
  if (!rows) {
    writeStatusError(req, w, rows.error());
    return base::Ok();
  }
  json::Object o;
  o.Set("servers", rowsJSON(*rows));
  o.Set("count", static_cast<int64_t>(rows->size()));
  writeJSON(req, w, 200, o);
  return base::Ok();
}

base::Result<std::vector<ServerCatalogEntry>> Server::buildServerCatalogEntries(const base::Context& ctx,
                                                                                const CatalogScope& scope) {
  // Without a catalogue store the list is a 404, not an error.
  ServerCatalogStore* cat = cfg_.ServerCatalogStore;
  if (!cat) return newStatusError(404, "server catalog not configured");
  auto d = loadCatalog(ctx, cat, scope);
  if (!d) return d.error();
  auto identities = cat->GetServerIdentities(ctx, {.OrganizationID = scope.org});
  if (!identities) {
    return storeFailure("failed to query server identities", "failed to query server identities",
                        identities.error());
  }
  // buildThinCatalogListStats: the store counts what ran under a label of
  // one identity alone, whatever the gateway.
  auto mappings = catalogIdentityAliasMappings(d->index);
  // Trace and audit queries share the workspace and gateway filters, and both take all label
  // mappings.
  storage::TraceQueryOpts to;
  to.WorkspaceIDs = scope.workspaces;
  to.GatewayID = scope.gateway;
  storage::AuditQueryOpts ao;
  ao.WorkspaceIDs = scope.workspaces;
  ao.GatewayID = scope.gateway;
  auto stats = store_->QueryServerIdentityCatalogStats(ctx, to, mappings);
  if (!stats) return storeFailure("failed to query server catalog stats", "failed to query server catalog stats", stats.error());
  auto users = store_->QueryServerIdentityCatalogUserCounts(ctx, ao, mappings);
  if (!users) return storeFailure("failed to query server catalog stats", "failed to query server catalog stats", users.error());
  // figures[id.ID] below adds zeroed figures for an identity without traffic, so such an identity
  // still gets a row.
  std::map<std::string, CatalogFigures> figures;
  for (const auto& s : *stats) {
    CatalogFigures& f = figures[s.ServerIdentityID];
    f.requests = s.RequestCount;
    f.successes = s.SuccessCount;
    f.latency_ms = nsToMs(s.AvgDurationNs);
    f.unique_tools = s.UniqueTools;
    f.last_active = s.LastActiveAt;
  }
  for (const auto& u : *users) figures[u.ServerIdentityID].users = u.UserCount;
  std::map<std::string, std::vector<ServerToolSetRef>> sets_of;
  // Summaries grouped by identity; sets_of[id.ID] gives an empty list for an identity that has
  // none.
  for (const auto& r : d->refs) sets_of[r.ServerIdentityID].push_back(r);

  std::vector<ServerCatalogEntry> out;
  for (const auto& id : ofOrganization(std::move(*identities), scope.org)) {
    auto rep = d->index.reports.find(id.ID);
    // Identities without any report in scope are left out of the list.
    if (rep == d->index.reports.end()) continue;
    if (auto e = buildThinCatalogEntry(id, sets_of[id.ID], rep->second, d->names, figures[id.ID])) {
      out.push_back(std::move(*e));
    }
  }
  return out;
}

base::Status Server::handleGetServerCatalog(http::ServerRequest& req, http::ResponseWriter& w) {
  if (!store_) {
    writeError(req, w, 503, "storage not configured");
    return base::Ok();
  }
  ServerCatalogStore* cat = cfg_.ServerCatalogStore;
  if (!cat) {
    writeError(req, w, 404, "server catalog not configured");
    return base::Ok();
  }
  auto name_opt = http::PathUnescape(req.Param("name"));
  // The name must decode and must not be empty; anything else gets 400.
  if (!name_opt || name_opt->empty()) {
    writeError(req, w, 400, "invalid server name");
    return base::Ok();
  }
  const std::string name = std::move(*name_opt);
  auto scope = serverCatalogScopeFromRequest(req);
  if (!scope) {
    writeStatusError(req, w, scope.error());
    return base::Ok();
  }
  // Each failure is written to the response while the handler still returns Ok.
  auto fail = [&](const base::Error& err) {
    writeStatusError(req, w, err);
    return base::Ok();
  };
  if (scope->org.empty()) return fail(newStatusError(404, "server not found"));

  std::vector<ServerIdentity> candidates;
  // A name that validates as a "srv" ID is looked up only by ID and never also as a label or
  // canonical name.
  bool by_id = static_cast<bool>(ids::Validate(name, "srv"));
  if (by_id) {
    auto found = cat->GetServerIdentityByID(req.ctx, name, scope->org);
    if (!found) {
      return fail(storeFailure("failed to query server identity", "failed to query server identities", found.error(),
                               {{"server", name}}));
    }
    // An identity of another organisation is as absent as a missing one.
    if (!*found || (*found)->OrganizationID != scope->org) return fail(newStatusError(404, "server not found"));
    // The ID is checked before the catalogue is read, so an unknown ID answers 404 without loading
    // it.
    candidates.push_back(std::move(**found));
  }
  auto d = loadCatalog(req.ctx, cat, *scope);
  if (!d) return fail(d.error());
  if (!by_id) {
    // resolveServerCatalogCandidates: the identities reported under the
    // name as a label, or canonically named so.
    auto all = cat->GetServerIdentities(req.ctx, {.OrganizationID = scope->org});
    if (!all) {
      return fail(storeFailure("failed to resolve server catalog candidates", "failed to query server identities",
                               all.error(), {{"server", name}}));
    }
    // A candidate is reported under the name as a label or has it as its exact, case-sensitive
    // canonical name.
    auto label = d->index.labels.find(name);
    for (auto& i : ofOrganization(std::move(*all), scope->org)) {
      if ((label != d->index.labels.end() && label->second.count(i.ID)) || i.CanonicalName == name) {
        candidates.push_back(std::move(i));
      }
    }
  }
  if (candidates.empty()) return fail(newStatusError(404, "server not found"));

  std::vector<ServerCatalogMatch> matches;
  for (const auto& id : candidates) {
    // A candidate without reports in scope is skipped before its tool sets are fetched.
    if (!d->index.reports.count(id.ID)) continue;
    auto sets = cat->GetServerToolSets(req.ctx, {.OrganizationID = scope->org, .ServerIdentityID = id.ID});
    if (!sets) {
      return fail(storeFailure("failed to query server tool sets", "failed to query server tool sets", sets.error(),
                               {{"server_id", id.ID}}));
    }
    std::erase_if(*sets, [&](const ServerToolSet& s) {
      // Only tool sets of this identity are kept; a tool set with an empty organisation is kept
      // too.
      return s.ServerIdentityID != id.ID || (!s.OrganizationID.empty() && s.OrganizationID != scope->org);
    });
    // Errors here come from the traffic store; a nullopt result means no tool set was reported in
    // scope.
    auto m = buildServerCatalogMatch(req.ctx, store_, id, std::move(*sets), *d, *scope);
    if (!m) {
      return fail(storeFailure("failed to query observed server tool stats", "failed to query server tool stats",
                               m.error(), {{"server_id", id.ID}}));
    }
    if (*m) matches.push_back(std::move(**m));
  }
  // The name resolved to identities, but none of them had a reported tool set in scope.
  if (matches.empty()) return fail(newStatusError(404, "server not found"));
  // Sorting by server ID makes the answer independent of the order the candidates were found in.
  std::sort(matches.begin(), matches.end(),
            [](const ServerCatalogMatch& a, const ServerCatalogMatch& b) { return a.Server.ID < b.Server.ID; });
  json::Object o;
  o.Set("matches", rowsJSON(matches));
  o.Set("count", static_cast<int64_t>(matches.size()));
  writeJSON(req, w, 200, o);
  return base::Ok();
}

}  // namespace orvik::dashboard
