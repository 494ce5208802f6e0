// `OfficialSource`: the registry source over the official MCP registry API
// (version 0). Search asks the server list for one page of up to 20
// servers, keeps the latest version of each and turns it into an entry that
// starts its npm package with npx, or reaches its remote by URL. Every entry
// is Verified; one carrying the registry's official metadata is Official.
//
// A package's environment variables become the entry's required and
// optional values; its package arguments become command-line arguments
// after the package name (those without a value that must be given are
// listed in RequiredArgs).
//
// The host comes from registry::Endpoints() when the source is made.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "src/registry/registry.h"

namespace orvik::http {
class Client;
}
namespace orvik::json {
class Value;
}

namespace orvik::registry::sources {

class OfficialSource : public Source {
 public:
  OfficialSource();

  bool Available() const override { return true; }
  std::string DisplayName() const override { return "MCP Registry"; }
  std::string Name() const override { return "official"; }
  base::Result<std::vector<ServerEntry>> Search(const base::Context& ctx, const std::string& query) const override;
  base::Result<std::optional<ServerEntry>> Get(const base::Context& ctx, const std::string& name) const override;

 private:
  std::shared_ptr<http::Client> client;
  std::string baseURL;
};

std::shared_ptr<OfficialSource> NewOfficialSource();

// convertServers turns the answer's server list into entries.
base::Result<std::vector<ServerEntry>> convertServers(const json::Value& answer);
std::string formatDisplayName(std::string_view name);
bool officialEntryMatchesName(std::string_view name, const ServerEntry& entry);

}  // namespace orvik::registry::sources
