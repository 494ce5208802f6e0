// Heartbeat, tool-catalogue report and the Hub guardrail configuration.
#include "lib/base/strings.h"
#include "lib/json/json.h"
#include "lib/log/log.h"
#include "src/sync/client.h"
#include "src/sync/wire.h"

namespace orvik::sync {
namespace {

// parseDefinitionDate cuts a trailing "v<digits>" revision and parses the
// rest as YYYY-MM-DD; the result orders days.
std::optional<int64_t> parseDefinitionDate(const std::string& text) {
  // Steps back over trailing digits: for "2025-06-01v2" end stops after the 'v', which is dropped
  // with its digits; for "2025-06-01" it stops after the second '-' and nothing is dropped.
  size_t end = text.size();
  while (end > 0 && text[end - 1] >= '0' && text[end - 1] <= '9') --end;
  std::string d = text;
  if (end > 0 && text[end - 1] == 'v') d = text.substr(0, end - 1);
  // Only the exact ten-character YYYY-MM-DD shape, with digits in all eight other positions,
  // passes.
  if (d.size() != 10 || d[4] != '-' || d[7] != '-') return std::nullopt;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9})
    if (d[i] < '0' || d[i] > '9') return std::nullopt;
  int y = std::stoi(d.substr(0, 4)), m = std::stoi(d.substr(5, 2)), day = std::stoi(d.substr(8, 2));
  if (m < 1 || m > 12 || day < 1) return std::nullopt;
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // Gregorian rule: 2024 and 2000 are leap years and 1900 is not, so February 29 is accepted only
  // in leap years.
  bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
  int max = kDays[m - 1] + (m == 2 && leap ? 1 : 0);
  if (day > max) return std::nullopt;
  // Packing as y*10000 + m*100 + day keeps day order as integer order, e.g. 2025-06-01 becomes
  // 20250601.
  return static_cast<int64_t>(y) * 10000 + m * 100 + day;
}

json::Value versionsJSON(const ScopeVersions& v) {
  json::Object o;
  o.Set("org", static_cast<long long>(v.Org));
  o.Set("workspace", static_cast<long long>(v.Workspace));
  o.Set("gateway", static_cast<long long>(v.Gateway));
  return o;
}

}  // namespace

bool definitionDateNewer(const std::string& hub, const std::string& local) {
  if (hub.empty()) return false;
  auto h = parseDefinitionDate(hub), l = parseDefinitionDate(local);
  if (h && l) return *h > *l;
  // If either side is not a valid date, plain string comparison decides, so "b" is newer than "a".
  return hub > local;
}

std::string normalizePosture(const std::string& p) {
  // Only an empty value or the exact lowercase "default_allow" means allow; every other value,
  // including other casings, becomes default_deny.
  return p.empty() || p == "default_allow" ? "default_allow" : "default_deny";
}

// Records when the configuration was last known current and re-arms the one-time staleness warning
// in Heartbeat.
void Client::markConfigCurrent() {
  std::lock_guard lock(staleMu_);
  lastConfigUpdate_ = now();
  staleWarned_ = false;
}

void Client::SetOnConfigUpdated(OnConfigUpdatedFunc f) {
  // The wrapper marks the configuration current before running the caller's callback, and still
  // marks it when that callback is empty.
  onConfigUpdated_ = [this, f = std::move(f)](const base::Context& ctx) {
    markConfigCurrent();
    if (f) f(ctx);
  };
}

void Client::EnableGuardrailSync() {
  // Every stale heartbeat triggers a full fetch and apply; the versions and definition date it is
  // passed are ignored.
  onConfigStale_ = [this](const base::Context& ctx, const ScopeVersions&, const std::string&) {
    FetchAndApplyGuardrailConfig(ctx);
  };
}

