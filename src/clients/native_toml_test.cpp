/*
 * Checks the TOML edit on Codex-style files: which bytes the cut removes, how backup sections are
 * appended, which inputs are refused, and how the scanner pieces behave. Expected outputs are
 * written out in full, so any change to kept bytes, comments or line endings makes a case fail.
 */
#include <gtest/gtest.h>

#include "src/clients/native_edit.h"

namespace orvik::clients {
namespace {

const nativeEditParams kCodex{"mcp_servers", "command"};

// The gateway spans a table and its env subtable. Both sections go, along with the comment that
// stands before the [[profiles]] header. The comment before the gateway's own header stays,
// because it belongs to the fs section.
const char* const kFile = R"(# Codex settings
model = "o3"   # the model

[mcp_servers.fs]
command = "npx"
args = ["-y", "fs"]

# the gateway
[mcp_servers.orvik]
command = "/home/u/.local/bin/orvik"
args = ["start"]
# dropped with the gateway: it stands before the next header

[mcp_servers.orvik.env]
ORVIK_PROFILE = "work"

[[profiles]]
name = "a"

[mcp_servers."my.db"]
command = "db"
url = { host = "x", port = 1 }   # inline table kept
)";

TEST(NativeTOMLEdit, CutsOutOnlyTheGatewaySections) {
  struct Case {
    std::string name;
    std::string current;
    std::string want;
    bool had;
  };
  // In the CRLF case the gateway section runs to the end of the data, so the x section keeps its
  // own CRLF. In the multi-line case, neither the header-like lines inside triple quotes nor the
  // '#' inside an ordinary string end the gateway section, which stops only at [keep].
  const Case cases[] = {
      {"tables, inline tables, arrays of tables and comments kept", kFile,
       R"(# Codex settings
model = "o3"   # the model

[mcp_servers.fs]
command = "npx"
args = ["-y", "fs"]

# the gateway
[[profiles]]
name = "a"

[mcp_servers."my.db"]
command = "db"
url = { host = "x", port = 1 }   # inline table kept
)",
       true},
      {"last section of the file, CRLF kept elsewhere",
       "a = 1\r\n[mcp_servers.x]\r\ncommand = \"x\"\r\n[mcp_servers.\"orvik\"]\r\ncommand = \"orvik\"",
       "a = 1\r\n[mcp_servers.x]\r\ncommand = \"x\"\r\n", true},
      {"multi-line strings hide header-like lines",
       "[mcp_servers.orvik]\ncommand = \"orvik\"\nargs = [\"\"\"\n[mcp_servers.fake]\n\\\"\"\"\n]\"\"\"]\n"
       "more = [\"#\", \"\"\"\n[x]\n\"\"\"]\n[keep]\nk = 1\n",
       "[keep]\nk = 1\n", true},
      {"orvik with another command is the user's", "[mcp_servers.orvik]\ncommand = \"node\"\n",
       "[mcp_servers.orvik]\ncommand = \"node\"\n", false},
      {"no server table", "model = \"x\"\n", "model = \"x\"\n", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto out = editNativeTOML(kCodex, c.current, std::nullopt);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->Data, c.want);
    EXPECT_EQ(out->HadOrvik, c.had);
  }
}

TEST(NativeTOMLEdit, RestoresBackupSectionsByteForByte) {
  const std::string newest = "[mcp_servers.b]\ncommand = \"b\" # newest b\n";
  // b comes from the newest backup, so the older b is never used. The older backup supplies only
  // a, since c is in the file and its orvik entry is the gateway's, which gives one server per
  // backup.
  const std::string older =
      "[mcp_servers.orvik]\ncommand = \"orvik\"\n\n[mcp_servers.b]\ncommand = \"old b\"\n\n"
      "[mcp_servers.a]\ncommand = \"a\"\n[mcp_servers.a.env]\nK = \"v\"\n# trailing\n";
  // The current file ends without a newline, so one is inserted before b's header.
  auto out = editNativeTOML(kCodex, "x = 1\n[mcp_servers.orvik]\ncommand = \"orvik\"\n[mcp_servers.c]\ncommand = \"c\"",
                            nativeBackups{newest, older});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->Data,
            "x = 1\n[mcp_servers.c]\ncommand = \"c\"\n"
            "[mcp_servers.b]\ncommand = \"b\" # newest b\n"
            "[mcp_servers.a]\ncommand = \"a\"\n[mcp_servers.a.env]\nK = \"v\"\n# trailing\n");
  EXPECT_EQ(out->RestoredCount, 2);
  EXPECT_EQ(out->RestoredPerBackup, (std::vector<int>{1, 1}));
}

