/*
 * Merges the sources into one search. SearchDetailed asks each available source in list order,
 * tags every entry with its source, records failures and ranks the union with sortResults. Get and
 * ResolveSourceCoordinate instead stop at the first exact match. ParseSourceCoordinate underlies
 * EntryMatchesExact, QualifiedIdentifier and InstallIdentifier. ExtractShortName and
 * FormatDisplayName strip the same three prefixes by different rules.
 */
#include "src/registry/registry.h"

#include <utf8proc.h>

#include <set>

#include "lib/base/strings.h"

namespace orvik::registry {
namespace {

// The coordinate schemes, fixed at start-up.
const std::set<std::string, std::less<>>& Schemes() {
  static const std::set<std::string, std::less<>> schemes = {"npm", "pypi"};
  return schemes;
}

// True when b must come before a: official beats non-official, then verified beats unverified, and
// only then do more Downloads win; equal entries never swap.
bool ShouldSwap(const ServerEntry& a, const ServerEntry& b) {
  if (a.Official != b.Official) return !a.Official;
  if (a.Verified != b.Verified) return !a.Verified;
  return a.Downloads < b.Downloads;
}

bool CoordinateSourceMatchesScheme(const Source& source, std::string_view scheme) {
  std::string name = source.Name();
  return name == "official" || name == scheme;
}

// Puts sources named "official" ahead of the rest, each group in its given order, and drops null
// pointers, so the official registry is asked first whatever the caller's order.
std::vector<std::shared_ptr<const Source>> OfficialFirst(const std::vector<std::shared_ptr<const Source>>& sources) {
  std::vector<std::shared_ptr<const Source>> out;
  for (const auto& s : sources) {
    if (s && s->Name() == "official") out.push_back(s);
  }
  for (const auto& s : sources) {
    if (s && s->Name() != "official") out.push_back(s);
  }
  return out;
}

}  // namespace

Registry NewRegistry(std::vector<std::shared_ptr<const Source>> sources) { return Registry(std::move(sources)); }

SearchOutcome Registry::SearchDetailed(const base::Context& ctx, const std::string& query) const {
  SearchOutcome out;
  for (const auto& source : sources_) {
    if (!source || !source->Available()) continue;
    // Only sources actually asked are counted, so an unavailable source can never make AllFailed
    // true.
    ++out.Asked;
    auto entries = source->Search(ctx, query);
    if (!entries) {
      // A failing source is recorded and skipped; the other sources' results still count.
      out.Failures.push_back({source, entries.error()});
      continue;
    }
    for (auto& e : *entries) out.Results.push_back({std::move(e), source});
  }
  sortResults(out.Results);
  return out;
}

base::Result<std::vector<SearchResult>> Registry::Search(const base::Context& ctx, const std::string& query) const {
  return SearchDetailed(ctx, query).Results;
}

base::Result<std::optional<SearchResult>> Registry::Get(const base::Context& ctx,
                                                        const std::string& identifier) const {
  for (const auto& source : sources_) {
    if (!source || !source->Available()) continue;
    auto entry = source->Get(ctx, identifier);
    // A source error is treated like "not found" and the next source is tried.
    if (!entry || !entry->has_value()) continue;
    if (EntryMatchesExact(identifier, **entry)) {
      return std::optional<SearchResult>(SearchResult{std::move(**entry), source});
    }
  }
  return std::optional<SearchResult>();
}

void sortResults(std::vector<SearchResult>& results) {
  // Exchange sort: each position i takes the best of the rest by swapping, which is not stable;
  // A(5), B(5), C(10) ends as C, B, A.
  for (size_t i = 0; i < results.size(); ++i) {
    for (size_t j = i + 1; j < results.size(); ++j) {
      if (ShouldSwap(results[i].Entry, results[j].Entry)) std::swap(results[i], results[j]);
    }
  }
}

std::vector<SearchResult> FilterBySource(const std::vector<SearchResult>& results, std::string_view name) {
  std::vector<SearchResult> out;
  for (const auto& r : results) {
    if (r.Source && r.Source->Name() == name) out.push_back(r);
  }
  return out;
}

std::vector<SearchResult> FilterOfficial(const std::vector<SearchResult>& results) {
  std::vector<SearchResult> out;
  for (const auto& r : results) {
    if (r.Entry.Official) out.push_back(r);
  }
  return out;
}

ParsedCoordinate ParseSourceCoordinate(std::string_view text) {
  text = base::TrimSpace(text);
  size_t colon = text.find(':');
  if (colon == std::string_view::npos) return {};
  std::string scheme = base::ToLowerASCII(base::TrimSpace(text.substr(0, colon)));
  std::string value(base::TrimSpace(text.substr(colon + 1)));
  // Only the first colon splits, so "npm:a:b" gives value "a:b"; an unknown scheme such as
  // "github" fails.
  if (scheme.empty() || value.empty() || !Schemes().count(scheme)) return {};
  return {scheme, value, true};
}

base::Result<std::optional<SearchResult>> ResolveSourceCoordinate(
    const base::Context& ctx, std::string_view coordinate, const std::vector<std::shared_ptr<const Source>>& sources) {
  ParsedCoordinate parsed = ParseSourceCoordinate(coordinate);
  if (!parsed.OK) return std::optional<SearchResult>();
  // Built from the trimmed, lower-cased parts, so "NPM : x" is compared as "npm:x".
  const std::string normalized = parsed.Scheme + ":" + parsed.Value;
  std::optional<base::Error> first_err;
  for (const auto& source : OfficialFirst(sources)) {
    if (!CoordinateSourceMatchesScheme(*source, parsed.Scheme) || !source->Available()) continue;
    auto entry = source->Get(ctx, parsed.Value);
    if (!entry) {
      // Only the first error is kept, prefixed with the source's Name, and it is returned only
      // when no later source yields a match.
      if (!first_err) first_err = base::Wrap(entry.error(), source->Name());
      continue;
    }
    if (!entry->has_value() || !EntryMatchesExact(parsed.Value, **entry)) continue;
    // An official entry may match by Name yet launch another package, so it must carry this exact
    // coordinate.
    if (source->Name() == "official" && (*entry)->SourceCoordinate != normalized) continue;
    return std::optional<SearchResult>(SearchResult{std::move(**entry), source});
  }
  if (first_err) return *first_err;
  return std::optional<SearchResult>();
}

std::string ExtractShortName(std::string_view name) {
  size_t slash = name.rfind('/');
  std::string_view part = slash == std::string_view::npos ? name : name.substr(slash + 1);
  // Tried in this order and only the first match is removed: "mcp-server-github" gives "github",
  // "server-mcp-x" gives "mcp-x".
  for (std::string_view prefix : {"server-", "mcp-server-", "mcp-"}) {
    if (base::HasPrefix(part, prefix)) return std::string(part.substr(prefix.size()));
  }
  return std::string(part);
}

bool EntryMatchesExact(std::string_view identifier, const ServerEntry& entry) {
  if (identifier == entry.Name) return true;
  ParsedCoordinate c = ParseSourceCoordinate(entry.SourceCoordinate);
  return c.OK && c.Value == identifier;
}

bool QualifiedIdentifier(std::string_view text) {
  return ParseSourceCoordinate(text).OK || text.find('/') != std::string_view::npos;
}

std::string InstallIdentifier(const ServerEntry& entry) {
  // A name that has a "/" or is itself a coordinate installs by name; an unscoped name such as
  // "filesystem-mcp" installs by its coordinate "npm:filesystem-mcp".
  if (QualifiedIdentifier(entry.Name) || !ParseSourceCoordinate(entry.SourceCoordinate).OK) return entry.Name;
  return entry.SourceCoordinate;
}

std::string FormatDisplayName(std::string_view name) {
  std::string_view text = name;
  if (base::HasPrefix(text, "@")) {
    size_t slash = text.find('/');
    if (slash != std::string_view::npos) text = text.substr(slash + 1);
  }
  // Each prefix is trimmed in turn, not just the first match, so "server-mcp-x" becomes "x".
  for (std::string_view prefix : {"server-", "mcp-server-", "mcp-"}) text = base::TrimPrefix(text, prefix);
  if (text.empty()) return "";
  base::Rune first = base::DecodeRune(text, 0);
  std::string out;
  // A lone invalid byte decodes as U+FFFD of size one; it is copied unchanged instead of being
  // written as a replacement character.
  if (first.value == 0xFFFD && first.size == 1) {
    out += text[0];  // an invalid byte stays as it is
  } else {
    base::AppendRune(out, static_cast<char32_t>(utf8proc_toupper(static_cast<utf8proc_int32_t>(first.value))));
  }
  out.append(text.substr(first.size));
  return out;
}

}  // namespace orvik::registry