base::Result<HeartbeatResponse> Client::Heartbeat(const base::Context& ctx) {
  if (!IsConfigured()) return base::New("sync client not configured");
  json::Object req;
  req.Set("gateway_id", GetGatewayID());
  if (!version_.empty()) req.Set("version", version_);
  std::optional<storage::GuardrailConfigVersions> local;
  // A failed local read is logged and leaves local unset, which omits config_versions and skips
  // the staleness check below.
  if (configVersionStore_) {
    auto v = configVersionStore_->GetGuardrailConfigVersions(ctx);
    if (!v) log::Warn("failed to read local guardrail config versions", {{"error", v.error()}});
    else local = *v;
  }
  if (local) {
    req.Set("config_versions", versionsJSON({local->OrgVersion, local->WorkspaceVersion, local->GatewayVersion}));
    if (!local->LatestDefinitionDate.empty()) req.Set("latest_definition_date", local->LatestDefinitionDate);
  }
  req.Set("host_info", wire::ToJSON(CollectHostInfo()));
  if (auto env = buildEnvironmentInfo()) {
    json::Object e;
    e.Set("type", env->Type);
    if (!env->Repository.empty()) e.Set("repository", env->Repository);
    if (!env->Ref.empty()) e.Set("ref", env->Ref);
    req.Set("environment_info", std::move(e));
  }
  if (!deviceUserEmail_.empty()) req.Set("device_user_email", deviceUserEmail_);
  if (!deviceUserExtID_.empty()) req.Set("device_user_external_id", deviceUserExtID_);
  req.Set("governance_condition_format_version", 2);
  if (configHealthProvider_)
    if (auto h = configHealthProvider_->GetConfigHealth()) req.Set("config_health", *h);
  if (upstreamServersProvider_) {
    json::Array ups;
    for (const auto& u : upstreamServersProvider_->UpstreamSummary()) ups.push_back(ToJSON(u));
    req.Set("upstream_servers", std::move(ups));
  } else {
    // Sent as an explicit null when no provider is set, rather than left out.
    req.Set("upstream_servers", nullptr);
  }
  auto data = doRequest(ctx, "POST", "/api/v1/gateways/" + GetGatewayID() + "/heartbeat", json::Value(std::move(req)), false);
  if (!data) return base::Wrap(data.error(), "heartbeat request failed");
  auto v = json::Parse(*data);
  if (!v || !v->IsObject()) return base::Wrap(parseError(v), "failed to parse heartbeat response");
  HeartbeatResponse resp{.Status = v->GetString("status"), .CurrentVersions = std::nullopt,
                         .CurrentDefinitionDate = v->GetString("current_definition_date")};
  // Missing scope keys default to zero; a missing or non-object current_versions leaves the field
  // empty and skips the staleness check.
  if (const auto* cv = v->Find("current_versions"); cv && cv->IsObject())
    resp.CurrentVersions = ScopeVersions{cv->GetInt("org").value_or(0), cv->GetInt("workspace").value_or(0),
                                         cv->GetInt("gateway").value_or(0)};
  // The check needs a stale handler, versions in the reply and a local read; any one differing
  // version, or a newer hub definition date, counts as stale.
  if (onConfigStale_ && resp.CurrentVersions && local) {
    const auto& h = *resp.CurrentVersions;
    bool stale = h.Org != local->OrgVersion || h.Workspace != local->WorkspaceVersion ||
                 h.Gateway != local->GatewayVersion ||
                 definitionDateNewer(resp.CurrentDefinitionDate, local->LatestDefinitionDate);
    // Runs synchronously, so any fetch and apply finish before Heartbeat returns.
    if (stale) onConfigStale_(ctx, h, resp.CurrentDefinitionDate);
  }
  {
    std::lock_guard lock(staleMu_);
    // Warns at most once until markConfigCurrent clears the flag, and never before a first update
    // time has been recorded.
    if (!staleWarned_ && !base::IsZero(lastConfigUpdate_) && now() - lastConfigUpdate_ > std::chrono::hours(1)) {
      staleWarned_ = true;
      // Floored to whole seconds before formatting.
      base::Time whole = std::chrono::floor<std::chrono::seconds>(lastConfigUpdate_);
      log::Warn("guardrail config not updated from hub in over 1 hour",
                {{"last_update", base::FormatRFC3339NanoLocal(whole)}});
    }
  }
  return resp;
}

base::Result<bool> Client::ReportToolCatalogIfChanged(const base::Context& ctx) {
  if (!IsConfigured()) return base::New("sync client not configured");
  // Without a catalogue provider there is nothing to report, so false is returned and no request
  // is made.
  if (!toolCatalogProvider_) return false;
  ToolCatalogReport snap = toolCatalogProvider_->ToolCatalogSnapshot(ctx);
  // A hash equal to the last successful report means nothing is sent.
  if (snap.CatalogHash == lastReportedCatalogHash_) return false;
  auto data = doRequest(ctx, "POST", "/api/v1/gateways/" + GetGatewayID() + "/tool-catalog", ToJSON(snap), false);
  if (!data) return base::Wrap(data.error(), "report tool catalog");
  // Stored only after a successful post, so a failed report is retried on the next call.
  lastReportedCatalogHash_ = snap.CatalogHash;
  log::Info("reported tool catalog to hub", {{"gateway_id", GetGatewayID()},
                                             {"servers", static_cast<long long>(snap.Servers.size())},
                                             {"catalog_hash", snap.CatalogHash}});
  return true;
}

