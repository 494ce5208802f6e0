/*
 * Tests runSearch and its formatters against a FakeRegistry that serves the MCP Registry and npm
 * endpoints, with colors turned off so the expected text is plain. SearchTest points the registry
 * endpoints at the fake and collects everything runSearch writes into out. Run resets out first,
 * so each assertion sees only the latest run. The cases cover ranking and limits, source and
 * official filters, partial and total registry failures with their exit codes, removal of terminal
 * control bytes from registry text, and the exact number, time and line formats.
 */
#include "src/modes/cli/commands/search.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/tui/renderer.h"
#include "src/registry/endpoints.h"
#include "src/testing/fake_registry.h"

namespace orvik::cli::commands {
namespace {

using testing_util::FakeRegistry;
using ::testing::HasSubstr;
using ::testing::Not;

class SearchTest : public ::testing::Test {
 protected:
  // With no color profile, styles add no escape sequences, so the expected strings below match
  // byte for byte.
  void SetUp() override { tui::DefaultRenderer().SetColorProfile(tui::ColorProfile::kNoColor); }

  // The spinner stays off and the width stays 0, so output is neither animated nor fitted to a
  // terminal.
  int Run(const std::string& query, int limit = 10, bool official = false, const std::string& source = "",
          bool hyperlinks = false) {
    out.clear();
    SearchOutput o{.out = [this](std::string_view s) { out += s; }, .hyperlinks = hyperlinks};
    return runSearch(query, limit, official, source, o);
  }

  // Serves two official entries plus six npm packages with rising scores. Only mcp-github-5 gets
  // downloads, 45600, which prints as 45.6k/week. With both registries up, a search finds 8
  // results.
  void ServeBoth() {
    fake.SetOfficial({.body = FakeRegistry::OfficialBody({
                          FakeRegistry::OfficialServer(R"("name":"acme/github","description":"Official GitHub")"),
                          FakeRegistry::OfficialServer(R"("name":"other/github","version":"0.1.0")", false),
                      })});
    std::vector<std::string> objects;
    for (int i = 0; i < 6; ++i) {
      objects.push_back(FakeRegistry::NPMObject("mcp-github-" + std::to_string(i), "GitHub tool", 0.1 * i));
    }
    fake.SetNPMSearch({.body = FakeRegistry::NPMSearchBody(objects)});
    fake.SetDownloads("mcp-github-5", 45600);
  }

