/*
 * Turns the reported tool catalogue records into JSON objects and checks a connector entry before
 * it is reported. The server's JSON nests each tool's object under "tools", so an empty tool list
 * still writes an empty array.
 */
#include "src/identity/catalog.h"

#include <string>

namespace orvik::identity {

json::Value ToJSON(const ToolEntry& e) {
  json::Object o;
  o.Set("name", e.Name);
  if (!e.Title.empty()) o.Set("title", e.Title);
  if (!e.Description.empty()) o.Set("description", e.Description);
  // Optional flags are written only when set, so an explicit false is kept while an unset flag
  // leaves the key out.
  if (e.ReadOnly) o.Set("read_only", *e.ReadOnly);
  if (e.Destructive) o.Set("destructive", *e.Destructive);
  return o;
}

// The checks run in field order and return at the first failure.
base::Status GatewayCatalogServer::Validate() const {
  if (ConfigLabel.empty()) return base::New("gateway catalog server: config_label is required");
  if (IdentityValue.empty()) return base::New("gateway catalog server: server_identity is required");
  // The limit counts bytes, not characters. An identity of exactly kMaxServerIdentityBytes bytes
  // passes.
  if (IdentityValue.size() > kMaxServerIdentityBytes) {
    return base::New("gateway catalog server: server_identity exceeds " + std::to_string(kMaxServerIdentityBytes) +
                     " bytes");
  }
  if (Transport.empty()) return base::New("gateway catalog server: transport is required");
  if (ContentHash.empty()) return base::New("gateway catalog server: content_hash is required");
  return base::Ok();
}

json::Value ToJSON(const GatewayCatalogServer& s) {
  json::Object o;
  o.Set("config_label", s.ConfigLabel);
  o.Set("server_identity", s.IdentityValue);
  o.Set("transport", s.Transport);
  if (!s.ServerName.empty()) o.Set("server_name", s.ServerName);
  if (!s.ServerVersion.empty()) o.Set("server_version", s.ServerVersion);
  o.Set("content_hash", s.ContentHash);
  json::Array tools;
  for (const auto& t : s.Tools) tools.push_back(ToJSON(t));
  o.Set("tools", std::move(tools));
  return o;
}

}  // namespace orvik::identity
