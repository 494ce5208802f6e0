// Package registry: the common model of connector search.
//
// A `Source` answers searches and exact look-ups against one outside
// catalogue of MCP servers; `Registry` asks an ordered list of them, labels
// every answer with its source and ranks the union. The package also owns
// source coordinates ("npm:" followed by a package name) and the naming
// rules that turn an entry into a default connector name and into the text
// it is installed by.
//
//   auto reg = registry::NewRegistry({sources::NewOfficialSource(), sources::NewNPMSource()});
//   auto found = reg.SearchDetailed(ctx, "filesystem");  // results plus the sources that failed
//   for (const auto& r : found.Results) Show(r.Entry, r.Source->DisplayName());
//
// Thread safety: a Registry is read-only once built and may be shared;
// Search and Get ask the sources one after another on the caller's thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/result.h"

namespace orvik::registry {

// `ServerEntry` is one MCP server as a source reports it.
struct ServerEntry {
  std::string Name;              // identifier at its source
  std::string DisplayName;       // short label made from the name
  std::string Description;
  std::string Source;            // "official" or "npm"
  std::string SourceCoordinate;  // "npm:<package>" when launched from that package
  std::string Version;
  std::string Author;      // npm only
  std::string Homepage;    // npm only
  std::string Repository;  // URL of the source repository
  std::string Command;     // "npx" whenever set
  std::vector<std::string> Args;
  std::string URL;  // official registry only
  std::vector<std::string> RequiredEnv;
  std::optional<std::map<std::string, std::string>> OptionalEnv;  // absent when none
  // RequiredArgs names command-line arguments the package needs that the
  // registry gives no value for; the user must supply them.
  std::vector<std::string> RequiredArgs;
  int64_t Downloads = 0;        // ranking weight
  int64_t WeeklyDownloads = 0;  // last week's npm downloads, 0 when unknown
  std::string LastUpdated;      // RFC 3339, npm package look-up only
  bool Official = false;
  bool Verified = false;
};

// `Source` is the interface of one registry.
class Source {
 public:
  virtual ~Source() = default;
  virtual bool Available() const = 0;
  virtual std::string DisplayName() const = 0;
  // Get is an exact look-up; none with no error means "not found".
  virtual base::Result<std::optional<ServerEntry>> Get(const base::Context& ctx, const std::string& name) const = 0;
  virtual std::string Name() const = 0;
  virtual base::Result<std::vector<ServerEntry>> Search(const base::Context& ctx, const std::string& query) const = 0;
};

// `SearchResult` is an entry with the source that produced it.
struct SearchResult {
  ServerEntry Entry;
  std::shared_ptr<const registry::Source> Source;
};

// SourceFailure is one source that could not answer a search.
struct SourceFailure {
  std::shared_ptr<const registry::Source> Source;
  base::Error Err;
};

// SearchOutcome is a ranked search with the sources that failed, so a
// caller can tell "nothing found" from "nothing could be asked".
struct SearchOutcome {
  std::vector<SearchResult> Results;
  std::vector<SourceFailure> Failures;
  // Asked counts the sources that were available and asked.
  int Asked = 0;
  // AllFailed: at least one source was asked and every one failed.
  bool AllFailed() const { return Asked > 0 && static_cast<int>(Failures.size()) == Asked; }
};

// `Registry` is a fixed, ordered list of sources.
class Registry {
 public:
  explicit Registry(std::vector<std::shared_ptr<const Source>> sources) : sources_(std::move(sources)) {}

  // `Search` asks every available source in order, drops the ones that
  // fail, and returns the ranked union. Never fails.
  base::Result<std::vector<SearchResult>> Search(const base::Context& ctx, const std::string& query) const;
  // SearchDetailed is Search that also reports which sources failed.
  SearchOutcome SearchDetailed(const base::Context& ctx, const std::string& query) const;
  // `Get` returns the first source's entry that matches identifier exactly
  // (`EntryMatchesExact`), or none. Never fails.
  base::Result<std::optional<SearchResult>> Get(const base::Context& ctx, const std::string& identifier) const;

  const std::vector<std::shared_ptr<const Source>>& sources() const { return sources_; }

 private:
  std::vector<std::shared_ptr<const Source>> sources_;
};

// `NewRegistry` returns a Registry over the given sources in their order.
Registry NewRegistry(std::vector<std::shared_ptr<const Source>> sources);

// `sortResults` ranks in place: official first, then verified, then by
// Downloads from high to low, by the exchange sort the order depends on.
void sortResults(std::vector<SearchResult>& results);

// `FilterBySource` keeps the results whose source's Name equals name
// exactly (case-sensitive); `FilterOfficial` the official entries.
std::vector<SearchResult> FilterBySource(const std::vector<SearchResult>& results, std::string_view name);
std::vector<SearchResult> FilterOfficial(const std::vector<SearchResult>& results);

// ParsedCoordinate is a source coordinate split into scheme and value.
struct ParsedCoordinate {
  std::string Scheme;
  std::string Value;
  bool OK = false;
};

// `ParseSourceCoordinate` splits "scheme:value" (trimmed, scheme
// lower-cased, in the scheme set "npm", "pypi", both parts non-empty).
ParsedCoordinate ParseSourceCoordinate(std::string_view text);

// `ResolveSourceCoordinate` looks a coordinate up in the sources, the
// official one first; an official entry counts only when it carries
// exactly that coordinate. None and no error when nothing counts and no
// source failed; else the first source error as "<source>: <error>".
base::Result<std::optional<SearchResult>> ResolveSourceCoordinate(
    const base::Context& ctx, std::string_view coordinate, const std::vector<std::shared_ptr<const Source>>& sources);

// `ExtractShortName` is the default connector name of an entry name: the
// part after the last "/", without the first of "server-", "mcp-server-",
// "mcp-" it begins with.
std::string ExtractShortName(std::string_view name);

// `EntryMatchesExact`: identifier equals the entry's Name or the value of
// its SourceCoordinate (exact, case-sensitive).
bool EntryMatchesExact(std::string_view identifier, const ServerEntry& entry);

// `QualifiedIdentifier`: a source coordinate, or a text containing "/".
bool QualifiedIdentifier(std::string_view text);

// `InstallIdentifier` is the text `add` installs the entry by.
std::string InstallIdentifier(const ServerEntry& entry);

// FormatDisplayName is the display-name rule both sources share: after the
// scope of "@scope/name", strip "server-", "mcp-server-" and "mcp-" in turn
// and upper-case the first character.
std::string FormatDisplayName(std::string_view name);

}  // namespace orvik::registry
