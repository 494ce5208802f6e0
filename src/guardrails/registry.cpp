/*
 * Builds and queries a catalog of guardrail definitions. A static table of built-in entries is
 * completed with policy and schema text looked up by path, validated, and registered in a registry
 * that indexes entries by slug and keeps their registration order for every listing. MergeCatalog
 * joins that catalog with stored configuration records: it keeps one record per guardrail type and
 * appends the custom ones. CatalogEntryToJSON then writes each resulting row with a fixed key
 * order. DefaultRegistry builds the embedded catalog once and hands every caller the same result,
 * and ResolveName turns a slug into a display name when the registry has no entry.
 */
#include "src/guardrails/registry.h"

#include <algorithm>
#include <mutex>
#include <set>

#include "embedded/policies.h"
#include "lib/base/strings.h"
#include "lib/json/json.h"
#include "lib/log/log.h"

namespace orvik::guardrails {

namespace {

// The fixed fields of a built-in entry; policy text, schema and defaults are added at build time
// from files named after slug.
struct Builtin {
  const char* slug;
  const char* name;
  const char* description;
  std::string_view category;
  std::string_view evaluator;
  bool is_default;
  std::string_view mode;
  const char* version;
  std::vector<std::string> threats;
  std::vector<std::string> frameworks;
};

// A function-local static built on first call; its order becomes the registry's order, and a
// repeated slug would make Register fail the whole build.
const std::vector<Builtin>& Builtins() {
  static const std::vector<Builtin> kBuiltins = {
      {"parameter-validation", "Parameter Validation & Input Sanitization",
       "Validates tool call parameters against type constraints, range limits, and blocks dangerous patterns like "
       "path traversal and CLI flag injection.",
       kCategoryInputSecurity, kEvaluatorOPA, true, kModeBlock, "2026-07-07",
       {"AARM R2", "SAFE-T1105", "SAFE-T1111"}, {"AIUC-1 B005", "AARM", "SAFE"}},
      {"credential-protection", "Credential & Secret Protection",
       "Detects and blocks access to credential files, secrets in parameters, and cloud metadata endpoints. Supports "
       "automatic redaction of detected secrets.",
       kCategoryCredentials, kEvaluatorOPA, true, kModeBlock, "2026-05-14",
       {"SAFE-T1206", "SAFE-T1501", "SAFE-T1502", "SAFE-T1503", "SAFE-T1504", "SAFE-T1505"}, {"SAFE"}},
      {"authorization-blocking", "In-Line Authorization & Destructive Action Blocking",
       "Blocks unauthorized or destructive actions before they reach target systems. Covers destructive operations "
       "(delete, drop, truncate), code/git write restrictions, and financial/payment tool controls.",
       kCategoryAccessControl, kEvaluatorOPA, true, kModeBlock, "2026-05-14",
       {"AARM R1", "SAFE-T2101", "SAFE-T2103", "SAFE-T2104"}, {"AARM", "SAFE"}},
      {"rate-limiting", "Rate Limiting",
       "Configurable request rate limits per MCP server to prevent resource exhaustion and enforce usage quotas.",
       kCategoryAvailability, kEvaluatorStateful, true, kModeBlock, "2026-04-07", {"SAFE-T1106", "SAFE-T2102"},
       {"AIUC-1 B004", "SAFE"}},
      {"circuit-breaker", "Circuit Breaker",
       "Monitors upstream MCP server error rates and latency, automatically tripping to block traffic when an "
       "upstream is degraded or down. Uses a three-state machine (closed, open, half-open) with a configurable "
       "cooldown and limited recovery probes to prevent cascading failures.",
       kCategoryAvailability, kEvaluatorStateful, false, kModeBlock, "2026-06-14", {"SAFE-T2102"},
       {"AIUC-1 B004", "SAFE"}},
      {"pii-detection", "PII & Personal Data Protection",
       "Detects personal data by its structure in tool-call parameters and resource URIs: e-mail addresses, US "
       "social security numbers, US and E.164 phone numbers, labelled health identifiers and medical codes, "
       "credit card numbers validated with the Luhn check, IBANs, Bitcoin and Ethereum addresses, BIC/SWIFT codes "
       "and IPv4 addresses. On a violation the matched values are redacted in the request sent upstream and in the "
       "response returned to the agent. Findings reach the Hub so that administrators keep visibility for incident "
       "response. Obfuscated input (full-width at signs, a spelled-out \"at\", base64, zero-width joiners) and "
       "unformatted identifiers such as a bare nine-digit SSN are not caught. Optional response scanning covers "
       "personal data that tools return, and the bypass list serves legitimate workflows such as HR and CRM.",
       kCategoryDataPrivacy, kEvaluatorOPA, true, kModeRedact, "2026-07-07",
       {"SAFE-T1801", "SAFE-T1910", "SAFE-T1911", "AARM R1", "AARM R2"}, {"AIUC-1 A006", "SAFE", "AARM"}},
      {"tool-server-isolation", "Tool & Server Isolation",
       "Detects lateral movement between MCP servers via cross-tool content flow and suspicious tool-call chains. "
       "Cross-tool content detection blocks when response content from one server appears in a subsequent call to "
       "another server; the tool-sequence blocklist blocks operator-configured forbidden (from \xE2\x86\x92 to) "
       "sequences.",
       kCategoryIsolation, kEvaluatorContentFlow, true, kModeBlock, "2026-05-21",
       {"SAFE-T1701", "SAFE-T1702", "SAFE-T1703", "SAFE-T1704", "SAFE-T1705"}, {"SAFE"}},
  };
  return kBuiltins;
}

// An empty view, whether the path is absent or the file is empty, is reported as a missing file.
base::Result<std::string> LoadFile(FileFinder find, const std::string& path) {
  std::string_view data = find(path);
  if (data.empty()) return base::Errorf("open {}: file does not exist", path);
  return std::string(data);
}

std::string_view DefaultFinder(std::string_view path) { return policies::Find(path); }

// scopeLevel: the first non-empty of the three scope ids, else the record's
// source scope text.
struct Scope {
  // Higher is broader: 1 gateway, 2 workspace, 3 organization, 0 when nothing names a scope.
  int level = 0;
  std::string id;
};

// Id fields win over SourceScope, tried organization, workspace, gateway. A record with both
// WorkspaceID and GatewayID gives {2, WorkspaceID}; the text alone gives a level with an empty id.
Scope ScopeOf(const storage::GuardrailConfigRecord& r) {
  if (!r.OrganizationID.empty()) return {3, r.OrganizationID};
  if (!r.WorkspaceID.empty()) return {2, r.WorkspaceID};
  if (!r.GatewayID.empty()) return {1, r.GatewayID};
  if (r.SourceScope == "gateway") return {1, ""};
  if (r.SourceScope == "workspace") return {2, ""};
  if (r.SourceScope == "organization") return {3, ""};
  return {0, ""};
}

// The inverse of ScopeOf's levels; 0 and any other value map to empty, which CatalogEntryToJSON
// then omits.
std::string LevelName(int level) {
  switch (level) {
    case 1: return "gateway";
    case 2: return "workspace";
    case 3: return "organization";
    default: return "";
  }
}

// catalogDisplayConfig shows stateful rules as the Hub composed them with
// the fields the dashboard's forms know.
std::string catalogDisplayConfig(const storage::GuardrailConfigRecord& r) {
  // Only stateful configs are rewritten. Text that does not parse, has no rules array or holds no
  // total field is returned byte for byte.
  if (r.EvaluatorType != kEvaluatorStateful || r.Config.empty()) return r.Config;
  auto v = json::Parse(r.Config);
  if (!v || !v->IsObject()) return r.Config;
  json::Value* rules = v->Find("rules");
  if (!rules || !rules->IsArray()) return r.Config;
  bool changed = false;
  for (auto& rule : rules->AsArray()) {
    if (!rule.IsObject()) continue;
    json::Object& o = rule.AsObject();
    // A rule
    // {"total_requests_per_window":100,"partition_gateway_count":4,"requests_per_window":25}
    // becomes {"requests_per_window":100}; the total overwrites any existing requests_per_window.
    const json::Value* total = o.Find("total_requests_per_window");
    if (!total) continue;
    // The value is copied before Set because total points into the object that Set changes.
    json::Value keep = *total;
    o.Set("requests_per_window", std::move(keep));
    o.Erase("total_requests_per_window");
    o.Erase("partition_gateway_count");
    changed = true;
  }
  if (!changed) return r.Config;
  json::WriteOptions opts;
  // Rewritten output has sorted keys, unlike the untouched text the other paths return.
  opts.sort_keys = true;
  return json::Write(*v, opts);
}

// The record's Type fills both Category and Type, GuardrailType becomes the audit slug, and an
// empty description takes the given fallback.
CatalogEntry CustomRow(const storage::GuardrailConfigRecord& r, const char* empty_description) {
  CatalogEntry e;
  e.ID = r.ID;
  e.Slug = r.Slug;
  e.Name = r.Name;
  e.Description = r.Description.empty() ? empty_description : r.Description;
  e.Category = r.Type;
  e.Type = r.Type;
  e.AuditSlug = r.GuardrailType;
  e.EvaluatorType = r.EvaluatorType;
  Scope s = ScopeOf(r);
  e.SourceScope = LevelName(s.level);
  e.SourceScopeID = s.id;
  e.Enabled = r.Enabled;
  e.EnforcementMode = r.EnforcementMode;
  e.Config = catalogDisplayConfig(r);
  e.Conditions = r.Conditions;
  e.Configured = true;
  return e;
}

}  // namespace

// Fields are checked in a fixed order and only the first missing one is reported, with the slug
// quoted. Frameworks are upper-cased before the search, so a lower-case transposed spelling is
// caught too.
base::Status GuardrailCatalogEntry::validate() const {
  if (Slug.empty()) return base::New("register guardrail: slug is required");
  const std::string q = base::Quote(Slug);
  if (Name.empty()) return base::Errorf("register guardrail {}: name is required", q);
  if (Description.empty()) return base::Errorf("register guardrail {}: description is required", q);
  if (Category.empty()) return base::Errorf("register guardrail {}: category is required", q);
  if (EvaluatorType.empty()) return base::Errorf("register guardrail {}: evaluator_type is required", q);
  if (DefaultMode.empty()) return base::Errorf("register guardrail {}: default_mode is required", q);
  for (const auto& f : Frameworks) {
    if (base::Contains(base::ToUpperASCII(f), "AUIC")) {
      return base::Errorf("register guardrail {}: framework {} is misspelled \xE2\x80\x94 use {}, not {}", q,
                          base::Quote(f), base::Quote("AIUC"), base::Quote("AUIC"));
    }
  }
  return base::Ok();
}

// Null, invalid and duplicate entries are rejected before either index is touched, so a failed
// call leaves the registry unchanged.
base::Status Registry::Register(std::shared_ptr<const GuardrailCatalogEntry> entry) {
  if (!entry) return base::New("register guardrail: entry must not be nil");
  if (auto st = entry->validate(); !st) return st;
  if (bySlug_.count(entry->Slug)) return base::Errorf("register guardrail: {} already registered", base::Quote(entry->Slug));
  // The map takes its copy of the pointer before entry is moved into order_, the sequence every
  // listing method follows.
  bySlug_.emplace(entry->Slug, entry);
  order_.push_back(std::move(entry));
  return base::Ok();
}

// Returns null for an unknown slug; otherwise a pointer to an entry the registry keeps owning.
const GuardrailCatalogEntry* Registry::Get(std::string_view slug) const {
  auto it = bySlug_.find(slug);
  return it == bySlug_.end() ? nullptr : it->second.get();
}

// Filters in registration order; no match gives an empty vector, as in the listings below.
std::vector<const GuardrailCatalogEntry*> Registry::GetByEvaluatorType(std::string_view type) const {
  std::vector<const GuardrailCatalogEntry*> out;
  for (const auto& e : order_) {
    if (e->EvaluatorType == type) out.push_back(e.get());
  }
  return out;
}

std::vector<const GuardrailCatalogEntry*> Registry::GetByCategory(std::string_view category) const {
  std::vector<const GuardrailCatalogEntry*> out;
  for (const auto& e : order_) {
    if (e->Category == category) out.push_back(e.get());
  }
  return out;
}

std::vector<const GuardrailCatalogEntry*> Registry::All() const {
  std::vector<const GuardrailCatalogEntry*> out;
  for (const auto& e : order_) out.push_back(e.get());
  return out;
}

std::vector<const GuardrailCatalogEntry*> Registry::Defaults() const {
  std::vector<const GuardrailCatalogEntry*> out;
  for (const auto& e : order_) {
    if (e->IsDefault) out.push_back(e.get());
  }
  return out;
}

// Versions compare as plain strings, so "10" sorts before "9"; with no entries, or none versioned,
// the result is empty.
std::string Registry::MaxDefinitionVersion() const {
  std::string best;
  for (const auto& e : order_) best = std::max(best, e->DefinitionVersion);
  return best;
}

std::vector<CatalogEntry> Registry::MergeCatalog(const std::vector<storage::GuardrailConfigRecord>& records,
                                                 std::string_view category) const {
  // record points into records, so both indexes are valid only during this call.
  struct indexedRecord {
    const storage::GuardrailConfigRecord* record;
    int level;
  };
  std::map<std::string, indexedRecord> builtin, custom;
  // Governance records are left out; the rest split into built-in and custom indexes keyed by
  // GuardrailType, one record kept per key.
  for (const auto& r : records) {
    if (r.Type == "governance") continue;
    auto& index = r.Type == "builtin" ? builtin : custom;
    indexedRecord next{&r, ScopeOf(r).level};
    auto it = index.find(r.GuardrailType);
    if (it == index.end()) {
      index.emplace(r.GuardrailType, next);
      continue;
    }
    const indexedRecord& held = it->second;
    // An enabled record beats a disabled one, and equal levels keep the record seen first. For
    // example, disabled organization (3) and disabled gateway (1) records keep the gateway one.
    bool replace = false;
    if (held.record->Enabled != r.Enabled) {
      replace = r.Enabled;
    } else if (r.Enabled) {
      replace = next.level > held.level;  // the broader scope wins
    } else {
      replace = next.level < held.level;  // the narrower scope wins
    }
    if (replace) it->second = next;
  }

  std::vector<CatalogEntry> rows;
  // One row per registered entry, in registration order and filtered by category; built-in records
  // whose GuardrailType names no registered slug produce no row.
  for (const auto& e : order_) {
    if (!category.empty() && e->Category != category) continue;
    CatalogEntry row;
    row.Slug = e->Slug;
    row.Name = e->Name;
    row.Description = e->Description;
    row.Category = e->Category;
    row.EvaluatorType = e->EvaluatorType;
    row.IsDefault = e->IsDefault;
    row.DefaultMode = e->DefaultMode;
    row.DefinitionVersion = e->DefinitionVersion;
    row.Threats = e->Threats;
    row.Frameworks = e->Frameworks;
    row.ConfigSchema = e->ConfigSchema;
    row.Type = "builtin";
    row.AuditSlug = e->Slug;
    // A matching record makes the row configured and supplies its id, scope, state, mode and
    // display config.
    auto it = builtin.find(e->Slug);
    if (it != builtin.end()) {
      const auto& r = *it->second.record;
      row.ID = r.ID;
      row.Configured = true;
      Scope s = ScopeOf(r);
      row.SourceScope = LevelName(s.level);
      row.SourceScopeID = s.id;
      row.Enabled = r.Enabled;
      row.EnforcementMode = r.EnforcementMode;
      row.Config = catalogDisplayConfig(r);
    } else {
      // Unconfigured rows are disabled and show the entry's default mode and the defaults taken
      // from its schema, written with sorted keys.
      row.Configured = false;
      row.Enabled = false;
      row.EnforcementMode = e->DefaultMode;
      json::WriteOptions opts;
      opts.sort_keys = true;
      row.Config = json::Write(json::Value(*e->DefaultConfig), opts);
    }
    rows.push_back(std::move(row));
  }
  // Custom rows follow only when no category is given, in GuardrailType order through the map.
  if (category.empty()) {
    for (const auto& [key, held] : custom) rows.push_back(CustomRow(*held.record, "Custom guardrail"));
  }
  return rows;
}

// An empty, mutable registry with nothing registered.
std::shared_ptr<Registry> NewRegistry() { return std::make_shared<Registry>(); }

// Collects the non-null "default" of each top-level property, not nested ones.
// {"properties":{"limit":{"default":10},"mode":{"type":"string"}}} gives {"limit":10}. A schema
// without properties gives an empty object, and properties that is not an object is an error.
base::Result<json::Object> ExtractDefaults(std::string_view schema) {
  auto doc = json::Parse(schema);
  if (!doc) return base::Wrap(doc.error(), "extract defaults");
  json::Object out;
  const json::Value* props = doc->Find("properties");
  if (!props) return out;
  if (!props->IsObject()) return base::Wrap(base::New("properties is not an object"), "extract defaults");
  for (const auto& m : props->AsObject()) {
    const json::Value* d = m.value.Find("default");
    if (d && !d->IsNull()) out.Set(m.name, *d);
  }
  return out;
}

// Each entry is built completely before any is registered, so the first failure, wrapped with the
// slug and "guardrails", returns without a registry. OPA entries also need a policy file; every
// entry needs a schema file whose defaults become DefaultConfig.
base::Result<std::shared_ptr<const Registry>> BuildBuiltinRegistry(FileFinder find) {
  auto reg = std::make_shared<Registry>();
  std::vector<std::shared_ptr<GuardrailCatalogEntry>> entries;
  for (const auto& b : Builtins()) {
    auto e = std::make_shared<GuardrailCatalogEntry>();
    e->Slug = b.slug;
    e->Name = b.name;
    e->Description = b.description;
    e->Category = std::string(b.category);
    e->EvaluatorType = std::string(b.evaluator);
    e->IsDefault = b.is_default;
    e->DefaultMode = std::string(b.mode);
    e->DefinitionVersion = b.version;
    e->Threats = b.threats;
    e->Frameworks = b.frameworks;
    std::optional<base::Error> err;
    if (e->EvaluatorType == kEvaluatorOPA) {
      auto p = LoadFile(find, fmt::format("policies/{}/policy.rego", b.slug));
      if (!p) {
        err = base::Wrapf(p.error(), "load policy {}", base::Quote(b.slug));
      } else {
        e->RegoPolicy = std::move(*p);
      }
    }
    // The schema is read only when the policy step succeeded, so each entry reports its first
    // error.
    if (!err) {
      auto s = LoadFile(find, fmt::format("policies/{}/schema.json", b.slug));
      if (!s) {
        err = base::Wrapf(s.error(), "load schema {}", base::Quote(b.slug));
      } else {
        e->ConfigSchema = std::move(*s);
        auto d = ExtractDefaults(e->ConfigSchema);
        if (!d) {
          err = d.error();
        } else {
          e->DefaultConfig = std::make_shared<const json::Object>(std::move(*d));
        }
      }
    }
    if (err) return base::Wrap(base::Wrapf(*err, "builtin {}", base::Quote(b.slug)), "guardrails");
    entries.push_back(std::move(e));
  }
  // Register can still fail here on validation or a repeated slug.
  for (auto& e : entries) {
    if (auto st = reg->Register(std::move(e)); !st) return base::Wrap(st.error(), "guardrails");
  }
  return std::shared_ptr<const Registry>(std::move(reg));
}

base::Result<std::shared_ptr<const Registry>> DefaultRegistry() {
  static std::once_flag once;
  static std::optional<base::Result<std::shared_ptr<const Registry>>> result;
  // call_once builds the result on the first call even with concurrent callers. A failure is
  // cached too, so later calls get the same error without a retry.
  std::call_once(once, [] { result.emplace(BuildBuiltinRegistry(&DefaultFinder)); });
  return *result;
}

base::Result<std::string> LoadPolicy(std::string_view slug) {
  // Reads the path the build uses, through the embedded lookup, anew on each call.
  return LoadFile(&DefaultFinder, fmt::format("policies/{}/policy.rego", slug));
}

base::Result<std::string> LoadSchema(std::string_view slug) {
  return LoadFile(&DefaultFinder, fmt::format("policies/{}/schema.json", slug));
}

// One row per record with no merging or skipping; governance records get their own fallback
// description.
std::vector<CatalogEntry> EntriesFromRecords(const std::vector<storage::GuardrailConfigRecord>& records) {
  std::vector<CatalogEntry> rows;
  for (const auto& r : records) {
    rows.push_back(CustomRow(r, r.Type == "governance" ? "Governance rule" : "Custom guardrail"));
  }
  return rows;
}

// A registered slug returns the entry's name, and a null registry is allowed. Otherwise hyphens
// and underscores become spaces and empty words drop. Listed acronyms are upper-cased, OAUTH
// becomes OAuth and other words get a single leading capital. "pii-detection_v2" gives "PII
// Detection V2", and a slug of only separators gives "Unknown".
std::string ResolveName(const Registry* registry, std::string_view slug) {
  if (registry) {
    if (const auto* e = registry->Get(slug)) return e->Name;
  }
  static const std::set<std::string> kAcronyms = {"PII", "SQL", "AI",  "ML",  "API", "JSON", "XML", "HTTP", "HTTPS",
                                                  "URL", "ID",  "UUID", "IP", "TLS", "SSL",  "CSV", "CSRF", "JWT"};
  std::string s(base::TrimSpace(slug));
  for (char& c : s) {
    if (c == '-' || c == '_') c = ' ';
  }
  std::vector<std::string> words;
  for (const auto& w : base::Split(s, " ")) {
    std::string_view t = base::TrimSpace(w);
    if (!t.empty()) words.emplace_back(t);
  }
  if (words.empty()) return "Unknown";
  for (auto& w : words) {
    std::string up = base::ToUpperASCII(w);
    if (kAcronyms.count(up)) {
      w = up;
    } else if (up == "OAUTH") {
      w = "OAuth";
    } else {
      w = base::ToLowerASCII(w);
      // w is not empty here because empty words were dropped above.
      w[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(w[0])));
    }
  }
  return base::JoinStrings(words, " ");
}

