/*
 * Tests NPMSource against a FakeRegistry that serves search answers, package documents and
 * download counts, and records the requests it receives. The fixture points Endpoints() at the
 * fake before each test makes its source, because the source reads its hosts when it is
 * constructed. The tests cover which search objects survive the MCP and query filters and how they
 * convert, and the messages of failed searches. They also cover deadline handling, Get's
 * conversion and its not-found cases, the standalone filter and escaping functions, and a
 * downloads host that cannot be reached.
 */
#include "src/registry/sources/npm.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/json/json.h"
#include "src/registry/endpoints.h"
#include "src/testing/fake_registry.h"

namespace orvik::registry::sources {
namespace {

using testing_util::FakeRegistry;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class NPMSourceTest : public ::testing::Test {
 protected:
  // Declared before at so that the fake exists when at is initialized from its endpoints, since
  // members are initialized in declaration order.
  FakeRegistry fake;
  ScopedEndpoints at{fake.Endpoints()};
  base::Context ctx = base::Context::Background();
};

std::vector<std::string> Names(const std::vector<ServerEntry>& entries) {
  std::vector<std::string> out;
  for (const auto& e : entries) out.push_back(e.Name);
  return out;
}

TEST_F(NPMSourceTest, SearchFiltersConvertsAndCountsDownloads) {
  // Expected survivors are mcp-github-tools by its name hint, github-tools by "Model Context
  // Protocol" in its description, gh-keyword by its exact "MCP" keyword, and the
  // @modelcontextprotocol name. gh-tools-only has only the keyword "mcp-tools", which is not an
  // exact hint. mcp-unrelated has an MCP name, but neither its name nor its description contains
  // "github".
  fake.SetNPMSearch({.body = FakeRegistry::NPMSearchBody({
                         FakeRegistry::NPMObject("mcp-github-tools", "Tools", 0.4567,
                                                 R"("author":{"name":"Ann","email":"a@x"},)"
                                                 R"("links":{"homepage":"https://h","repository":"https://r","npm":"n"})"),
                         FakeRegistry::NPMObject("github-tools", "Model Context Protocol server for GitHub", 0.00049,
                                                 R"("publisher":{"username":"alice"})"),
                         FakeRegistry::NPMObject("gh-keyword", "GitHub helper", 0.2, R"("keywords":["MCP"])"),
                         FakeRegistry::NPMObject("gh-tools-only", "GitHub helper", 0.2, R"("keywords":["mcp-tools"])"),
                         FakeRegistry::NPMObject("mcp-unrelated", "Weather", 0.9),
                         FakeRegistry::NPMObject("@modelcontextprotocol/server-github", "GitHub", 0.5),
                     })});
  // Only these two packages get download counts; the rest fall back to 0.
  fake.SetDownloads("mcp-github-tools", 1234);
  fake.SetDownloads("@modelcontextprotocol/server-github", 99);

  auto entries = NewNPMSource()->Search(ctx, "GitHub");
  ASSERT_TRUE(entries) << entries.error().message();
  // The entries keep the order of the objects in the search answer.
  EXPECT_THAT(Names(*entries),
              ElementsAre("mcp-github-tools", "github-tools", "gh-keyword", "@modelcontextprotocol/server-github"));

  const ServerEntry& first = (*entries)[0];
  EXPECT_EQ(first.DisplayName, "Github-tools");
  EXPECT_EQ(first.Source, "npm");
  EXPECT_EQ(first.SourceCoordinate, "npm:mcp-github-tools");
  EXPECT_EQ(first.Version, "1.0.0");
  EXPECT_EQ(first.Author, "Ann");
  EXPECT_EQ(first.Homepage, "https://h");
  EXPECT_EQ(first.Repository, "https://r");
  EXPECT_EQ(first.Command, "npx");
  EXPECT_THAT(first.Args, ElementsAre("-y", "mcp-github-tools"));
  // Popularity 0.4567 times 1000, truncated.
  EXPECT_EQ(first.Downloads, 456);
  EXPECT_EQ(first.WeeklyDownloads, 1234);
  EXPECT_FALSE(first.Official);
  EXPECT_FALSE(first.Verified);
  // This package has no author, so the publisher's username is used.
  EXPECT_EQ((*entries)[1].Author, "alice");
  // 0.00049 times 1000 is 0.49, which truncates to 0.
  EXPECT_EQ((*entries)[1].Downloads, 0);
  EXPECT_EQ((*entries)[1].WeeklyDownloads, 0);  // the downloads API has no count for it
  // Official comes from the @modelcontextprotocol/ scope prefix alone.
  EXPECT_TRUE((*entries)[3].Official);
  EXPECT_EQ((*entries)[3].WeeklyDownloads, 99);

  auto searches = fake.RequestsTo("/-/v1/search");
  ASSERT_EQ(searches.size(), 1u);
  // The recorded query carries the added " mcp server" words, with spaces as '+'.
  EXPECT_EQ(searches[0], "/-/v1/search?size=20&text=GitHub+mcp+server");
  auto headers = fake.LastHeaders("/-/v1/search");
  EXPECT_EQ(headers["Accept"], "application/json");
  EXPECT_EQ(headers["User-Agent"], "Orvik/1.0");
  // The slash of the scoped name reaches the downloads API percent-encoded.
  EXPECT_THAT(fake.RequestsTo("/downloads/point/last-week/"),
              ::testing::Contains("/downloads/point/last-week/@modelcontextprotocol%2Fserver-github"));
}

TEST_F(NPMSourceTest, QueryIsMatchedWhole) {
  // The query must appear as one substring of the lowercased name or description, so splitting it
  // with a space loses the match. An empty query keeps everything the MCP filter keeps.
  fake.SetNPMSearch({.body = FakeRegistry::NPMSearchBody({FakeRegistry::NPMObject("mcp-github", "x", 0.1)})});
  auto none = NewNPMSource()->Search(ctx, "git hub");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  auto all = NewNPMSource()->Search(ctx, "");
  ASSERT_TRUE(all);
  EXPECT_EQ(all->size(), 1u);
}

TEST_F(NPMSourceTest, SearchFailures) {
  struct Case {
    std::string name;
    FakeRegistry::Reply reply;
    std::string want;
  };
  // Each case checks a message prefix. A non-200 status carries its body, a cut-off answer fails
  // in the JSON decoder, and an object placed where the objects array belongs fails type checking.
  for (const Case& c : {
           Case{"status", {.status = 503, .body = "maintenance"}, "npm returned status 503: maintenance"},
           Case{"truncated", {.body = R"({"objects":[{"package":{"name":"mcp-)"},
                "failed to decode response: unexpected end of JSON input"},
           Case{"wrong type", {.body = R"({"objects":{}})"}, "failed to decode response: json: cannot unmarshal"},
       }) {
    SCOPED_TRACE(c.name);
    fake.SetNPMSearch(c.reply);
    auto r = NewNPMSource()->Search(ctx, "x");
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().message(), StartsWith(c.want));
  }
}

TEST_F(NPMSourceTest, SlowAnswerEndsWithTheCallersDeadline) {
  // The fake waits 30 seconds, far past the 200 ms deadline, so the request must be abandoned once
  // the context expires.
  fake.SetNPMSearch({.body = FakeRegistry::NPMSearchBody({}), .delay = std::chrono::seconds(30)});
  auto [short_ctx, cancel] = base::WithTimeout(ctx, std::chrono::milliseconds(200));
  auto r = NewNPMSource()->Search(short_ctx, "x");
  // cancel runs after the call to release the timeout's resources; the expiry has already ended
  // the request.
  cancel();
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), StartsWith("failed to make request: "));
}