base::Result<GuardrailConfigResponse> Client::FetchGuardrailConfig(const base::Context& ctx) {
  if (!IsConfigured()) return base::New("sync client not configured");
  auto data = doRequest(ctx, "GET", "/api/v1/gateways/" + GetGatewayID() + "/guardrails", std::nullopt, false);
  if (!data) return base::Wrap(data.error(), "fetch guardrail config");
  auto v = json::Parse(*data);
  if (!v || !v->IsObject()) return base::Wrap(parseError(v), "parse guardrail config response");
  return wire::GuardrailConfigFromJSON(*v);
}

void Client::FetchAndApplyGuardrailConfig(const base::Context& ctx) {
  // Without an applier nothing is fetched.
  if (!guardrailApplier_) {
    log::Warn("guardrail config applier not set, skipping config apply");
    return;
  }
  std::string gw = GetGatewayID();
  auto cfg = FetchGuardrailConfig(ctx);
  if (!cfg) {
    log::Error("failed to fetch guardrail config from hub", {{"gateway_id", gw}, {"error", cfg.error()}});
    return;
  }
  const ScopeVersions& v = cfg->ConfigVersions;
  log::Attrs versions{{"gateway_id", gw},
                      {"org_version", static_cast<long long>(v.Org)},
                      {"workspace_version", static_cast<long long>(v.Workspace)},
                      {"gateway_version", static_cast<long long>(v.Gateway)}};
  // A failed read of the local versions is logged and the configuration is applied anyway.
  if (configVersionStore_) {
    auto local = configVersionStore_->GetGuardrailConfigVersions(ctx);
    if (!local) {
      log::Warn("failed to read local guardrail config versions before apply", {{"gateway_id", gw}, {"error", local.error()}});
    } else if (local->OrgVersion == v.Org && local->WorkspaceVersion == v.Workspace &&
               local->GatewayVersion == v.Gateway && local->LatestDefinitionDate == cfg->DefinitionDate) {
      // Settings count as current only when the store can say so.
      std::string hub = normalizePosture(cfg->Settings.GovernancePosture);
      bool current;
      // A null cast means the version store cannot report settings.
      auto* ss = dynamic_cast<storage::GuardrailConfigSettingsStore*>(configVersionStore_.get());
      if (!ss) {
        // Without a settings store, the configuration counts as current only when the hub's
        // posture normalizes to default_allow.
        current = hub == "default_allow";
      } else {
        auto s = ss->GetGuardrailConfigSettings(ctx);
        if (!s) {
          log::Warn("failed to read local guardrail config settings before apply", {{"gateway_id", gw}, {"error", s.error()}});
          // A failed settings read forces the apply.
          current = false;
        } else {
          current = normalizePosture(s->GovernancePosture) == hub;
        }
      }
      if (current) {
        log::Debug("guardrail config already current, skipping apply", versions);
        markConfigCurrent();
        return;
      }
    }
  }
  // The applier reports whether anything changed; an unchanged result still marks the
  // configuration current below.
  auto changed = guardrailApplier_->ReplaceGuardrailConfigs(ctx, cfg->Guardrails, v.Org, v.Workspace, v.Gateway,
                                                            cfg->DefinitionDate, cfg->Settings);
  if (!changed) {
    log::Error("failed to apply guardrail config", {{"gateway_id", gw}, {"error", changed.error()}});
    return;
  }
  if (*changed) {
    log::Attrs a = versions;
    a.push_back({"guardrail_count", static_cast<long long>(cfg->Guardrails.size())});
    log::Info("guardrail config updated", a);
    // When onConfigUpdated_ was set through SetOnConfigUpdated its wrapper marks the configuration
    // current; without a callback it is marked here.
    if (onConfigUpdated_) onConfigUpdated_(ctx);
    else markConfigCurrent();
  } else {
    log::Debug("guardrail config already current after transaction check, skipping update callback", versions);
    markConfigCurrent();
  }
}

}  // namespace orvik::sync
