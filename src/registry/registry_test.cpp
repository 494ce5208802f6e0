/*
 * Tests ranking, failure reporting, exact look-ups, coordinate parsing and resolution, and the
 * naming rules against in-memory StubSource sources. Each stub records the queries and names it
 * was asked, so tests can check which sources a call reached and with what.
 */
#include "src/registry/registry.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvik::registry {
namespace {

using ::testing::ElementsAre;

// StubSource answers from memory; a set error makes it fail.
class StubSource : public Source {
 public:
  StubSource(std::string name, std::vector<ServerEntry> entries) : name_(std::move(name)), entries_(std::move(entries)) {}
  bool Available() const override { return available; }
  std::string DisplayName() const override { return name_ + " display"; }
  std::string Name() const override { return name_; }
  base::Result<std::vector<ServerEntry>> Search(const base::Context&, const std::string& q) const override {
    queries.push_back(q);
    if (error) return base::New(*error);
    return entries_;
  }
  base::Result<std::optional<ServerEntry>> Get(const base::Context&, const std::string& name) const override {
    gets.push_back(name);
    if (error) return base::New(*error);
    for (const auto& e : entries_) {
      // Matches either the entry's Name or a coordinate made of "npm:" plus the asked name, so
      // coordinate resolution can reach npm entries by package name.
      if (e.Name == name || e.SourceCoordinate == "npm:" + name) return std::optional<ServerEntry>(e);
    }
    return std::optional<ServerEntry>();
  }

  bool available = true;
  std::optional<std::string> error;
  // Mutable because Search and Get are const in Source yet must record each call.
  mutable std::vector<std::string> queries, gets;