namespace {

// The flag is shared across one object, so a comma precedes every member but the first; then the
// quoted name and a colon.
void Member(std::string& out, bool& first, std::string_view name) {
  if (!first) out.push_back(',');
  first = false;
  json::WriteString(out, name);
  out.push_back(':');
}

// An absent list becomes null, an empty one [].
void Strings(std::string& out, const std::optional<std::vector<std::string>>& list) {
  if (!list) {
    out += "null";
    return;
  }
  out.push_back('[');
  for (size_t i = 0; i < list->size(); ++i) {
    if (i) out.push_back(',');
    json::WriteString(out, (*list)[i]);
  }
  out.push_back(']');
}

// Raw JSON text is compacted, and text that does not parse is written as null so the output stays
// valid JSON.
void Raw(std::string& out, const std::string& raw) {
  auto c = json::Compact(raw);
  out += c ? *c : std::string("null");
}

}  // namespace

// Keys follow a fixed order. definition_version, config_schema, id, source_scope, source_scope_id
// and conditions are left out when empty. threats, frameworks and config are always written,
// config as null when empty.
std::string CatalogEntryToJSON(const CatalogEntry& e) {
  std::string out = "{";
  bool f = true;
  auto str = [&](std::string_view name, const std::string& v) {
    Member(out, f, name);
    json::WriteString(out, v);
  };
  str("slug", e.Slug);
  str("name", e.Name);
  str("description", e.Description);
  str("category", e.Category);
  str("evaluator_type", e.EvaluatorType);
  Member(out, f, "is_default");
  out += e.IsDefault ? "true" : "false";
  str("default_mode", e.DefaultMode);
  if (!e.DefinitionVersion.empty()) str("definition_version", e.DefinitionVersion);
  Member(out, f, "threats");
  Strings(out, e.Threats);
  Member(out, f, "frameworks");
  Strings(out, e.Frameworks);
  if (!e.ConfigSchema.empty()) {
    Member(out, f, "config_schema");
    Raw(out, e.ConfigSchema);
  }
  if (!e.ID.empty()) str("id", e.ID);
  str("type", e.Type);
  Member(out, f, "configured");
  out += e.Configured ? "true" : "false";
  if (!e.SourceScope.empty()) str("source_scope", e.SourceScope);
  if (!e.SourceScopeID.empty()) str("source_scope_id", e.SourceScopeID);
  Member(out, f, "enabled");
  out += e.Enabled ? "true" : "false";
  str("enforcement_mode", e.EnforcementMode);
  Member(out, f, "config");
  Raw(out, e.Config.empty() ? std::string("null") : e.Config);
  if (!e.Conditions.empty()) {
    Member(out, f, "conditions");
    Raw(out, e.Conditions);
  }
  out.push_back('}');
  return out;
}

}  // namespace orvik::guardrails
