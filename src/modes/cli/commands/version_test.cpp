/*
 * Runs the `version` command with colors off and a stub for the update notice, then checks the
 * --short output, the rows and links of the full block, and how short commits are shown.
 */
#include "src/modes/cli/commands/version.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/tui/renderer.h"
#include "src/modes/cli/commands/services.h"

namespace orvik::cli::commands {
namespace {

using ::testing::HasSubstr;

struct VersionRun {
  std::string out;
  bool notified = false;
  base::Status Run(std::vector<std::string> args, std::string commit = "0123456789abcdef0123456789abcdef01234567") {
    // Without color, rendered text carries no escape codes, so the substring checks match the
    // plain layout.
    tui::DefaultRenderer().SetColorProfile(tui::ColorProfile::kNoColor);
    // services() is copied and restored after the run so the stubbed notice never reaches other
    // tests.
    auto saved = services();
    services().PrintUpdateNotification = [this](const std::string&) { notified = true; };
    auto cmd = VersionCmd("1.4.0", commit, "2026-08-19T17:14:24Z");
    cmd->SetOut([this](std::string_view s) { out += s; });
    base::Status st = cmd->Execute(args);
    services() = saved;
    return st;
  }
};

TEST(VersionCmd, ShortPrintsOnlyTheVersion) {
  VersionRun r;
  ASSERT_TRUE(r.Run({"--short"}));
  EXPECT_EQ(r.out, "1.4.0\n");
  EXPECT_FALSE(r.notified);
  VersionRun s;
  // The short alias works too, and stray arguments are ignored because the run function never
  // reads them.
  ASSERT_TRUE(s.Run({"-s", "ignored", "args"}));
  EXPECT_EQ(s.out, "1.4.0\n");
}

TEST(VersionCmd, BlockRowsAndLinks) {
  VersionRun r;
  ASSERT_TRUE(r.Run({}));
  EXPECT_TRUE(r.notified);
  EXPECT_THAT(r.out, testing::StartsWith("◆ Orvik\n\n╭"));
  EXPECT_THAT(r.out, HasSubstr("│  Version: 1.4.0"));
  // The 40-character commit shows as its first seven characters after the label padded to nine
  // columns.
  EXPECT_THAT(r.out, HasSubstr("│  Commit:  0123456"));
  EXPECT_THAT(r.out, HasSubstr("│  Built:   2026-08-19T17:14:24Z"));
  EXPECT_THAT(r.out, HasSubstr("│  GCC:     "));
  EXPECT_THAT(r.out, HasSubstr("│  OS/Arch: linux/"));
  EXPECT_THAT(r.out, HasSubstr("╯\n\n  Documentation: https://docs.orvik.dev\n  GitHub:        https://github.com/orvik-dev/orvik\n\n"));
}

TEST(VersionCmd, CommitShorterThanSeven) {
  struct Case {
    std::string commit, shown;
  };
  // A four-character commit is shown as it is, and an empty one leaves only the padded label.
  for (const Case& c : {Case{"none", "Commit:  none "}, Case{"", "Commit:   "}}) {
    SCOPED_TRACE(c.commit);
    VersionRun r;
    ASSERT_TRUE(r.Run({}, c.commit));
    EXPECT_THAT(r.out, HasSubstr(c.shown));
  }
}

}  // namespace
}  // namespace orvik::cli::commands