 private:
  std::string name_;
  std::vector<ServerEntry> entries_;
};

// Builds an entry with only the fields ranking and filtering read; all others keep their defaults.
ServerEntry Entry(std::string name, int64_t downloads = 0, bool official = false, bool verified = false) {
  ServerEntry e;
  e.Name = std::move(name);
  e.Downloads = downloads;
  e.Official = official;
  e.Verified = verified;
  return e;
}

std::vector<std::string> Names(const std::vector<SearchResult>& results) {
  std::vector<std::string> out;
  for (const auto& r : results) out.push_back(r.Entry.Name);
  return out;
}

TEST(Registry, RanksOfficialThenVerifiedThenDownloads) {
  auto official = std::make_shared<StubSource>(
      "official", std::vector<ServerEntry>{Entry("verified", 0, false, true), Entry("off", 0, true, true)});
  auto npm = std::make_shared<StubSource>("npm", std::vector<ServerEntry>{Entry("popular", 900), Entry("quiet", 3)});
  auto results = NewRegistry({official, npm}).Search(base::Context::Background(), "q");
  ASSERT_TRUE(results);
  // The official "off" outranks the merely verified entry although its source listed it second,
  // and the npm entries fall back to Downloads, 900 before 3.
  EXPECT_THAT(Names(*results), ElementsAre("off", "verified", "popular", "quiet"));
  EXPECT_EQ((*results)[0].Source, official);
  EXPECT_EQ((*results)[2].Source, npm);
}

TEST(Registry, EqualEntriesDoNotKeepTheirOrder) {
  std::vector<SearchResult> r = {{Entry("A", 5), nullptr}, {Entry("B", 5), nullptr}, {Entry("C", 10), nullptr}};
  sortResults(r);
  // Trace: i=0 keeps A over B (5 is not below 5) then swaps A with C; i=1 keeps B over A, leaving
  // C, B, A rather than C, A, B.
  EXPECT_THAT(Names(r), ElementsAre("C", "B", "A"));
}

TEST(Registry, FailingOrUnavailableSourcesAreSkippedButReported) {
  auto official = std::make_shared<StubSource>("official", std::vector<ServerEntry>{Entry("o", 0, true)});
  official->error = "registry returned status 500: boom";
  auto npm = std::make_shared<StubSource>("npm", std::vector<ServerEntry>{Entry("n", 1)});
  auto hidden = std::make_shared<StubSource>("other", std::vector<ServerEntry>{Entry("h")});
  hidden->available = false;
  Registry reg = NewRegistry({official, npm, hidden});

  SearchOutcome out = reg.SearchDetailed(base::Context::Background(), "q");
  EXPECT_THAT(Names(out.Results), ElementsAre("n"));
  ASSERT_EQ(out.Failures.size(), 1u);
  EXPECT_EQ(out.Failures[0].Source, official);
  EXPECT_EQ(out.Failures[0].Err.message(), "registry returned status 500: boom");
  // The unavailable source is neither asked nor counted, so two asked with one failed means
  // AllFailed is false.
  EXPECT_EQ(out.Asked, 2);
  EXPECT_FALSE(out.AllFailed());
  EXPECT_TRUE(hidden->queries.empty());

  npm->error = "npm returned status 503: down";
  out = reg.SearchDetailed(base::Context::Background(), "q");
  EXPECT_TRUE(out.Results.empty());
  // Both asked sources now fail: 2 failures of 2 asked.
  EXPECT_TRUE(out.AllFailed());
  // Search drops the failures and still succeeds with an empty list.
  auto plain = reg.Search(base::Context::Background(), "q");
  ASSERT_TRUE(plain);
  EXPECT_TRUE(plain->empty());

  // No sources at all is "nothing found", not "unreachable".
  EXPECT_FALSE(NewRegistry({}).SearchDetailed(base::Context::Background(), "q").AllFailed());
}

TEST(Registry, GetSkipsInexactMatchesAndErrors) {
  auto official = std::make_shared<StubSource>("official", std::vector<ServerEntry>{});
  official->error = "down";
  ServerEntry pkg = Entry("mcp-x");
  pkg.SourceCoordinate = "npm:mcp-x";
  auto npm = std::make_shared<StubSource>("npm", std::vector<ServerEntry>{pkg});
  Registry reg = NewRegistry({official, npm});
  // The failing official source is skipped and npm answers through its Name.
  auto got = reg.Get(base::Context::Background(), "mcp-x");
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->Source, npm);
  // Matching is case-sensitive: the stub finds nothing for "MCP-X" and Get reports none without an
  // error.
  auto none = reg.Get(base::Context::Background(), "MCP-X");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

TEST(Registry, Filters) {
  auto npm = std::make_shared<StubSource>("npm", std::vector<ServerEntry>{});
  std::vector<SearchResult> r = {{Entry("a", 0, true), npm}, {Entry("b"), npm}};
  EXPECT_THAT(Names(FilterBySource(r, "npm")), ElementsAre("a", "b"));
  // Source names compare exactly, so "NPM" keeps nothing.
  EXPECT_TRUE(FilterBySource(r, "NPM").empty());
  EXPECT_THAT(Names(FilterOfficial(r)), ElementsAre("a"));
}

TEST(Coordinates, Parse) {
  struct Case {
    std::string text, scheme, value;
    bool ok;
  };
  for (const Case& c : {
           // Scheme trimmed and lower-cased, value trimmed, split at the first colon; an empty
           // side or unknown scheme fails and leaves both fields empty.
           Case{"  NPM : @scope/pkg  ", "npm", "@scope/pkg", true},
           Case{"npm:a:b", "npm", "a:b", true},
           Case{"pypi:requests", "pypi", "requests", true},
           Case{"npm:", "", "", false},
           Case{":pkg", "", "", false},
           Case{"github:owner/repo", "", "", false},
           Case{"filesystem", "", "", false},
       }) {
    SCOPED_TRACE(c.text);
    ParsedCoordinate p = ParseSourceCoordinate(c.text);
    EXPECT_EQ(p.OK, c.ok);
    EXPECT_EQ(p.Scheme, c.scheme);
    EXPECT_EQ(p.Value, c.value);
  }
}

TEST(Coordinates, ResolveAsksOfficialFirstAndNeedsTheSameCoordinate) {
  ServerEntry official_entry = Entry("io.github.acme/x");
  official_entry.SourceCoordinate = "npm:@acme/other";
  official_entry.Name = "@acme/x";  // matches the value by name, but launches another package
  auto official = std::make_shared<StubSource>("official", std::vector<ServerEntry>{official_entry});
  ServerEntry npm_entry = Entry("@acme/x");
  npm_entry.SourceCoordinate = "npm:@acme/x";
  auto npm = std::make_shared<StubSource>("npm", std::vector<ServerEntry>{npm_entry});

  // npm is listed first but the official source is asked first; its entry matches "@acme/x" by
  // Name, yet its coordinate "npm:@acme/other" differs from the normalized "npm:@acme/x", so npm's
  // entry wins.
  auto got = ResolveSourceCoordinate(base::Context::Background(), "NPM:@acme/x", {npm, official});
  ASSERT_TRUE(got);
  ASSERT_TRUE(got->has_value());
  EXPECT_EQ((*got)->Source, npm);
  // The official source was asked exactly once, with the value after the scheme.
  EXPECT_THAT(official->gets, ElementsAre("@acme/x"));

  // A pypi coordinate is asked only of the official source.
  npm->gets.clear();
  // npm's Name is not "pypi"; the official stub returns its "@acme/x" entry, but its coordinate is
  // not "pypi:@acme/x", so nothing counts.
  auto pypi = ResolveSourceCoordinate(base::Context::Background(), "pypi:@acme/x", {npm, official});
  ASSERT_TRUE(pypi);
  EXPECT_FALSE(pypi->has_value());
  EXPECT_TRUE(npm->gets.empty());

  // Not a coordinate: nothing is asked.
  auto plain = ResolveSourceCoordinate(base::Context::Background(), "x", {npm, official});
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->has_value());
}

