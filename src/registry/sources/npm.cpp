/*
 * Turns npm registry search answers and package documents into ServerEntry values. Search builds a
 * search URL from the registry root, then fetches and decodes the answer. It keeps the objects
 * that filterAndConvert finds MCP-related and matching the query, then fills each entry's weekly
 * downloads with one thread per entry. Get fetches one package document by its escaped name,
 * converts it with convertPackage and adds its weekly downloads. The constructor reads the three
 * URL roots from Endpoints() once, so a source keeps the hosts it was made with; download counts
 * are best effort and their failures become 0.
 */
#include "src/registry/sources/npm.h"

#include <algorithm>
#include <cmath>
#include <thread>

#include "lib/base/strings.h"
#include "lib/http/client.h"
#include "lib/json/value.h"
#include "src/registry/endpoints.h"
#include "src/registry/sources/internal/fetch.h"

namespace orvik::registry::sources {
namespace {

using internal::Fetch;

// Bytes kept as they are in a package-name path segment; '/' is not among them, so the slash in a
// scoped name gets encoded.
bool IsUnreservedInName(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '.' ||
         c == '_' || c == '~' || c == '$' || c == '&' || c == '+' || c == ':' || c == '=' || c == '@';
}

std::string TrimSlash(std::string s) {
  while (!s.empty() && s.back() == '/') s.pop_back();
  return s;
}

// Lets results with different value types be checked in one loop: a success maps to no error, a
// failure to its error.
template <class T>
std::optional<base::Error> FailureOf(const base::Result<T>& r) {
  if (r) return std::nullopt;
  return r.error();
}

// Fields shared by search conversion and package conversion; the entry runs the package with npx
// -y. Official is set only for names under the "@modelcontextprotocol/" scope, and Verified is
// always false for npm entries.
ServerEntry BaseEntry(const std::string& name) {
  ServerEntry e;
  e.Name = name;
  e.DisplayName = formatNPMDisplayName(name);
  e.Source = "npm";
  e.SourceCoordinate = "npm:" + name;
  e.Command = "npx";
  e.Args = {"-y", name};
  e.Official = base::HasPrefix(name, "@modelcontextprotocol/");
  e.Verified = false;
  return e;
}

}  // namespace

// Endpoints() is read here rather than per call, so tests must install their endpoints before
// making the source.
NPMSource::NPMSource()
    : client(internal::NewClient()),
      baseURL(TrimSlash(Endpoints().NPMRegistry) + "/-/v1/search"),
      registryRoot(TrimSlash(Endpoints().NPMRegistry)),
      downloadsRoot(TrimSlash(Endpoints().NPMDownloads)) {}

std::shared_ptr<NPMSource> NewNPMSource() { return std::make_shared<NPMSource>(); }

std::string EscapePackageName(std::string_view name) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : name) {
    if (IsUnreservedInName(c)) {
      out += static_cast<char>(c);
    } else {
      // Percent-encodes one byte as two uppercase hex digits, high nibble first: '/' (0x2F)
      // becomes "%2F" and a space (0x20) "%20". The byte is unsigned, so bytes at or above 0x80
      // encode the same way.
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

std::string formatNPMDisplayName(std::string_view name) { return FormatDisplayName(name); }

// Any one of three hints is enough: the lowercased name contains one of the words below, a
// lowercased keyword equals one of three exact words, or the lowercased description contains "mcp
// server" or "model context protocol". A keyword such as "mcp-tools" matches none of them.
bool isMCPRelated(std::string_view name, std::string_view description, const std::vector<std::string>& keywords) {
  std::string lname = base::ToLowerASCII(name);
  for (std::string_view hint : {"mcp", "model-context-protocol", "modelcontextprotocol"}) {
    if (base::Contains(lname, hint)) return true;
  }
  for (const std::string& k : keywords) {
    std::string lk = base::ToLowerASCII(k);
    if (lk == "mcp" || lk == "mcp-server" || lk == "model-context-protocol") return true;
  }
  std::string ldesc = base::ToLowerASCII(description);
  return base::Contains(ldesc, "mcp server") || base::Contains(ldesc, "model context protocol");
}

bool matchesQuery(std::string_view name, std::string_view description, std::string_view lower_query) {
  // The caller passes the query already lowercased, and an empty query keeps every entry. The
  // query is matched as one substring, so "git hub" does not match "github".
  if (lower_query.empty()) return true;
  return base::Contains(base::ToLowerASCII(name), lower_query) ||
         base::Contains(base::ToLowerASCII(description), lower_query);
}

std::string PersonName(const json::Value& person) {
  // A person object yields its "name"; any type other than object or string yields an empty
  // string.
  if (person.IsObject()) return person.GetString("name");
  if (!person.IsString()) return "";
  // "Barney Rubble <b@rubble.com> (http://barnyrubble.tumblr.com/)"
  std::string_view text = person.AsString();
  // The name is everything before the first '<' or '(', so "Name <email> (url)" gives "Name". With
  // neither character present, find_first_of returns npos and the whole text is kept before
  // trimming.
  size_t cut = text.find_first_of("<(");
  return std::string(base::TrimSpace(text.substr(0, cut)));
}

std::string RepositoryURL(const json::Value& repository) {
  // An object's url is returned as written, including prefixes such as "git+".
  if (repository.IsObject()) return repository.GetString("url");
  if (!repository.IsString()) return "";
  std::string text(base::TrimSpace(repository.AsString()));
  struct Host {
    std::string_view prefix, site;
  };
  for (const Host& h : {Host{"github:", "https://github.com/"}, Host{"gitlab:", "https://gitlab.com/"},
                        Host{"bitbucket:", "https://bitbucket.org/"}, Host{"gist:", "https://gist.github.com/"}}) {
    if (base::HasPrefix(text, h.prefix)) return std::string(h.site) + text.substr(h.prefix.size());
  }
  // The "owner/repo" shorthand names a GitHub repository.
  if (text.find(':') == std::string::npos && std::count(text.begin(), text.end(), '/') == 1 && text[0] != '/' &&
      text.back() != '/') {
    return "https://github.com/" + text;
  }
  // Anything else, such as a full URL, is returned trimmed but otherwise unchanged.
  return text;
}

base::Result<std::vector<ServerEntry>> filterAndConvert(const json::Value& answer, std::string_view query) {
  // The answer must be an object. Any decode failure in this function fails the whole search
  // rather than skipping one object.
  if (!answer.IsObject()) return base::New("failed to decode response: json: cannot unmarshal into search answer");
  std::string q = base::ToLowerASCII(query);
  auto objects = internal::Items(answer, "objects");
  if (!objects) return base::Wrap(objects.error(), "failed to decode response");
  std::vector<ServerEntry> out;
  for (const json::Value* obj : *objects) {
    auto pkg = internal::Member(*obj, "package");
    if (!pkg) return base::Wrap(pkg.error(), "failed to decode response");
    // A missing "package" member is read as this empty object rather than as an error.
    static const json::Value empty_object = json::Object{};
    const json::Value& p = *pkg ? **pkg : empty_object;
    auto name = internal::Text(p, "name");
    auto version = internal::Text(p, "version");
    auto description = internal::Text(p, "description");
    auto keywords = internal::TextItems(p, "keywords");
    for (const auto& err : {FailureOf(name), FailureOf(version), FailureOf(description), FailureOf(keywords)}) {
      if (err) return base::Wrap(*err, "failed to decode response");
    }
    // The MCP filter runs before the query filter. Both look at the package's own name and
    // description, not at the search text sent to npm.
    if (!isMCPRelated(*name, *description, *keywords)) continue;
    if (!matchesQuery(*name, *description, q)) continue;

    ServerEntry e = BaseEntry(*name);
    e.Description = *description;
    e.Version = *version;
    std::string author, publisher;
    if (const json::Value* a = p.Find("author")) author = PersonName(*a);
    if (const json::Value* pub = p.Find("publisher"); pub && pub->IsObject()) publisher = pub->GetString("username");
    // A name found under "author" wins; otherwise the publisher's username is used, and the field
    // stays empty when neither is present.
    e.Author = author.empty() ? publisher : author;
    if (const json::Value* links = p.Find("links"); links && links->IsObject()) {
      e.Homepage = links->GetString("homepage");
      e.Repository = links->GetString("repository");
    }
    // Popularity is optional: a missing score or detail leaves 0. A detail whose popularity fails
    // to decode, however, fails the search.
    double popularity = 0;
    if (const json::Value* score = obj->Find("score"); score && score->IsObject()) {
      if (const json::Value* detail = score->Find("detail"); detail && detail->IsObject()) {
        auto pop = internal::Decimal(*detail, "popularity");
        if (!pop) return base::Wrap(pop.error(), "failed to decode response");
        popularity = *pop;
      }
    }
    // Downloads here is popularity scaled by 1000 and truncated: 0.4567 gives 456 and 0.00049
    // gives 0. Non-finite values, or values beyond what int64 holds (near 9.2e18), become 0
    // instead of being cast out of range.
    double weight = std::trunc(popularity * 1000);
    e.Downloads = std::isfinite(weight) && std::fabs(weight) < 9e18 ? static_cast<int64_t>(weight) : 0;
    out.push_back(std::move(e));
  }
  return out;
}

base::Result<std::optional<ServerEntry>> convertPackage(const json::Value& doc) {
  // Unlike search objects, a package document is not checked against any query. A package that
  // fails isMCPRelated yields no entry rather than an error.
  if (!doc.IsObject()) return base::New("failed to decode response: json: cannot unmarshal into package document");
  auto name = internal::Text(doc, "name");
  auto description = internal::Text(doc, "description");
  auto keywords = internal::TextItems(doc, "keywords");
  auto homepage = internal::Text(doc, "homepage");
  auto tags = internal::Member(doc, "dist-tags");
  auto times = internal::Member(doc, "time");
  for (const auto& err : {FailureOf(name), FailureOf(description), FailureOf(keywords), FailureOf(homepage),
                          FailureOf(tags), FailureOf(times)}) {
    if (err) return base::Wrap(*err, "failed to decode response");
  }
  if (!isMCPRelated(*name, *description, *keywords)) return std::optional<ServerEntry>();

  ServerEntry e = BaseEntry(*name);
  e.Description = *description;
  // Version is the "latest" dist-tag and LastUpdated is the "modified" time; each stays empty when
  // its member is absent.
  if (*tags) e.Version = (*tags)->GetString("latest");
  e.Homepage = *homepage;
  if (const json::Value* a = doc.Find("author")) e.Author = PersonName(*a);
  if (const json::Value* r = doc.Find("repository")) e.Repository = RepositoryURL(*r);
  if (*times) e.LastUpdated = (*times)->GetString("modified");
  return std::optional<ServerEntry>(std::move(e));
}

base::Result<std::vector<ServerEntry>> NPMSource::Search(const base::Context& ctx, const std::string& query) const {
  // The words " mcp server" are added only to the text sent to npm, and the filtering below uses
  // the caller's query alone. The size parameter caps the answer at 20 objects.
  auto url = internal::WithQuery(baseURL, {{"text", query + " mcp server"}, {"size", "20"}});
  if (!url) return url.error();
  auto answer = Fetch(ctx, *client, *url);
  if (!answer) return answer.error();
  // A non-200 status is an error that carries the status and the body.
  if (answer->status != 200) return base::Errorf("npm returned status {}: {}", answer->status, answer->body);
  auto doc = internal::DecodeAnswer(answer->body);
  if (!doc) return doc.error();
  auto entries = filterAndConvert(*doc, query);
  if (!entries) return entries.error();
  // Download counts never fail the search; a count that cannot be fetched is 0.
  fetchDownloadsParallel(ctx, *entries);
  return entries;
}

base::Result<std::optional<ServerEntry>> NPMSource::Get(const base::Context& ctx, const std::string& name) const {
  auto answer = Fetch(ctx, *client, registryRoot + "/" + EscapePackageName(name));
  if (!answer) return answer.error();
  // Any non-200 status, including server errors, reads as "no such package" rather than as an
  // error. Only transport and decode failures are errors.
  if (answer->status != 200) return std::optional<ServerEntry>();
  auto doc = internal::DecodeAnswer(answer->body);
  if (!doc) return doc.error();
  auto entry = convertPackage(*doc);
  // Download counts are fetched only for a package that converted into an entry.
  if (!entry || !entry->has_value()) return entry;
  (*entry)->WeeklyDownloads = fetchDownloads(ctx, (*entry)->Name);
  return entry;
}

int64_t NPMSource::fetchDownloads(const base::Context& ctx, const std::string& name) const {
  auto answer = Fetch(ctx, *client, downloadsRoot + "/downloads/point/last-week/" + EscapePackageName(name));
  // Every failure path returns 0: a transport error, a non-200 status, an undecodable or
  // non-object body, or a missing or invalid "downloads" count.
  if (!answer || answer->status != 200) return 0;
  auto doc = internal::DecodeAnswer(answer->body);
  if (!doc || !doc->IsObject()) return 0;
  auto n = internal::Integer(*doc, "downloads");
  return n ? *n : 0;
}

void NPMSource::fetchDownloadsParallel(const base::Context& ctx, std::vector<ServerEntry>& entries) const {
  // std::jthread joins when destroyed, so this vector going out of scope waits for every task.
  // That join is what keeps the captured references to ctx and the entries valid. Each task writes
  // only its own entry.
  std::vector<std::jthread> tasks;
  tasks.reserve(entries.size());
  for (ServerEntry& e : entries) {
    tasks.emplace_back([this, &ctx, &e] { e.WeeklyDownloads = fetchDownloads(ctx, e.Name); });
  }
}

}  // namespace orvik::registry::sources