TEST_F(NPMSourceTest, GetReadsThePackageDocument) {
  // The repository object's url is kept verbatim, and LastUpdated takes "modified", not "created".
  fake.SetNPMPackage("@scope/pkg", {.body = R"({"name":"@scope/pkg","description":"An MCP server",
      "dist-tags":{"latest":"2.1.0"},"keywords":["tools"],"homepage":"https://home",
      "repository":{"type":"git","url":"git+https://github.com/scope/pkg.git"},
      "author":{"name":"Bo"},"time":{"created":"2024-01-01T00:00:00Z","modified":"2025-03-04T05:06:07.123Z"}})"});
  fake.SetDownloads("@scope/pkg", 4242);
  auto got = NewNPMSource()->Get(ctx, "@scope/pkg");
  ASSERT_TRUE(got) << got.error().message();
  ASSERT_TRUE(got->has_value());
  const ServerEntry& e = **got;
  EXPECT_EQ(e.Version, "2.1.0");
  EXPECT_EQ(e.Homepage, "https://home");
  EXPECT_EQ(e.Repository, "git+https://github.com/scope/pkg.git");
  EXPECT_EQ(e.Author, "Bo");
  EXPECT_EQ(e.LastUpdated, "2025-03-04T05:06:07.123Z");
  EXPECT_EQ(e.WeeklyDownloads, 4242);
  // Get never sets the popularity-based Downloads, only WeeklyDownloads.
  EXPECT_EQ(e.Downloads, 0);
  EXPECT_EQ(e.DisplayName, "Pkg");
  // The package path is the escaped name as a single segment.
  EXPECT_THAT(fake.RequestsTo("/@"), ElementsAre("/@scope%2Fpkg"));
}

