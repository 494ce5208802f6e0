// `NPMSource`: the registry source over the npm registry. Search runs the
// registry's full-text search for the user's words plus "mcp server",
// keeps packages that look like MCP servers and contain the words, and
// fetches each kept package's downloads of the last week in parallel. Get
// reads one package document.
//
// Hosts come from registry::Endpoints() when the source is made.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "src/registry/registry.h"

namespace orvik::http {
class Client;
}
namespace orvik::json {
class Value;
}

namespace orvik::registry::sources {

class NPMSource : public Source {
 public:
  NPMSource();

  bool Available() const override { return true; }
  std::string DisplayName() const override { return "npm"; }
  std::string Name() const override { return "npm"; }
  base::Result<std::vector<ServerEntry>> Search(const base::Context& ctx, const std::string& query) const override;
  base::Result<std::optional<ServerEntry>> Get(const base::Context& ctx, const std::string& name) const override;

  // fetchDownloads is the package's downloads of the last week; every
  // failure gives 0.
  int64_t fetchDownloads(const base::Context& ctx, const std::string& name) const;
  // fetchDownloadsParallel fills WeeklyDownloads of every entry, one task
  // per entry, and returns when all are done.
  void fetchDownloadsParallel(const base::Context& ctx, std::vector<ServerEntry>& entries) const;

 private:
  std::shared_ptr<http::Client> client;
  std::string baseURL;  // the search API
  std::string registryRoot;
  std::string downloadsRoot;
};

std::shared_ptr<NPMSource> NewNPMSource();

// The filters and the conversion, exposed for their tests.
bool isMCPRelated(std::string_view name, std::string_view description, const std::vector<std::string>& keywords);
bool matchesQuery(std::string_view name, std::string_view description, std::string_view lower_query);
// filterAndConvert turns a search answer's objects into entries.
base::Result<std::vector<ServerEntry>> filterAndConvert(const json::Value& answer, std::string_view query);
// convertPackage turns a package document into an entry; none when the
// package does not look like an MCP server (`isMCPPackage`).
base::Result<std::optional<ServerEntry>> convertPackage(const json::Value& document);
std::string formatNPMDisplayName(std::string_view name);
// EscapePackageName escapes a package name as one path segment: all but
// letters, digits and - . _ ~ $ & + : = @ is percent-encoded.
std::string EscapePackageName(std::string_view name);
// PersonName reads an npm person: an object's "name", or the name part of
// the text form "Name <email> (url)".
std::string PersonName(const json::Value& person);
// RepositoryURL reads an npm repository: an object's "url", or the text
// form ("owner/repo", "github:owner/repo", a URL).
std::string RepositoryURL(const json::Value& repository);

}  // namespace orvik::registry::sources
