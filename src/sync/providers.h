// What the Hub sync asks of the upstream aggregator: the tool-catalogue
// report and the summary of configured connectors for the heartbeat.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/time.h"
#include "lib/json/value.h"
#include "src/identity/catalog.h"

namespace orvik::sync {

// `ToolCatalogReport` is the tool catalogue sent to the Hub.
struct ToolCatalogReport {
  int64_t IdentityFormatVersion = 0;                   // "identity_format_version"
  std::string CatalogHash;                             // "catalog_hash"
  base::Time GeneratedAt = base::kZeroTime;            // "generated_at"
  std::vector<identity::GatewayCatalogServer> Servers;  // "servers", [] when empty
};

// `UpstreamSummary` is one configured connector in the heartbeat.
struct UpstreamSummary {
  std::string Name;       // "name"
  std::string Transport;  // "transport", left out when empty
  bool Enabled = false;   // "enabled"
  std::string Origin;     // "origin", left out when empty
};

// `ToolCatalogProvider` builds the catalogue on request; the sync relies on
// CatalogHash being the same for the same catalogue.
class ToolCatalogProvider {
 public:
  virtual ~ToolCatalogProvider() = default;
  virtual ToolCatalogReport ToolCatalogSnapshot(const base::Context& ctx) = 0;
};

// `UpstreamServersProvider` lists the configured connectors.
class UpstreamServersProvider {
 public:
  virtual ~UpstreamServersProvider() = default;
  virtual std::vector<::orvik::sync::UpstreamSummary> UpstreamSummary() = 0;
};

// ToJSON gives the JSON forms with the keys above; GeneratedAt is RFC 3339
// in UTC with up to nine fractional digits.
json::Value ToJSON(const ToolCatalogReport& r);
json::Value ToJSON(const UpstreamSummary& s);

}  // namespace orvik::sync
