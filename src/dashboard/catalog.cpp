#include "src/dashboard/catalog.h"

#include <algorithm>
#include <map>
#include <set>

#include "lib/base/strings.h"
#include "lib/log/log.h"
#include "src/dashboard/internal.h"

namespace orvik::dashboard {
namespace {

struct CatalogScope {
  std::string org;
  PermittedWorkspaces workspaces;
  std::string gateway;
};

base::Result<CatalogScope> serverCatalogScopeFromRequest(const http::ServerRequest& req) {
  auto permitted = permittedFor(req, "workspace:view_traces");
  if (!permitted) return permitted.error();
  CatalogScope s;
  if (std::string ws = getWorkspaceID(req); !ws.empty()) {
    if (*permitted && std::find((*permitted)->begin(), (*permitted)->end(), ws) == (*permitted)->end()) {
      return newStatusError(403, "access denied to workspace");
    }
    s.workspaces = std::vector<std::string>{ws};
  } else {
    s.workspaces = *permitted;
  }
  if (const AuthContext* a = getAuthContext(req)) s.org = a->ActiveOrgID;
  s.gateway = getGatewayID(req);
  return s;
}

// CatalogIndex: the reports of each identity, and the identities each
// configuration label is reported under.
struct CatalogIndex {
  std::map<std::string, std::vector<GatewayServerReport>> reports;
  std::map<std::string, std::set<std::string>> labels;
};

CatalogIndex buildCatalogIndex(const std::vector<ServerToolSetRef>& refs,
                               const std::vector<GatewayServerReport>& reports) {
  std::map<std::string, std::string> identity_of;
  for (const auto& r : refs) identity_of[r.ID] = r.ServerIdentityID;
  CatalogIndex idx;
  for (const auto& rep : reports) {
    auto it = identity_of.find(rep.ServerToolSetID);
    if (it == identity_of.end()) continue;
    idx.reports[it->second].push_back(rep);
    idx.labels[rep.ConfigLabel].insert(it->second);
  }
  return idx;
}

std::map<std::string, std::string> catalogGatewayNames(const std::vector<GatewayServerReport>& reports) {
  std::map<std::string, std::string> names;
  for (const auto& r : reports) {
    std::string name(base::TrimSpace(r.GatewayName));
    if (!r.GatewayID.empty() && !name.empty()) names[r.GatewayID] = name;
  }
  return names;
}

json::Value gatewayRefs(const std::set<std::string>& ids, const std::map<std::string, std::string>& names) {
  json::Array out;
  for (const auto& id : ids) {  // a set: byte order
    json::Object g;
    g.Set("id", id);
    if (auto it = names.find(id); it != names.end() && !it->second.empty()) g.Set("name", it->second);
    out.push_back(std::move(g));
  }
  return out;
}

json::Value buildCatalogAliases(const std::vector<GatewayServerReport>& reports,
                                const std::map<std::string, std::string>& names) {
  std::map<std::string, std::set<std::string>> by_label;
  for (const auto& r : reports) {
    if (!r.GatewayID.empty()) by_label[r.ConfigLabel].insert(r.GatewayID);
  }
  json::Array out;
  for (const auto& [label, gateways] : by_label) {
    json::Object a;
    a.Set("config_label", label);
    a.Set("gateways", gatewayRefs(gateways, names));
    out.push_back(std::move(a));
  }
  return out;
}

bool isStdio(const std::string& transport) { return base::ToLowerASCII(base::TrimSpace(transport)) == "stdio"; }

std::string catalogStdioSource(const std::string& transport, const std::string& value, const std::string& hash) {
  return isStdio(transport) && !value.empty() && value != hash ? value : "";
}

bool newerFirst(const ServerToolSetRef& a, const ServerToolSetRef& b) {
  if (a.LastSeenAt != b.LastSeenAt) return a.LastSeenAt > b.LastSeenAt;
  if (int c = compareVersionsDesc(a.ServerVersion, b.ServerVersion); c != 0) return c > 0;
  return a.ID < b.ID;
}

std::vector<storage::ServerIdentityAliasMapping> catalogIdentityAliasMappings(const CatalogIndex& idx) {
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

struct ThinStats {
  int64_t requests = 0, successes = 0, unique_tools = 0, users = 0;
  double latency_ms = 0;
  std::string last_active;
};

}  // namespace

int compareVersionsDesc(std::string a, std::string b) {
  for (std::string* s : {&a, &b}) {
    if (s->size() >= 2 && (((*s)[0] == 'v') || (*s)[0] == 'V') && (*s)[1] >= '0' && (*s)[1] <= '9') s->erase(0, 1);
  }
  auto pa = base::Split(a, "."), pb = base::Split(b, ".");
  auto number = [](const std::string& s) -> std::optional<long long> {
    if (s.empty() || s.size() > 18 || s.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    return std::stoll(s);
  };
  for (size_t i = 0; i < std::min(pa.size(), pb.size()); ++i) {
    auto na = number(pa[i]), nb = number(pb[i]);
    if ((!na || !nb) && pa[i] != pb[i]) return pa[i] > pb[i] ? 1 : -1;
    if (na && nb && *na != *nb) return *na > *nb ? 1 : -1;
  }
  if (pa.size() != pb.size()) return pa.size() > pb.size() ? 1 : -1;
  return 0;
}

base::Status Server::handleListServerCatalog(http::ServerRequest& req, http::ResponseWriter& w) {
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
  auto rows = buildServerCatalogEntries(req.ctx, scope->org, scope->workspaces, scope->gateway);
  if (!rows) {
    writeStatusError(req, w, rows.error());
    return base::Ok();
  }
  json::Object o;
  o.Set("count", static_cast<int64_t>(rows->size()));
  o.Set("servers", json::Value(std::move(*rows)));
  writeJSON(req, w, 200, o);
  return base::Ok();
}

base::Result<json::Array> Server::buildServerCatalogEntries(const base::Context& ctx, const std::string& org,
                                                            const PermittedWorkspaces& workspaces,
                                                            const std::string& gateway) {
  ServerCatalogStore* cat = cfg_.ServerCatalogStore;
  auto fail = [](const char* log_msg, const char* message, const base::Error& err) {
    log::Error(log_msg, {{"error", err}});
    return newStatusError(500, message);
  };
  auto refs = cat->GetServerToolSetRefs(ctx, org);
  if (!refs) return fail("failed to query server tool set refs", "failed to query server tool sets", refs.error());
  GatewayServerReportQueryOpts ro;
  ro.OrganizationID = org;
  ro.WorkspaceIDs = workspaces;
  ro.GatewayID = gateway;
  auto reports = cat->GetGatewayServerReports(ctx, ro);
  if (!reports) {
    return fail("failed to query gateway server reports", "failed to query gateway server reports", reports.error());
  }
  CatalogIndex idx = buildCatalogIndex(*refs, *reports);
  auto names = catalogGatewayNames(*reports);
  auto identities = cat->GetServerIdentities(ctx, org);
  if (!identities) {
    return fail("failed to query server identities", "failed to query server identities", identities.error());
  }
  // The traffic of each identity: the store counts what ran under one of
  // its labels alone.
  auto mappings = catalogIdentityAliasMappings(idx);
  storage::TraceQueryOpts to;
  to.WorkspaceIDs = workspaces;
  to.GatewayID = gateway;
  storage::AuditQueryOpts ao;
  ao.WorkspaceIDs = workspaces;
  ao.GatewayID = gateway;
  auto stats = store_->QueryServerIdentityCatalogStats(ctx, to, mappings);
  if (!stats) return fail("failed to query server catalog stats", "failed to query server catalog stats", stats.error());
  auto users = store_->QueryServerIdentityCatalogUserCounts(ctx, ao, mappings);
  if (!users) return fail("failed to query server catalog stats", "failed to query server catalog stats", users.error());
  std::map<std::string, ThinStats> ops;
  for (const auto& s : *stats) {
    ThinStats& t = ops[s.ServerIdentityID];
    t.requests = s.RequestCount;
    t.successes = s.SuccessCount;
    t.latency_ms = nsToMs(s.AvgDurationNs);
    t.unique_tools = s.UniqueTools;
    t.last_active = s.LastActiveAt;
  }
  for (const auto& u : *users) ops[u.ServerIdentityID].users = u.UserCount;
  std::map<std::string, std::vector<ServerToolSetRef>> sets_of;
  for (const auto& r : *refs) sets_of[r.ServerIdentityID].push_back(r);

  json::Array out;
  for (const auto& id : *identities) {
    auto rep = idx.reports.find(id.ID);
    if (rep == idx.reports.end()) continue;
    std::set<std::string> reported_sets, gateways;
    for (const auto& r : rep->second) {
      reported_sets.insert(r.ServerToolSetID);
      if (!r.GatewayID.empty()) gateways.insert(r.GatewayID);
    }
    std::vector<ServerToolSetRef> sets;
    for (const auto& s : sets_of[id.ID]) {
      if (reported_sets.count(s.ID)) sets.push_back(s);
    }
    if (sets.empty()) continue;
    std::sort(sets.begin(), sets.end(), newerFirst);
    const ServerToolSetRef& latest = sets.front();
    const ThinStats& t = ops[id.ID];
    json::Object e;
    e.Set("id", id.ID);
    e.Set("display_name", !id.CanonicalName.empty()   ? id.CanonicalName
                          : !latest.ServerName.empty() ? latest.ServerName
                                                       : id.IdentityValue);
    e.Set("identity_value", id.IdentityValue);
    e.Set("transport", id.Transport);
    if (auto src = catalogStdioSource(id.Transport, id.IdentityValue, latest.ContentHash); !src.empty()) {
      e.Set("source", src);
    }
    e.Set("aliases", buildCatalogAliases(rep->second, names));
    e.Set("status", "managed");
    e.Set("request_count", t.requests);
    e.Set("success_rate", t.requests > 0 ? successRate(t.successes, t.requests) : 0.0);
    e.Set("avg_latency_ms", t.latency_ms);
    e.Set("unique_tools", t.unique_tools);
    e.Set("reported_unique_tools", latest.ToolCount);
    e.Set("gateway_count", static_cast<int64_t>(gateways.size()));
    e.Set("user_count", t.users);
    if (!t.last_active.empty()) e.Set("last_active_at", t.last_active);
    out.push_back(std::move(e));
  }
  return out;
}

}  // namespace orvik::dashboard
