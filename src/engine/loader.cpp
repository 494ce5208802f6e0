/*
 * Builds the list of active guardrails from three sources in a fixed order. Catalogue entries come
 * first, as disabled seeds with their default config and policy. Stored records follow, then the
 * file rules, which are converted from YAML nodes to JSON. Which of the last two apply depends on
 * the override and hub flags, and each later source replaces or merges into the entry of the same
 * guardrail type. `storageLoader` lists the tenant's records from the store, keeps only the
 * non-governance ones and reuses its last result while the listed records are unchanged.
 */
#include "src/engine/loader.h"

#include <cmath>
#include <cstdlib>
#include <map>

#include "lib/base/strings.h"
#include "lib/json/json.h"
#include "lib/log/log.h"

namespace orvik::engine {

namespace {

// Turns YAML integer text into a JSON number. Underscores are removed, the sign is split off, and
// a 0x, 0o or 0b prefix selects the base. For example, "-0x_1F" becomes body "1F" in base 16,
// which gives -31.
json::Value IntScalar(const std::string& text) {
  std::string t;
  for (char c : text) {
    if (c != '_') t.push_back(c);
  }
  bool neg = !t.empty() && t[0] == '-';
  std::string body = (!t.empty() && (t[0] == '-' || t[0] == '+')) ? t.substr(1) : t;
  int base = 10;
  if (base::HasPrefix(body, "0x") || base::HasPrefix(body, "0X")) {
    base = 16;
    body = body.substr(2);
  } else if (base::HasPrefix(body, "0o") || base::HasPrefix(body, "0O")) {
    base = 8;
    body = body.substr(2);
  } else if (base::HasPrefix(body, "0b") || base::HasPrefix(body, "0B")) {
    base = 2;
    body = body.substr(2);
  }
  if (base == 10) {
    // Decimal text goes through as it is, keeping any size exactly.
    size_t first = body.find_first_not_of('0');
    // Leading zeros are stripped and an all-zero body becomes "0", so "-000" yields 0 and not
    // "-0".
    body = first == std::string::npos ? "0" : body.substr(first);
    return json::Value::NumberFromText((neg && body != "0" ? "-" : "") + body);
  }
  errno = 0;
  unsigned long long v = std::strtoull(body.c_str(), nullptr, base);
  // `strtoull` sets errno on overflow; the scalar is then kept as the original string instead of a
  // wrong number.
  if (errno != 0) return json::Value(text);
  return json::Value::NumberFromText((neg ? "-" : "") + std::to_string(v));
}

json::Value FloatScalar(const std::string& text) {
  std::string t;
  for (char c : text) {
    if (c != '_') t.push_back(c);
  }
  // For example, "1_000.5" becomes 1000.5.
  double d = std::strtod(t.c_str(), nullptr);
  auto s = json::FormatDouble(d);
  if (!s) return json::Value(text);  // .inf and .nan have no JSON form
  return json::Value::NumberFromText(*s);
}

}  // namespace

// Aliases are resolved first. A document converts its first child, or null when empty. A mapping
// pairs even children (keys, taken as their scalar text) with the odd ones after them, and an
// unpaired last child is dropped. Scalars follow their tag: a bool is true only for "true" in any
// case, and an untagged or unknown tag gives a string.
json::Value YAMLToJSON(const yaml::Node& in) {
  const yaml::Node& n = in.Resolve();
  switch (n.kind) {
    case yaml::Kind::kDocument:
      return n.children.empty() ? json::Value() : YAMLToJSON(n.children[0]);
    case yaml::Kind::kMapping: {
      json::Object o;
      for (size_t i = 0; i + 1 < n.children.size(); i += 2) {
        o.Set(n.children[i].Resolve().value, YAMLToJSON(n.children[i + 1]));
      }
      return json::Value(std::move(o));
    }
    case yaml::Kind::kSequence: {
      json::Array a;
      for (const auto& c : n.children) a.push_back(YAMLToJSON(c));
      return json::Value(std::move(a));
    }
    default:
      break;
  }
  std::string tag = n.ShortTag();
  if (tag == yaml::kNullTag) return json::Value();
  if (tag == yaml::kBoolTag) return json::Value(base::ToLowerASCII(n.value) == "true");
  if (tag == yaml::kIntTag) return IntScalar(n.value);
  if (tag == yaml::kFloatTag) return FloatScalar(n.value);
  return json::Value(n.value);
}

std::vector<fileRule> fileRulesFromConfig(const std::vector<config::GuardrailRuleConfig>& rules) {
  std::vector<fileRule> out;
  out.reserve(rules.size());
  for (const auto& r : rules) {
    fileRule f;
    f.GuardrailType = r.GuardrailType;
    f.Enabled = r.Enabled;
    f.EnforcementMode = r.EnforcementMode;
    for (const auto& [k, v] : r.Config) f.Config.Set(k, YAMLToJSON(v));
    out.push_back(std::move(f));
  }
  return out;
}

// Empty text and JSON null give no config silently. Unparseable or non-object text is logged and
// also gives no config, so the record still resolves without one.
std::shared_ptr<const json::Object> parseConfig(const std::string& text) {
  if (text.empty()) return nullptr;
  auto v = json::Parse(text);
  if (v && v->IsNull()) return nullptr;
  if (!v || !v->IsObject()) {
    base::Error err = v ? base::New("config is not a JSON object") : v.error();
    log::Default().Warn("resolve guardrails: failed to parse config", {{"error", err}});
    return nullptr;
  }
  return std::make_shared<const json::Object>(std::move(v->AsObject()));
}

ActiveGuardrail ResolveRecord(const base::Context&, const storage::GuardrailConfigRecord& r,
                              std::shared_ptr<const json::Object> parsed, const guardrails::Registry* catalog) {
  // The catalogue is consulted only for "builtin" records.
  const guardrails::GuardrailCatalogEntry* entry =
      (r.Type == "builtin" && catalog) ? catalog->Get(r.GuardrailType) : nullptr;
  ActiveGuardrail g;
  g.ID = r.ID;
  g.Name = r.Name;
  g.Slug = r.GuardrailType;
  g.Type = r.Type;
  g.EnforcementMode = r.EnforcementMode;
  g.EvaluatorType = r.EvaluatorType;
  // Record keys override the catalogue defaults key by key. For example, defaults {threshold: 0.5,
  // action: x} with record {threshold: 0.8} give {threshold: 0.8, action: x}.
  if (entry && !entry->DefaultConfig->empty()) {
    json::Object merged = *entry->DefaultConfig;
    if (parsed) {
      for (const auto& m : *parsed) merged.Set(m.name, m.value);
    }
    g.Config = std::make_shared<const json::Object>(std::move(merged));
  } else {
    g.Config = std::move(parsed);
  }
  // The record's own definition wins; otherwise the catalogue's policy is used.
  if (!r.Definition.empty()) {
    g.Definition = r.Definition;
  } else if (entry) {
    g.Definition = entry->RegoPolicy;
  }
  return g;
}

std::vector<ActiveGuardrail> ResolveGuardrails(const base::Context& ctx,
                                               const std::vector<storage::GuardrailConfigRecord>& records,
                                               const guardrails::Registry* catalog,
                                               const std::vector<fileRule>& rules, bool local_override,
                                               bool hub_linked) {
  struct resolvedEntry {
    ActiveGuardrail guardrail;
    bool enabled = false;
  };
  // The working set keeps first-insertion order, so results are stable.
  std::vector<resolvedEntry> entries;
  // Maps guardrail type to its position in entries. `put` replaces an entry in place, so a later
  // source keeps the slot of the first one.
  std::map<std::string, size_t, std::less<>> index;
  auto put = [&](const std::string& type, resolvedEntry e) {
    auto it = index.find(type);
    if (it == index.end()) {
      index.emplace(type, entries.size());
      entries.push_back(std::move(e));
    } else {
      entries[it->second] = std::move(e);
    }
  };

  // Seeds start disabled, so a catalogue guardrail is returned only if a record or file rule
  // enables it.
  if (catalog) {
    for (const auto* e : catalog->All()) {
      resolvedEntry seed;
      seed.guardrail.Name = e->Name;
      seed.guardrail.Slug = e->Slug;
      seed.guardrail.Type = "builtin";
      seed.guardrail.EnforcementMode = e->DefaultMode;
      seed.guardrail.EvaluatorType = e->EvaluatorType;
      // The catalogue's defaults are immutable and shared: no copy needed.
      seed.guardrail.Config = e->DefaultConfig;
      seed.guardrail.Definition = e->RegoPolicy;
      put(e->Slug, std::move(seed));
    }
  }

  auto applyHubRecords = [&] {
    for (const auto& r : records) {
      put(r.GuardrailType, {ResolveRecord(ctx, r, parseConfig(r.Config), catalog), r.Enabled});
    }
  };
  auto applyFileRules = [&] {
    for (const auto& rule : rules) {
      // File rules only adjust types already seeded or recorded. A rule for any other type is
      // logged and ignored.
      auto it = index.find(rule.GuardrailType);
      if (it == index.end()) {
        log::Default().Warn("guardrail config file: unknown guardrail_type, skipping",
                            {{"guardrail_type", rule.GuardrailType}});
        continue;
      }
      resolvedEntry& e = entries[it->second];
      // An unset Enabled means enabled.
      e.enabled = rule.Enabled.value_or(true);
      if (!rule.EnforcementMode.empty()) e.guardrail.EnforcementMode = rule.EnforcementMode;
      if (!rule.Config.empty()) {
        // The shared config is copied before merging, so catalogue defaults and other holders are
        // left untouched.
        json::Object merged = e.guardrail.Config ? *e.guardrail.Config : json::Object();
        for (const auto& m : rule.Config) merged.Set(m.name, m.value);
        e.guardrail.Config = std::make_shared<const json::Object>(std::move(merged));
      }
    }
  };

  // With `local_override`, file rules are laid over the stored records. Otherwise, a hub link or
  // any stored record means file rules are ignored, and only when neither holds do the file rules
  // apply alone.
  if (local_override) {
    applyHubRecords();
    applyFileRules();
  } else if (hub_linked || !records.empty()) {
    applyHubRecords();
  } else {
    applyFileRules();
  }

  std::vector<ActiveGuardrail> out;
  // Disabled entries are dropped, and the rest keep first-insertion order.
  for (auto& e : entries) {
    if (e.enabled) out.push_back(std::move(e.guardrail));
  }
  return out;
}

std::vector<ActiveGuardrail> ResolveGuardrails(const base::Context& ctx,
                                               const std::vector<storage::GuardrailConfigRecord>& records,
                                               const guardrails::Registry* catalog,
                                               const std::vector<config::GuardrailRuleConfig>& rules,
                                               bool local_override, bool hub_linked) {
  return ResolveGuardrails(ctx, records, catalog, fileRulesFromConfig(rules), local_override, hub_linked);
}

storageLoader::storageLoader(std::shared_ptr<GuardrailStore> store,
                             std::shared_ptr<const guardrails::Registry> catalog,
                             const std::vector<config::GuardrailRuleConfig>& rules, bool local_override,
                             bool hub_linked)
    : store_(std::move(store)),
      catalog_(std::move(catalog)),
      fileRules_(fileRulesFromConfig(rules)),
      localOverride_(local_override),
      isHubLinked_(hub_linked) {}

// Governance records are filtered out before resolving. When the filtered list equals the last one
// seen, the cached result is returned. With no store the list is empty, and resolution still runs
// on the catalogue and file rules.
base::Result<std::vector<ActiveGuardrail>> storageLoader::LoadActiveGuardrails(const base::Context& ctx) {
  std::vector<storage::GuardrailConfigRecord> records;
  if (store_) {
    TenantScope scope = tenantScope(ctx);
    auto listed = store_->ListGuardrailConfigs(ctx, scope.OrganizationID, scope.WorkspaceID, scope.GatewayID, "");
    if (!listed) return listed.error();
    records.reserve(listed->size());
    for (auto& r : *listed) {
      if (r.Type != "governance") records.push_back(std::move(r));
    }
  }
  {
    std::lock_guard lock(mu_);
    if (lastRecords_ == records) return lastResolved_;
  }
  // Resolution runs outside the lock, so concurrent calls may each resolve, and the last to finish
  // sets the cache.
  std::vector<ActiveGuardrail> resolved =
      ResolveGuardrails(ctx, records, catalog_.get(), fileRules_, localOverride_, isHubLinked_);
  std::lock_guard lock(mu_);
  lastRecords_ = std::move(records);
  lastResolved_ = resolved;
  return resolved;
}

std::shared_ptr<storageLoader> newStorageLoader(std::shared_ptr<GuardrailStore> store,
                                                std::shared_ptr<const guardrails::Registry> catalog,
                                                const std::vector<config::GuardrailRuleConfig>& rules,
                                                bool local_override, bool hub_linked) {
  return std::make_shared<storageLoader>(std::move(store), std::move(catalog), rules, local_override, hub_linked);
}

}  // namespace orvik::engine
