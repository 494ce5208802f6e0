/*
 * Tests the start banner text with colour turned off and HOME pinned to /home/u, so that styled
 * output compares as plain strings and log paths shorten in a predictable way. Covers header and
 * status blocks on and off a terminal, per-state row details, status lines and prettyPath. Also
 * covers shell quoting, ORVIK_VERBOSE parsing, plural labels, and the bounded agent detection,
 * which is tested by swapping the services() hook and restoring it afterwards.
 */
#include "src/modes/cli/commands/banner.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdlib>

#include "lib/tui/renderer.h"
#include "src/modes/cli/commands/services.h"
#include "src/modes/cli/commands/shell_quote.h"

namespace orvik::cli::commands {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

class BannerTest : public ::testing::Test {
 protected:
  // The no-colour profile makes Render return the bare text; HOME is saved here and put back in
  // TearDown so other tests see the original value.
  void SetUp() override {
    tui::DefaultRenderer().SetColorProfile(tui::ColorProfile::kNoColor);
    const char* h = std::getenv("HOME");
    home_ = h ? h : "";
    setenv("HOME", "/home/u", 1);
  }
  void TearDown() override { setenv("HOME", home_.c_str(), 1); }
  std::string home_;
};

// Designated initialisers must follow the declaration order of UpstreamInfo; StateReason stays
// empty for healthy connectors.
UpstreamInfo Healthy(std::string name, int tools, std::string transport = "", std::string auth = "") {
  return {.Name = std::move(name), .State = "healthy", .TransportType = std::move(transport),
          .AuthMethod = std::move(auth), .ToolCount = tools};
}

TEST_F(BannerTest, Header) {
  EXPECT_EQ(renderStartHeader("1.2.3", ""), "◆ Orvik  v1.2.3\n\n");
  EXPECT_EQ(renderStartHeader("1.2.3", "work"), "◆ Orvik  v1.2.3 · profile: work\n\n");
}

// The summary total comes from tools_registered (4), not from the rows; rows keep the order of
// infos, and "streamable-http" is shown as "HTTP".
TEST_F(BannerTest, AllHealthyOnTerminal) {
  std::string s = renderStartStatus(2, 4, 0, {Healthy("github", 3, "streamable-http", "oauth"), Healthy("fs", 1, "stdio")},
                                    "/home/u/.config/orvik/logs", true, "", "", {"Claude Code", "Cursor"});
  EXPECT_EQ(s,
            "  ✓ Proxying 2 connectors · 4 tools\n"
            "    ✓ github · 3 tools · HTTP · OAuth\n"
            "    ✓ fs · 1 tool · stdio\n"
            "\n"
            "  Orvik configured agents: Claude Code · Cursor\n\n"
            "  Ready · Ctrl+C to stop · logs: ~/.config/orvik/logs\n\n");
}

// Three enabled connectors with one needs_auth give "2 of 3"; one resource takes the singular, and
// the config path with a space is single-quoted in the recovery hint; "/var/logs" lies outside
// home and stays as is.
TEST_F(BannerTest, ProblemsWithRecoveryHint) {
  std::vector<UpstreamInfo> infos = {
      Healthy("a", 1), Healthy("b", 2),
      {.Name = "linear", .State = "needs_auth", .AuthMethod = "oauth"},
  };
  std::string s = renderStartStatus(3, 3, 1, infos, "/var/logs", true, "work", "/tmp/my config.yaml", {});
  EXPECT_THAT(s, HasSubstr("  ⚠ Proxying 2 of 3 connectors · 3 tools · 1 resource\n"));
  EXPECT_THAT(s, HasSubstr("    ⚠ linear · needs authentication · run 'orvik reconnect linear --profile work -c '/tmp/my config.yaml''\n"));
  EXPECT_THAT(s, HasSubstr("  Ready · Ctrl+C to stop · logs: /var/logs\n\n"));
}

// Off a terminal the healthy row, the agent list and the Ctrl+C hint are all left out even though
// agents are passed in; the second case shows that an all-healthy run prints only the summary and
// the ready line.
TEST_F(BannerTest, NotTerminalShowsOnlyProblems) {
  std::vector<UpstreamInfo> infos = {Healthy("a", 1), {.Name = "slow", .State = "timed_out", .StateReason = "dial tcp: timeout"}};
  std::string s = renderStartStatus(2, 1, 0, infos, "/home/u/x", false, "", "", {"Cursor"});
  EXPECT_EQ(s,
            "  ⚠ Proxying 1 of 2 connectors · 1 tool\n"
            "  Upstream \"slow\": connect timed out — dial tcp: timeout\n"
            "\n"
            "  Ready · logs: ~/x\n\n");
  std::string healthy = renderStartStatus(1, 1, 0, {Healthy("a", 1)}, "/l", false, "", "", {});
  EXPECT_EQ(healthy, "  ✓ Proxying 1 connector · 1 tool\n\n  Ready · logs: /l\n\n");
}

// An enabled count of zero prints the add hint instead of a Proxying line.
TEST_F(BannerTest, NoConnectors) {
  std::string s = renderStartStatus(0, 0, 0, {}, "/l", true, "", "", {});
  EXPECT_EQ(s, "  No connectors configured yet · add one with 'orvik add <name> <url>'\n\n  Ready · Ctrl+C to stop · logs: /l\n\n");
}

// Covers an unknown transport kept verbatim, an unknown auth method and an empty transport both
// dropped, "0 tools" in the plural, and needs_auth without a known method falling back to its
// reason.
TEST_F(BannerTest, RowDetailsByState) {
  struct Case {
    UpstreamInfo info;
    std::string row;
  };
  const Case cases[] = {
      {Healthy("h", 0, "sse", "pat"), "✓ h · 0 tools · SSE · PAT"},
      {Healthy("h", 2, "websocket", "env_credential"), "✓ h · 2 tools · websocket · environment credential"},
      {Healthy("h", 1, "", "weird"), "✓ h · 1 tool"},
      {{.Name = "f", .State = "failed", .StateReason = "exit 1"}, "✗ f · failed to connect · exit 1"},
      {{.Name = "f", .State = "failed"}, "✗ f · failed to connect"},
      {{.Name = "t", .State = "timed_out"}, "⚠ t · connect timed out"},
      {{.Name = "p", .State = "needs_auth", .AuthMethod = "pat"}, "⚠ p · needs authentication · run 'orvik config set-token p'"},
      {{.Name = "n", .State = "needs_auth", .StateReason = "401"}, "⚠ n · needs authentication · 401"},
      {{.Name = "i", .State = "auth_in_progress"}, "ℹ i · authenticating in background"},
      {{.Name = "o", .State = "mystery"}, "⚠ o · mystery"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.row);
    EXPECT_EQ(renderUpstreamInfoRow("", "", c.info), c.row);
  }
}

// The quote inside the name is escaped by base::Quote; a reason given to auth_in_progress or to an
// unknown state is not printed.
TEST_F(BannerTest, StatusLines) {
  EXPECT_EQ(renderUpstreamStatusLine({.Name = "a\"b", .State = "failed", .StateReason = "r"}),
            "Upstream \"a\\\"b\": failed to connect — r");
  EXPECT_EQ(renderUpstreamStatusLine({.Name = "x", .State = "needs_auth"}), "Upstream \"x\": needs authentication");
  EXPECT_EQ(renderUpstreamStatusLine({.Name = "x", .State = "auth_in_progress", .StateReason = "ignored"}),
            "Upstream \"x\": authenticating in background — tools will appear automatically");
  EXPECT_EQ(renderUpstreamStatusLine({.Name = "x", .State = "odd", .StateReason = "ignored"}), "Upstream \"x\": odd");
}

// "/home/user2/x" checks that a name which only shares the text prefix of home is not shortened.
TEST_F(BannerTest, PrettyPath) {
  EXPECT_EQ(prettyPath("/home/u"), "~");
  EXPECT_EQ(prettyPath("/home/u/.config/orvik/logs"), "~/.config/orvik/logs");
  EXPECT_EQ(prettyPath("/home/user2/x"), "/home/user2/x");
  EXPECT_EQ(prettyPath("/tmp/x"), "/tmp/x");
}

// An empty string becomes '' and characters in the listed set pass through bare; an embedded
// single quote is written by closing the quote, escaping the quote, and reopening.
TEST(ShellQuote, Cases) {
  EXPECT_EQ(shellQuote(""), "''");
  EXPECT_EQ(shellQuote("abc_@%+=:,./-9"), "abc_@%+=:,./-9");
  EXPECT_EQ(shellQuote("a b"), "'a b'");
  EXPECT_EQ(shellQuote("it's"), "'it'\\''s'");
}

TEST(ResolveVerbose, Values) {
  struct Case {
    const char* value;
    bool want;
  };
  const Case cases[] = {{"1", true}, {"t", true}, {"T", true}, {"TRUE", true}, {"true", true}, {"True", true},
                        {"0", false}, {"false", false}, {"yes", false}, {"on", false}, {"", false}};
  // Each case overwrites ORVIK_VERBOSE before reading it, and a true flag is checked to win over
  // every value; the variable is unset at the end to check the unset case.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    setenv("ORVIK_VERBOSE", c.value, 1);
    EXPECT_EQ(resolveVerbose(false), c.want);
    EXPECT_TRUE(resolveVerbose(true));
  }
  unsetenv("ORVIK_VERBOSE");
  EXPECT_FALSE(resolveVerbose(false));
}