  FakeRegistry fake;
  // Declared after fake because it takes fake's endpoints; registry::Endpoints then resolves to
  // the fake for the fixture's lifetime.
  registry::ScopedEndpoints at{fake.Endpoints()};
  std::string out;
};

TEST_F(SearchTest, RanksBothRegistriesAndLimits) {
  ServeBoth();
  ASSERT_EQ(Run("github"), 0);
  EXPECT_THAT(out, HasSubstr("⟳ Searching for github...\n\n"));
  // The 8 results are 2 official entries plus 6 npm packages.
  EXPECT_THAT(out, HasSubstr("Search Results (8 found)"));
  EXPECT_THAT(out, HasSubstr("  1. acme/github  [MCP Registry]  ★ Official\n     Official GitHub\n\n"));
  EXPECT_THAT(out, HasSubstr("  2. other/github  [MCP Registry]  ✓ Verified\n     v0.1.0\n\n"));
  // Third place is mcp-github-5. Its metadata line shows the version from the fake npm object and
  // the 45600 downloads as 45.6k/week.
  EXPECT_THAT(out, HasSubstr("  3. mcp-github-5  [npm]\n     GitHub tool\n     v1.0.0 • ▼ 45.6k/week\n\n"));
  EXPECT_THAT(out, HasSubstr("\n  Use 'orvik add <name>' to install a connector\n"));

  ASSERT_EQ(Run("github", 3), 0);
  EXPECT_THAT(out, HasSubstr("Search Results (3 found)"));
  EXPECT_THAT(out, HasSubstr("  3. mcp-github-5"));
  EXPECT_THAT(out, Not(HasSubstr("  4. ")));
  // Zero and negative limits mean no limit, so all 8 results are still shown.
  for (int limit : {0, -2}) {
    SCOPED_TRACE(limit);
    ASSERT_EQ(Run("github", limit), 0);
    EXPECT_THAT(out, HasSubstr("Search Results (8 found)"));
  }
}

TEST_F(SearchTest, Filters) {
  ServeBoth();
  // --official combined with --source official leaves only acme/github.
  ASSERT_EQ(Run("github", 10, true, "official"), 0);
  EXPECT_THAT(out, HasSubstr("Search Results (1 found)"));
  EXPECT_THAT(out, HasSubstr("1. acme/github"));
  ASSERT_EQ(Run("github", 10, false, "npm"), 0);
  EXPECT_THAT(out, HasSubstr("Search Results (6 found)"));
  // A source name that differs in case finds nothing, and that is no error.
  ASSERT_EQ(Run("github", 10, false, "NPM"), 0);
  // The hint URLs are built from the fake's base, so the hints follow registry::Endpoints.
  EXPECT_THAT(out, HasSubstr("  No connectors found matching your query\n\n  Try a different search term or check:\n  - " +
                             fake.Base() + "/official-web\n  - " + fake.Base() + "/web/search?q=mcp-server\n"));
}

TEST_F(SearchTest, NothingFoundIsNotAnError) {
  ASSERT_EQ(Run("nothing"), 0);
  EXPECT_THAT(out, HasSubstr("No connectors found matching your query"));
  EXPECT_THAT(out, Not(HasSubstr("Error")));
}

TEST_F(SearchTest, OneRegistryDownShowsTheOtherWithAWarning) {
  ServeBoth();
  struct Case {
    std::string name;
    FakeRegistry::Reply reply;
    std::string reason;
  };
  for (const Case& c : {
           // An HTTP error and a body cut off mid-JSON both count as the official registry
           // failing. npm's six results still print and the exit code stays 0.
           Case{"503", {.status = 503, .body = "maintenance"}, "registry returned status 503: maintenance"},
           Case{"truncated", {.body = R"({"servers":[{"ser)"}, "failed to decode response: unexpected end"},
       }) {
    SCOPED_TRACE(c.name);
    fake.SetOfficial(c.reply);
    ASSERT_EQ(Run("github"), 0);
    EXPECT_THAT(out, HasSubstr("Warning: MCP Registry could not be reached; showing results from the other "
                               "registries only (" + c.reason));
    EXPECT_THAT(out, HasSubstr("Search Results (6 found)"));
  }
}

TEST_F(SearchTest, TheOnlyRegistryAskedForBeingDownIsAnError) {
  ServeBoth();
  fake.SetOfficial({.status = 503, .body = "maintenance"});
  // Only the official registry is asked for and it is down, so the result is exit 1 with the
  // singular message.
  ASSERT_EQ(Run("github", 10, false, "official"), 1);
  EXPECT_THAT(out, HasSubstr("Error: the registry could not be reached\n"
                             "  MCP Registry: registry returned status 503: maintenance\n"));
  // With --source npm the same official outage is ignored entirely, without even a warning.
  ASSERT_EQ(Run("github", 10, false, "npm"), 0);
  EXPECT_THAT(out, HasSubstr("Search Results (6 found)"));
  EXPECT_THAT(out, Not(HasSubstr("Warning")));
}

TEST_F(SearchTest, UnreachableRegistriesFailWithExitCodeOne) {
  fake.SetOfficial({.status = 503, .body = "maintenance"});
  // The npm error body carries an ESC sequence; the reason line must show it with the ESC byte
  // removed.
  fake.SetNPMSearch({.status = 500, .body = "<html>\x1b[2Joops</html>"});
  ASSERT_EQ(Run("github"), 1);
  EXPECT_THAT(out, HasSubstr("Error: the registries could not be reached\n"
                             "  MCP Registry: registry returned status 503: maintenance\n"
                             "  npm: npm returned status 500: <html>[2Joops</html>\n"));
  EXPECT_THAT(out, Not(HasSubstr("No connectors found")));
  EXPECT_THAT(out, Not(HasSubstr("\x1b")));
}

TEST_F(SearchTest, RegistryTextCannotControlTheTerminal) {
  // Name, description, author and version each carry ESC, BEL or C1 CSI bytes, and the description
  // also has a newline.
  fake.SetNPMSearch({.body = FakeRegistry::NPMSearchBody({FakeRegistry::NPMObject(
                         "mcp-\u001b]8;;http://evil\u0007x", "desc \u001b[31mred\u001b[0m\nnext \u009b2J", 0.1,
                         R"("author":{"name":"Eve\u0007\u001b]0;title\u0007"},"version":"1.0\u001b[K")")})});
  ASSERT_EQ(Run("mcp", 10, false, "", /*hyperlinks=*/true), 0);
  // The only escapes left are the hyperlink's own, around the tag.
  std::string link_open = "[\x1b]8;;" + fake.Base() + "/web/package/mcp-]8;;http://evilx\x07";
  EXPECT_THAT(out, HasSubstr(link_open + "npm\x1b]8;;\x07]"));
  std::string rest = out;
  rest.replace(rest.find(link_open), link_open.size(), "");
  // Removes the 6-byte OSC 8 closer: ESC, ], 8, ;, ;, BEL.
  rest.replace(rest.find("\x1b]8;;\x07"), 6, "");
  EXPECT_EQ(rest.find('\x1b'), std::string::npos) << rest;
  EXPECT_EQ(rest.find('\x07'), std::string::npos) << rest;
  // Escape sequences lose their ESC byte, the C1 CSI byte is dropped, and the newline becomes a
  // space.
  EXPECT_THAT(out, HasSubstr("desc [31mred[0m next 2J"));
  EXPECT_THAT(out, HasSubstr("by Eve]0;title"));
}

TEST(SearchFormat, Downloads) {
  struct Case {
    int64_t count;
    std::string want;
  };
  // Covers the edges of each unit: 999 stays plain, 1000 switches to k, and 999999 rounds to
  // 1000.0k because M starts only at one million.
  for (const Case& c : {Case{0, ""}, Case{-5, ""}, Case{1, "1/week"}, Case{999, "999/week"}, Case{1000, "1.0k/week"},
                        Case{45600, "45.6k/week"}, Case{999999, "1000.0k/week"}, Case{2300000, "2.3M/week"}}) {
    SCOPED_TRACE(c.count);
    EXPECT_EQ(formatDownloads(c.count), c.want);
  }
}

TEST(SearchFormat, RelativeTime) {
  base::Time now = *base::ParseRFC3339("2026-06-30T12:00:00Z");
  auto ago = [&](int days, int extra_hours = 0) {
    auto t = now - std::chrono::hours(24 * days + extra_hours);
    return formatRelativeTime(base::FormatRFC3339(t), now);
  };
  EXPECT_EQ(formatRelativeTime("", now), "");
  EXPECT_EQ(formatRelativeTime("yesterday", now), "");
  // Fractional seconds and a +00:00 offset both parse; one hour ago is today.
  EXPECT_EQ(formatRelativeTime("2026-06-30T11:00:00.123456789+00:00", now), "today");
  EXPECT_EQ(ago(0, 23), "today");
  EXPECT_EQ(ago(1), "yesterday");
  EXPECT_EQ(ago(6), "6 days ago");
  // 13 days is one whole week. Further on, 59 days is 1 month and 360 days is 12 months, because
  // years start only at 365.
  EXPECT_EQ(ago(13), "1 week ago");
  EXPECT_EQ(ago(14), "2 weeks ago");
  EXPECT_EQ(ago(59), "1 month ago");
  EXPECT_EQ(ago(360), "12 months ago");
  EXPECT_EQ(ago(729), "1 year ago");
  EXPECT_EQ(ago(800), "2 years ago");
}

TEST(SearchFormat, ResultLines) {
  tui::DefaultRenderer().SetColorProfile(tui::ColorProfile::kNoColor);
  SearchOutput o{.now = [] { return *base::ParseRFC3339("2026-06-30T12:00:00Z"); }};
  registry::SearchResult r;
  r.Entry.Name = "bare";
  r.Entry.Source = "npm";
  r.Entry.Description = std::string(70, 'd');
  // A description of exactly 70 bytes fits uncut. With no version, author, downloads or time,
  // there is no metadata line.
  EXPECT_EQ(printSearchResult(4, r, o), "  4. bare  [npm]\n     " + std::string(70, 'd') + "\n\n");
  r.Entry.Description = std::string(71, 'd');
  r.Entry.Author = "ann";
  r.Entry.LastUpdated = "2026-06-29T12:00:00Z";
  // 71 bytes cut to 70 show as 67 plus "...". LastUpdated one day before the fixed clock prints
  // yesterday.
  EXPECT_EQ(printSearchResult(1, r, o),
            "  1. bare  [npm]\n     " + std::string(67, 'd') + "...\n     by ann • updated yesterday\n\n");
  // A narrow terminal keeps the description to its width.
  o.width = 31;
  // At width 31 the description exceeds 26 cells, so it is truncated to 23 plus "..."; the
  // metadata line already fits.
  EXPECT_EQ(printSearchResult(1, r, o),
            "  1. bare  [npm]\n     " + std::string(23, 'd') + "...\n     by ann • updated yesterday\n\n");
}

}  // namespace
}  // namespace orvik::cli::commands