TEST(NativeTOMLEdit, Errors) {
  struct Case {
    std::string name;
    std::string current;
    std::optional<std::string> backup;
    std::string message;
  };
  const Case cases[] = {
      {"not TOML", "a = \n", std::nullopt, "config is not valid TOML: "},
      {"list is not a table", "mcp_servers = 1\n", std::nullopt, "mcp_servers is not a table"},
      {"server is not a table", "[mcp_servers]\nx = 1\n", std::nullopt, "server \"x\" is not a table"},
      {"gateway as an inline table", "[mcp_servers]\norvik = { command = \"orvik\" }\n", std::nullopt,
       "orvik entry is not represented by native server table sections"},
      {"backup server as an inline table", "[mcp_servers.orvik]\ncommand = \"orvik\"\n",
       "[mcp_servers]\nk = { command = \"k\" }\n", "backup entry \"k\" is not represented by native server table sections"},
      // The bracketed word reads as a header, so the cut leaves a broken
      // list behind, which the edit refuses.
      {"a bracketed word on its own line in a list ends the section",
       "[mcp_servers.orvik]\ncommand = \"orvik\"\nargs = [\n[1]\n]\n", std::nullopt,
       "edited config is invalid: config is not valid TOML: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string_view> backup;
    if (c.backup) backup = *c.backup;
    auto out = editNativeTOML(kCodex, c.current, backup);
    ASSERT_FALSE(out);
    // Messages are matched as prefixes, because the text after the colon comes from the TOML
    // library.
    EXPECT_EQ(out.error().message().rfind(c.message, 0), 0u) << out.error().message();
  }
}

TEST(NativeTOMLEdit, ScannerPieces) {
  // The '#' inside the basic string is no comment, so the ''' after it opens a multi-line literal.
  EXPECT_EQ(advanceTOMLStringState("a = \"# x\" '''", tomlStringState::kOutside), tomlStringState::kMultiLiteral);
  EXPECT_EQ(advanceTOMLStringState("x = 1 # \"\"\"", tomlStringState::kOutside), tomlStringState::kOutside);
  EXPECT_EQ(advanceTOMLStringState("ab \\\"\"\" cd", tomlStringState::kMultiBasic), tomlStringState::kMultiBasic);
  EXPECT_EQ(advanceTOMLStringState("ab \\\\\"\"\" cd", tomlStringState::kMultiBasic), tomlStringState::kOutside);
  EXPECT_EQ(tomlServerNameFromHeader("[mcp_servers.\"a.b\".env]", "mcp_servers"), std::make_pair(std::string("a.b"), true));
  EXPECT_EQ(tomlServerNameFromHeader("[mcp_servers]", "mcp_servers"), std::make_pair(std::string(), true));
  // An array-of-tables header is a header of no server, even under the list key.
  EXPECT_EQ(tomlServerNameFromHeader("[[mcp_servers.x]]", "mcp_servers"), std::make_pair(std::string(), true));
  // An array element line fails the probe, so it is no header.
  EXPECT_EQ(tomlServerNameFromHeader("[\"a\", 1],", "mcp_servers"), std::make_pair(std::string(), false));
  // {2,4} overlaps {1,3} and {9,20} runs past the end, so both are ignored.
  EXPECT_EQ(removeByteSpans("0123456789", {{6, 8}, {1, 3}, {2, 4}, {9, 20}}), "034589");
}

}  // namespace
}  // namespace orvik::clients