TEST(CountLabel, Plurals) {
  EXPECT_EQ(countLabel(0, "tool", "tools"), "0 tools");
  EXPECT_EQ(countLabel(1, "tool", "tools"), "1 tool");
  EXPECT_EQ(summaryDetail(2, 1), "2 tools · 1 resource");
  EXPECT_EQ(summaryDetail(2, 0), "2 tools");
}

// services() is copied first and restored at the end; EXPECT rather than ASSERT keeps a failure
// from skipping the restore.
TEST(ConfiguredAgents, SortedAndBoundedToThreeSeconds) {
  auto saved = services();
  services().DetectOrvikConfiguredClients = [](const base::Context&) -> base::Result<std::vector<std::string>> {
    return std::vector<std::string>{"Zed", "Cursor", "Claude Code"};
  };
  EXPECT_EQ(detectOrvikConfiguredClientsBounded(base::Context::Background()),
            (std::vector<std::string>{"Claude Code", "Cursor", "Zed"}));
  services().DetectOrvikConfiguredClients = [](const base::Context&) -> base::Result<std::vector<std::string>> {
    return base::New("boom");
  };
  EXPECT_TRUE(detectOrvikConfiguredClientsBounded(base::Context::Background()).empty());
  // A detection that never answers: the wait gives up with an empty list.
  auto queue = std::make_shared<NamesQueue>();
  EXPECT_TRUE(firstResultOrTimeout(queue, std::chrono::milliseconds(1)).empty());
  // The second TryPut is dropped because the slot still holds "A", so the take returns only the
  // first list.
  queue->TryPut({"A"});
  queue->TryPut({"B"});
  EXPECT_EQ(firstResultOrTimeout(queue, std::chrono::milliseconds(1)), std::vector<std::string>{"A"});
  services() = saved;
}

}  // namespace
}  // namespace orvik::cli::commands