TEST_F(NPMSourceTest, GetAcceptsAuthorAndRepositoryAsPlainText) {
  // These cover the text forms: the author is cut before the email, "owner/repo" becomes a GitHub
  // URL and "gitlab:" becomes a GitLab URL. mcp-gitlab has no description and is still kept
  // because of its name.
  fake.SetNPMPackage("mcp-notes", {.body = R"J({"name":"mcp-notes","description":"Notes",
      "author":"Carla Diaz <carla@example.com> (https://carla.example)","repository":"carla/mcp-notes"})J"});
  fake.SetNPMPackage("mcp-gitlab", {.body = R"({"name":"mcp-gitlab","author":"Dee","repository":"gitlab:dee/x"})"});
  auto notes = NewNPMSource()->Get(ctx, "mcp-notes");
  ASSERT_TRUE(notes) << notes.error().message();
  ASSERT_TRUE(notes->has_value());
  EXPECT_EQ((*notes)->Author, "Carla Diaz");
  EXPECT_EQ((*notes)->Repository, "https://github.com/carla/mcp-notes");
  auto gitlab = NewNPMSource()->Get(ctx, "mcp-gitlab");
  ASSERT_TRUE(gitlab && gitlab->has_value());
  EXPECT_EQ((*gitlab)->Author, "Dee");
  EXPECT_EQ((*gitlab)->Repository, "https://gitlab.com/dee/x");
}

TEST_F(NPMSourceTest, GetNotFoundCases) {
  fake.SetNPMPackage("left-pad", {.body = R"({"name":"left-pad","description":"pads strings"})"});
  fake.SetNPMPackage("mcp-broken", {.body = R"({"name":"mcp-bro)"});
  fake.SetNPMPackage("mcp-busy", {.status = 503, .body = "busy"});
  // All three give an empty result without an error: a package the fake was never given, a package
  // that is not MCP-related, and a 503 status.
  for (const std::string name : {"missing", "left-pad", "mcp-busy"}) {
    SCOPED_TRACE(name);
    auto got = NewNPMSource()->Get(ctx, name);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_FALSE(got->has_value());
  }
  auto broken = NewNPMSource()->Get(ctx, "mcp-broken");
  // A package answer that does not parse is the only case here that is an error.
  ASSERT_FALSE(broken);
  EXPECT_THAT(broken.error().message(), StartsWith("failed to decode response: "));
}

TEST(NPMFilters, MCPHintsAndEscaping) {
  EXPECT_TRUE(isMCPRelated("x-modelcontextprotocol", "", {}));
  EXPECT_TRUE(isMCPRelated("x", "", {"Model-Context-Protocol"}));
  EXPECT_TRUE(isMCPRelated("x", "An MCP Server for y", {}));
  // A keyword counts only when it equals a hint, and "mcp-tools" does not.
  EXPECT_FALSE(isMCPRelated("x", "tools", {"mcp-tools"}));
  EXPECT_EQ(EscapePackageName("@scope/pkg"), "@scope%2Fpkg");
  // The space is the only byte in this name that gets encoded.
  EXPECT_EQ(EscapePackageName("a b$&+:=~._-"), "a%20b$&+:=~._-");
  EXPECT_EQ(formatNPMDisplayName("server-"), "");
}

TEST(NPMSourceUnreachable, DownloadsDownStillReturnsEntries) {
  FakeRegistry fake;
  fake.SetNPMSearch({.body = FakeRegistry::NPMSearchBody({FakeRegistry::NPMObject("mcp-a", "A", 0.1)})});
  RegistryEndpoints endpoints = fake.Endpoints();
  // Port 1 is expected to refuse connections, so every downloads request fails.
  endpoints.NPMDownloads = "http://127.0.0.1:1";  // nothing listens there
  ScopedEndpoints at(endpoints);
  auto entries = NewNPMSource()->Search(base::Context::Background(), "a");
  ASSERT_TRUE(entries) << entries.error().message();
  ASSERT_EQ(entries->size(), 1u);
  // The search itself still succeeds, and the failed count becomes 0.
  EXPECT_EQ((*entries)[0].WeeklyDownloads, 0);
}

}  // namespace
}  // namespace orvik::registry::sources
