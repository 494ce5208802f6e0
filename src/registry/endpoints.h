// Where the registries live. The public hosts are the defaults; tests point
// the sources at local fakes with ScopedEndpoints.
//
//   registry::ScopedEndpoints fake({.NPMRegistry = srv.Base(), .NPMDownloads = srv.Base(),
//                                   .OfficialAPI = srv.Base() + "/v0"});
//
// Thread safety: Endpoints() may be read from any thread; overriding is for
// tests, while no search runs.
#pragma once

#include <string>

namespace orvik::registry {

struct RegistryEndpoints {
  // NPMRegistry is the npm registry's root: the search API is
  // "<root>/-/v1/search", a package document "<root>/<escaped name>".
  std::string NPMRegistry = "https://registry.npmjs.org";
  // NPMDownloads is the downloads API's root ("<root>/downloads/point/...").
  std::string NPMDownloads = "https://api.npmjs.org";
  // OfficialAPI is the official MCP registry's version-0 root.
  std::string OfficialAPI = "https://registry.modelcontextprotocol.io/v0";
  // The web addresses shown to people.
  std::string NPMWebsite = "https://www.npmjs.com";
  std::string OfficialWebsite = "https://registry.modelcontextprotocol.io";
  std::string NPMSearchPage = "https://www.npmjs.com/search?q=mcp-server";
};

// Endpoints returns the settings in force.
RegistryEndpoints Endpoints();

// ScopedEndpoints replaces the settings until it is destroyed.
class ScopedEndpoints {
 public:
  explicit ScopedEndpoints(RegistryEndpoints endpoints);
  ~ScopedEndpoints();
  ScopedEndpoints(const ScopedEndpoints&) = delete;
  ScopedEndpoints& operator=(const ScopedEndpoints&) = delete;

 private:
  RegistryEndpoints saved_;
};

}  // namespace orvik::registry
