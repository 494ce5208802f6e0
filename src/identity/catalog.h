// Records of the tool catalogue a gateway reports to the Hub: one
// `GatewayCatalogServer` per connector with its `ToolEntry` list.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "lib/base/result.h"
#include "lib/json/value.h"

namespace orvik::identity {

// `ToolEntry` is one reported tool.
struct ToolEntry {
  std::string Name;                  // "name"
  std::string Title;                 // "title", left out when empty
  std::string Description;           // "description", left out when empty
  std::optional<bool> ReadOnly;      // "read_only", left out when absent
  std::optional<bool> Destructive;   // "destructive", left out when absent
};

// `GatewayCatalogServer` is one reported connector.
struct GatewayCatalogServer {
  std::string ConfigLabel;    // "config_label"
  std::string IdentityValue;  // "server_identity"
  std::string Transport;      // "transport"
  std::string ServerName;     // "server_name", left out when empty
  std::string ServerVersion;  // "server_version", left out when empty
  std::string ContentHash;    // "content_hash"
  std::vector<ToolEntry> Tools;  // "tools", [] when empty

  // Validate names the first missing field of a valid report entry
  // ("gateway catalog server: config_label is required", then
  // server_identity, an identity over kMaxServerIdentityBytes, transport
  // and content_hash).
  base::Status Validate() const;
};

inline constexpr size_t kMaxServerIdentityBytes = 1024;

// ToJSON gives the records' JSON forms with the keys above, in that order.
json::Value ToJSON(const ToolEntry& e);
json::Value ToJSON(const GatewayCatalogServer& s);

}  // namespace orvik::identity