TEST(Coordinates, ResolveReportsTheFirstSourceError) {
  auto official = std::make_shared<StubSource>("official", std::vector<ServerEntry>{});
  official->error = "failed to make request: boom";
  auto npm = std::make_shared<StubSource>("npm", std::vector<ServerEntry>{});
  // Official fails and npm finds nothing; the remembered first error is returned instead of "not
  // found".
  auto got = ResolveSourceCoordinate(base::Context::Background(), "npm:nothing", {official, npm});
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().message(), "official: failed to make request: boom");
}

TEST(Naming, ShortNamesIdentifiersAndDisplayNames) {
  struct Case {
    std::string name, short_name, display;
  };
  for (const Case& c : {
           // Short names drop one prefix after the last "/"; display names trim all three in turn
           // and keep an unscoped "/", as "acme/weather" shows.
           Case{"@modelcontextprotocol/server-filesystem", "filesystem", "Filesystem"},
           Case{"mcp-server-github", "github", "Github"},
           Case{"server-mcp-x", "mcp-x", "X"},
           Case{"server-mcp-notes", "mcp-notes", "Notes"},
           Case{"mcp-brave-search", "brave-search", "Brave-search"},
           Case{"mcp-", "", ""},
           Case{"server-", "", ""},
           Case{"@scope", "@scope", "@scope"},
           Case{"acme/weather", "weather", "Acme/weather"},
           Case{"élan-mcp", "élan-mcp", "Élan-mcp"},
       }) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ExtractShortName(c.name), c.short_name);
    // For "élan-mcp" the first character spans two bytes and is upper-cased as a whole.
    EXPECT_EQ(FormatDisplayName(c.name), c.display);
  }
  EXPECT_TRUE(QualifiedIdentifier("npm:x"));
  EXPECT_TRUE(QualifiedIdentifier("owner/name"));
  EXPECT_FALSE(QualifiedIdentifier("filesystem"));

  ServerEntry unscoped = Entry("filesystem-mcp");
  unscoped.SourceCoordinate = "npm:filesystem-mcp";
  // Unscoped names install by coordinate, scoped ones by name, and an entry without a coordinate
  // by its Name.
  EXPECT_EQ(InstallIdentifier(unscoped), "npm:filesystem-mcp");
  ServerEntry scoped = Entry("@scope/pkg");
  scoped.SourceCoordinate = "npm:@scope/pkg";
  EXPECT_EQ(InstallIdentifier(scoped), "@scope/pkg");
  EXPECT_EQ(InstallIdentifier(Entry("remote-only")), "remote-only");
  // Exact and case-sensitive, so a different capital letter does not match.
  EXPECT_TRUE(EntryMatchesExact("filesystem-mcp", unscoped));
  EXPECT_FALSE(EntryMatchesExact("Filesystem-mcp", unscoped));
}

}  // namespace
}  // namespace orvik::registry
