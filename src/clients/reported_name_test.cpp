#include "src/clients/reported_name.h"

#include <gtest/gtest.h>

#include "lib/base/strings.h"

namespace orvik::clients {
namespace {

TEST(SanitizeReportedName, Cleans) {
  struct Case {
    std::string in;
    std::string want;
  };
  const Case cases[] = {
      {"", ""},
      {"  Cursor  ", "Cursor"},
      {"\xef\xbd\x83\xef\xbd\x95\xef\xbd\x92\xef\xbd\x93\xef\xbd\x8f\xef\xbd\x92", "cursor"},  // full-width
      {"Claude\xe2\x80\x8b" "Code", "ClaudeCode"},       // zero-width space (Cf)
      {"a\x01" "b\x7f" "c", "abc"},                      // controls (Cc)
      {"x\xee\x80\x80y", "xy"},                          // private use (Co)
      {"v\xcd\xb8w", "vw"},                              // unassigned U+0378 (Cn)
      {"\xff", "\xef\xbf\xbd"},                          // invalid UTF-8 becomes U+FFFD
      {std::string("a\0b", 3), "ab"},
      {"\xe2\x80\x83name\xe3\x80\x80", "name"},          // Unicode spaces trimmed
      {"\xef\xac\x81le", "file"},                        // ligature fi
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(SanitizeReportedName(c.in), c.want);
  }
}

TEST(SanitizeReportedName, KeepsAtMost128Characters) {
  std::string in;
  for (int i = 0; i < 200; ++i) in += "\xc3\xa9";  // é
  std::string out = SanitizeReportedName(in);
  EXPECT_EQ(out.size(), 256u);
  // The cut comes before trimming: spaces at the cut are removed.
  std::string spaced = std::string(127, 'a') + "   bbb";
  EXPECT_EQ(SanitizeReportedName(spaced), std::string(127, 'a'));
}

TEST(SanitizeReportedName, EdgeCases) {
  EXPECT_EQ(SanitizeReportedName("Claude\nDesktop"), "ClaudeDesktop");
  EXPECT_EQ(SanitizeReportedName(std::string(200, 'a')), std::string(128, 'a'));
  EXPECT_EQ(SanitizeReportedName("\x01\xe2\x80\x8d\xc2\xad\xef\xbb\xbf"), "");  // controls and format characters
  EXPECT_EQ(SanitizeReportedName("   \t  "), "");
  // Cut by characters, never inside one: 128 four-byte characters stay whole.
  std::string emoji;
  for (int i = 0; i < 130; ++i) emoji += "\xf0\x9f\x98\x80";
  std::string out = SanitizeReportedName(emoji);
  EXPECT_EQ(out.size(), 512u);
  EXPECT_TRUE(base::ValidUTF8(out));
}

TEST(ClientTypeForReportedName, Table) {
  struct Case {
    std::string in;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"", std::nullopt},
      {"Cursor", "cursor"},
      {" VS-Code ", "vscode"},
      {"visual studio code", "vscode"},
      {"claude-ai", "claude_desktop"},
      {"CLAUDE_CODE", "claude_code"},
      {"claude-dev", "cline"},
      {"roo-cline", "roocode"},
      {"agy", "antigravity"},
      {"amazon_q", "amazonq"},
      {"LM-Studio", "lmstudio"},
      {"codex-mcp-client", "codex"},
      {"zed", "zed"},
      {"claude-des\xe2\x84\xaatop", "claude_desktop"},  // Kelvin sign lower-cases to k
      {"GEM\xc4\xb0N\xc4\xb0", "gemini"},              // dotted capital I lower-cases to i
      {"  Visual Studio Code\xe3\x80\x80", "vscode"},
      {"ROO-CLINE", "roocode"},
      {"CLAUDE-AI", "claude_desktop"},
      {"claude", std::nullopt},
      {"code", std::nullopt},
      {"copilot", std::nullopt},
      {"cursor-agent", std::nullopt},
      {"unknown", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ClientTypeForReportedName(c.in), c.want);
  }
}

}  // namespace
}  // namespace orvik::clients
