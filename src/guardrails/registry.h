// The built-in guardrail catalogue: the seven guardrails that ship with the
// gateway, with their identity, evaluator, default mode, threat and
// framework references, configuration schema, the default configuration
// taken from the schema and, for Rego guardrails, the policy text. The
// policies and schemas are embedded under "policies/<slug>/".
//
//   auto reg = guardrails::DefaultRegistry();   // built once per process
//   if (!reg) return reg.error();               // "guardrails: builtin ...: ..."
//   const GuardrailCatalogEntry* e = (*reg)->Get("pii-detection");
//
// Thread safety: the registry is built once and only read afterwards;
// everything it hands out is shared and read-only.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.h"
#include "lib/json/value.h"
#include "src/guardrails/types.h"
#include "src/storage/guardrail_config.h"

namespace orvik::guardrails {

struct GuardrailCatalogEntry {
  std::string Slug;
  std::string Name;
  std::string Description;
  GuardrailCategory Category;
  guardrails::EvaluatorType EvaluatorType;
  bool IsDefault = false;
  GuardrailMode DefaultMode;
  std::string RegoPolicy;
  // DefaultConfig is never null; shared with every guardrail seeded from it.
  std::shared_ptr<const json::Object> DefaultConfig = std::make_shared<const json::Object>();
  std::vector<std::string> Threats;
  std::vector<std::string> Frameworks;
  std::string DefinitionVersion;
  std::string ConfigSchema;  // the schema file as embedded

  base::Status validate() const;
};

// CatalogEntry is one row of the dashboard's guardrail list.
struct CatalogEntry {
  std::string Slug;
  std::string Name;
  std::string Description;
  std::string Category;
  std::string EvaluatorType;
  bool IsDefault = false;
  std::string DefaultMode;
  std::string DefinitionVersion;
  std::optional<std::vector<std::string>> Threats;     // null when absent
  std::optional<std::vector<std::string>> Frameworks;  // null when absent
  std::string ConfigSchema;
  std::string ID;
  std::string Type;
  std::string AuditSlug;  // never serialised
  bool Configured = false;
  std::string SourceScope;
  std::string SourceScopeID;
  bool Enabled = false;
  std::string EnforcementMode;
  std::string Config;      // raw JSON
  std::string Conditions;  // raw JSON
};
// CatalogEntryToJSON writes the row with the dashboard's member names.
std::string CatalogEntryToJSON(const CatalogEntry& e);

class Registry {
 public:
  Registry() = default;
  // Register validates and appends an entry.
  base::Status Register(std::shared_ptr<const GuardrailCatalogEntry> entry);
  const GuardrailCatalogEntry* Get(std::string_view slug) const;
  std::vector<const GuardrailCatalogEntry*> GetByEvaluatorType(std::string_view type) const;
  std::vector<const GuardrailCatalogEntry*> GetByCategory(std::string_view category) const;
  std::vector<const GuardrailCatalogEntry*> All() const;
  std::vector<const GuardrailCatalogEntry*> Defaults() const;
  std::string MaxDefinitionVersion() const;
  // MergeCatalog merges the catalogue with stored records (governance
  // records skipped); custom rows follow only without a category filter.
  std::vector<CatalogEntry> MergeCatalog(const std::vector<storage::GuardrailConfigRecord>& records,
                                         std::string_view category) const;

 private:
  std::map<std::string, std::shared_ptr<const GuardrailCatalogEntry>, std::less<>> bySlug_;
  std::vector<std::shared_ptr<const GuardrailCatalogEntry>> order_;
};

std::shared_ptr<Registry> NewRegistry();

// DefaultRegistry builds the built-in catalogue on its first call; every
// later call returns the same registry or the same error.
base::Result<std::shared_ptr<const Registry>> DefaultRegistry();

// BuildBuiltinRegistry builds a new catalogue from the embedded files
// through `find` (tests give it a broken file set).
using FileFinder = std::string_view (*)(std::string_view path);
base::Result<std::shared_ptr<const Registry>> BuildBuiltinRegistry(FileFinder find);

base::Result<std::string> LoadPolicy(std::string_view slug);
base::Result<std::string> LoadSchema(std::string_view slug);
// ExtractDefaults: the non-null `default` of every property.
base::Result<json::Object> ExtractDefaults(std::string_view schema);

std::vector<CatalogEntry> EntriesFromRecords(const std::vector<storage::GuardrailConfigRecord>& records);
// ResolveName: the catalogue name of the slug, else the slug humanised.
std::string ResolveName(const Registry* registry, std::string_view slug);

}  // namespace orvik::guardrails
