/*
 * Turns the sync's catalogue report and connector summaries into JSON objects. The report carries
 * its hash, version, formatted time and each server's own identity JSON. A summary leaves out an
 * empty transport or origin.
 */
#include "src/sync/providers.h"

namespace orvik::sync {

json::Value ToJSON(const ToolCatalogReport& r) {
  json::Object o;
  o.Set("identity_format_version", r.IdentityFormatVersion);
  o.Set("catalog_hash", r.CatalogHash);
  o.Set("generated_at", base::FormatRFC3339Nano(r.GeneratedAt));
  json::Array servers;
  for (const auto& s : r.Servers) servers.push_back(identity::ToJSON(s));
  o.Set("servers", std::move(servers));
  return o;
}

json::Value ToJSON(const UpstreamSummary& s) {
  json::Object o;
  o.Set("name", s.Name);
  if (!s.Transport.empty()) o.Set("transport", s.Transport);
  o.Set("enabled", s.Enabled);
  if (!s.Origin.empty()) o.Set("origin", s.Origin);
  return o;
}

}  // namespace orvik::sync
