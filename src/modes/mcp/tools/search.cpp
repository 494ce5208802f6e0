/*
 * Implements the connector search tool: it queries the official registry and npm, then returns the
 * hits both as numbered text for the model and as structured JSON matching a declared output
 * schema. Each hit becomes a SearchResultDTO whose fields are cleaned and byte-capped by Field,
 * while the text view runs the raw entry fields through sanitizeRegistryText, which folds
 * whitespace and caps at 120 code points. Both views are built from the same filtered and limited
 * list, so their counts agree.
 */
#include <fmt/format.h>

#include <chrono>

#include "lib/base/strings.h"

#include "src/modes/mcp/tools/internal.h"
#include "src/modes/mcp/tools/search.h"
#include "src/registry/endpoints.h"
#include "src/registry/registry.h"
#include "src/registry/sources/npm.h"
#include "src/registry/sources/official.h"
#include "src/registry/text.h"

namespace orvik::mcptools {
namespace {

// Bounds for registry text in structured results: generous for what a
// registry legitimately says, far below what would flood the model.
constexpr size_t kMaxIdentifierBytes = 256;
constexpr size_t kMaxDescriptionBytes = 2048;

// Cleans before cutting, so the byte cap applies to the cleaned text.
std::string Field(std::string_view text, size_t max) { return registry::CutText(registry::CleanText(text), max); }

// count is the number of DTOs passed in, so error paths that pass none report 0.
json::Value SearchOutputJSON(const std::string& query, const std::vector<SearchResultDTO>& results) {
  json::Array arr;
  for (const auto& r : results) arr.push_back(SearchResultDTOJSON(r));
  return json::Value(json::Object{{"query", json::Value(query)},
                                  {"count", json::Value(static_cast<int64_t>(results.size()))},
                                  {"results", json::Value(std::move(arr))}});
}

// query, count and results are all required, which is why even the error paths in the handler fill
// structured content.
json::Value searchOutputSchema() {
  json::Object results{{"type", json::Value("array")},
                       {"description",
                        json::Value("Matching connectors. Pass a result's 'installName' to orvik_add to install it.")},
                       {"items", searchResultItemSchema()}};
  return ObjectSchema({{"query", Prop("string", "The search query that produced these results.")},
                       {"count", Prop("integer", "Number of results returned.")},
                       {"results", json::Value(std::move(results))}},
                      {"query", "count", "results"});
}

}  // namespace

// Produces single-line text for the text view: each whitespace run, ASCII or one of the recognised
// multi-byte spaces, becomes one space, leading and trailing runs vanish, and the result is at
// most 120 code points.
std::string sanitizeRegistryText(std::string_view text) {
  // CleanText already turns controls and line breaks into blanks or drops
  // them; what is left is folded to single spaces.
  std::string clean = registry::CleanText(text);
  std::string out;
  bool pending_space = false;
  // Walks bytes, but a recognised multi-byte space is consumed whole so it is never split.
  for (size_t i = 0; i < clean.size();) {
    unsigned char c = static_cast<unsigned char>(clean[i]);
    bool space = c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
    size_t len = 1;
    if (c == 0xc2 && i + 1 < clean.size() && static_cast<unsigned char>(clean[i + 1]) == 0xa0) {
      space = true, len = 2;  // no-break space
    } else if (c == 0xe3 && clean.compare(i, 3, "\xe3\x80\x80") == 0) {
      space = true, len = 3;  // ideographic space
    } else if (c == 0xe2 && i + 2 < clean.size()) {
      unsigned char b = static_cast<unsigned char>(clean[i + 1]), d = static_cast<unsigned char>(clean[i + 2]);
      if ((b == 0x80 && (d <= 0x8a || d == 0xa8 || d == 0xa9 || d == 0xaf)) || (b == 0x81 && d == 0x9f)) {
        space = true, len = 3;  // the general-punctuation spaces and separators
      }
    }
    if (space) {
      // pending_space is set only once out has text, which drops leading spaces; the single space
      // is written only before the next kept byte, so trailing runs drop and inner runs collapse.
      pending_space = !out.empty();
      i += len;
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    out.push_back(clean[i]);
    ++i;
  }
  // Bound to 120 code points.
  size_t points = 0, cut = out.size(), cut117 = out.size();
  // Counts code points by skipping UTF-8 continuation bytes; cut117 marks where the 118th begins
  // and cut where the 121st begins.
  for (size_t i = 0; i < out.size(); ++i) {
    if ((static_cast<unsigned char>(out[i]) & 0xc0) == 0x80) continue;
    if (points == 117) cut117 = i;
    if (points == 120) {
      cut = i;
      break;
    }
    ++points;
  }
  // Only text longer than 120 code points is cut, to 117 plus "...", which is 120 again; 150 ASCII
  // letters give 117 letters and the dots, while exactly 120 stay whole.
  if (cut < out.size()) return out.substr(0, cut117) + "...";
  return out;
}

// Examples: 999 gives "999", 1500 gives "1.5k", 2500000 gives "2.5M"; negative counts print as
// plain integers.
std::string formatDownloads(int64_t count) {
  if (count >= 1000000) return fmt::format("{:.1f}M", static_cast<double>(count) / 1e6);
  if (count < 1000) return std::to_string(count);
  return fmt::format("{:.1f}k", static_cast<double>(count) / 1e3);
}

// Identifiers get the small cap, free text and links the large one; link fields pass through
// CleanLinkTarget first, and a hit without a source gets an empty source name.
SearchResultDTO toSearchDTO(const registry::SearchResult& hit) {
  const auto& e = hit.Entry;
  SearchResultDTO d;
  d.Name = Field(e.Name, kMaxIdentifierBytes);
  d.InstallName = Field(registry::InstallIdentifier(e), kMaxIdentifierBytes);
  d.DisplayName = Field(e.DisplayName, kMaxIdentifierBytes);
  d.Description = Field(e.Description, kMaxDescriptionBytes);
  d.Source = hit.Source ? hit.Source->DisplayName() : "";
  d.Version = Field(e.Version, kMaxIdentifierBytes);
  d.Author = Field(e.Author, kMaxIdentifierBytes);
  d.Homepage = Field(registry::CleanLinkTarget(e.Homepage), kMaxDescriptionBytes);
  d.Repository = Field(registry::CleanLinkTarget(e.Repository), kMaxDescriptionBytes);
  for (const auto& env : e.RequiredEnv) d.RequiredEnv.push_back(Field(env, kMaxIdentifierBytes));
  d.WeeklyDownloads = e.WeeklyDownloads;
  d.Official = e.Official;
  d.Verified = e.Verified;
  return d;
}

// name and source are always written, matching the schema's required list; other empty strings,
// zero downloads and false flags are omitted.
json::Value SearchResultDTOJSON(const SearchResultDTO& d) {
  json::Object o{{"name", json::Value(d.Name)}};
  auto opt = [&o](const char* key, const std::string& v) {
    if (!v.empty()) o.Set(key, json::Value(v));
  };
  opt("installName", d.InstallName);
  opt("displayName", d.DisplayName);
  opt("description", d.Description);
  o.Set("source", json::Value(d.Source));
  opt("version", d.Version);
  opt("author", d.Author);
  opt("homepage", d.Homepage);
  opt("repository", d.Repository);
  if (!d.RequiredEnv.empty()) {
    json::Array env;
    for (const auto& e : d.RequiredEnv) env.push_back(json::Value(e));
    o.Set("requiredEnv", json::Value(std::move(env)));
  }
  if (d.WeeklyDownloads != 0) o.Set("weeklyDownloads", json::Value(d.WeeklyDownloads));
  if (d.Official) o.Set("official", json::Value(true));
  if (d.Verified) o.Set("verified", json::Value(true));
  return json::Value(std::move(o));
}

// Only name and source are required because they are the only fields SearchResultDTOJSON always
// writes.
json::Value searchResultItemSchema() {
  auto bare = [](const char* type) { return json::Value(json::Object{{"type", json::Value(type)}}); };
  json::Object env{{"type", json::Value("array")},
                   {"description", json::Value("Environment variables that must be set; collect these before calling "
                                               "orvik_add.")},
                   {"items", bare("string")}};
  json::Object props{
      {"name", Prop("string", "Canonical connector identifier.")},
      {"installName",
       Prop("string", "The exact string to pass to orvik_add to install this connector. Usually equals 'name', but a "
                      "bare npm package name is only installable via its 'npm:' coordinate, so prefer this field over "
                      "'name' when calling orvik_add.")},
      {"displayName", bare("string")},
      {"description", bare("string")},
      {"source", Prop("string", "Registry source the result came from.")},
      {"version", bare("string")},
      {"author", bare("string")},
      {"homepage", bare("string")},
      {"repository", bare("string")},
      {"requiredEnv", json::Value(std::move(env))},
      {"weeklyDownloads", bare("integer")},
      {"official", Prop("boolean", "Listed in the official MCP Registry. Not a publisher-identity guarantee.")},
      {"verified", Prop("boolean", "Reserved; not currently a publisher-identity guarantee.")},
  };
  return json::Value(json::Object{{"type", json::Value("object")},
                                  {"properties", json::Value(std::move(props))},
                                  {"required", json::Value(json::Array{json::Value("name"), json::Value("source")})}});
}

std::string renderSearchText(const std::string& query, const std::vector<registry::SearchResult>& hits) {
  const std::string& q = query;
  // Empty hits yield pointers to the two browse pages instead of a list.
  if (hits.empty()) {
    auto ep = registry::Endpoints();
    return "No connectors found matching '" + q + "'.\n\nTry different search terms or browse:\n- " +
           ep.OfficialWebsite + "\n- " + ep.NPMSearchPage;
  }
  std::string out = "Found " + std::to_string(hits.size()) + " connector(s) matching '" + q + "':\n\n";
  int n = 0;
  // Numbering starts at 1; Official wins over Verified when both are set, and only present fields
  // add lines.
  for (const auto& hit : hits) {
    const auto& e = hit.Entry;
    out += std::to_string(++n) + ". **" + sanitizeRegistryText(e.Name) + "**";
    out += " [" + (hit.Source ? hit.Source->DisplayName() : std::string()) + "]";
    if (e.Official) {
      out += " ★ Official";
    } else if (e.Verified) {
      out += " ✓ Verified";
    }
    out += "\n";
    if (!e.Description.empty()) out += "   " + sanitizeRegistryText(e.Description) + "\n";
    std::vector<std::string> parts;
    if (!e.Version.empty()) parts.push_back("v" + sanitizeRegistryText(e.Version));
    if (!e.Author.empty()) parts.push_back("by " + sanitizeRegistryText(e.Author));
    // Downloads appear only when positive, while the JSON view includes any non-zero count.
    if (e.WeeklyDownloads > 0) parts.push_back(formatDownloads(e.WeeklyDownloads) + "/week");
    if (!parts.empty()) out += "   " + base::JoinStrings(parts, " · ") + "\n";
    if (!e.RequiredEnv.empty()) {
      std::vector<std::string> env;
      for (const auto& v : e.RequiredEnv) env.push_back(sanitizeRegistryText(v));
      out += "   Requires: " + base::JoinStrings(env, ", ") + "\n";
    }
    out += "\n";
  }
  // The example install uses the first hit, which exists because the empty case returned earlier.
  out += "Use orvik_add to install any of these servers (e.g., orvik_add with server=\"" +
         sanitizeRegistryText(registry::InstallIdentifier(hits.front().Entry)) + "\").";
  return out;
}

void registerSearchTool(Dependencies deps) {
  json::Object props{
      {"query", Prop("string", "Search query (e.g., 'filesystem', 'github', 'database')")},
      {"limit", Prop("integer", "Maximum number of results (default: 10)")},
      {"source", Prop("string", "Filter by source: 'official' or 'npm'. Omit to search all sources.")},
  };
  mcp::Tool tool = Declare(deps, "orvik_search", "Search Connectors",
                           "Search for MCP servers in the official registry and npm. Returns server names, "
                           "descriptions, and installation info. Use orvik_add to install any result as a connector.",
                           ObjectSchema(std::move(props), {"query"}), searchOutputSchema(),
                           {.read_only = true, .open_world = true});
  // The handler captures nothing from deps; each call builds its own registry.
  AddManagementTool(deps, std::move(tool),
                    [](const base::Context& ctx, mcp::ServerSession&,
                       const mcp::CallToolParams& params) -> base::Result<mcp::CallToolResult> {
                      std::string query, source;
                      int64_t limit = 0;
                      if (auto st = DecodeArgs(params.arguments, {{.key = "query", .text = &query},
                                                                  {.key = "limit", .integer = &limit},
                                                                  {.key = "source", .text = &source}});
                          !st) {
                        return st.error();
                      }
                      // Even this error carries structured content, so the output still has every
                      // field the schema requires.
                      if (query.empty()) {
                        auto r = errResult("Error: 'query' parameter is required.");
                        r.structured_content = SearchOutputJSON("", {});
                        return r;
                      }
                      // limit starts at 0, so if it is not set, or is zero or negative, 10 is
                      // used.
                      if (limit <= 0) limit = 10;
                      auto reg = registry::NewRegistry({registry::sources::NewOfficialSource(),
                                                        registry::sources::NewNPMSource()});
                      // The search is bounded to 15 seconds; cancel releases the timeout context
                      // once the search returns.
                      auto [search_ctx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(15));
                      auto hits = reg.Search(search_ctx, query);
                      cancel();
                      if (!hits) {
                        auto r = errResult("Error searching registries: " + hits.error().message() +
                                           "\n\nPlease try again.");
                        r.structured_content = SearchOutputJSON(query, {});
                        return r;
                      }
                      std::vector<registry::SearchResult> kept = *hits;
                      // Source filtering runs before the limit, so limit 5 with source "npm"
                      // returns up to five npm hits rather than the npm hits among the first five
                      // overall.
                      if (!source.empty()) kept = registry::FilterBySource(kept, source);
                      if (static_cast<int64_t>(kept.size()) > limit) kept.resize(static_cast<size_t>(limit));
                      std::vector<SearchResultDTO> dtos;
                      for (const auto& h : kept) dtos.push_back(toSearchDTO(h));
                      // Text and structured views come from the same kept list, so the text's
                      // count matches the JSON count.
                      return mcp::CallToolResult{.content = {mcp::Content::Text(renderSearchText(query, kept))},
                                                 .structured_content = SearchOutputJSON(query, dtos)};
                    });
}

}  // namespace orvik::mcptools
