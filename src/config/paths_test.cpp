/*
 * Tests the profile and path functions. A table sets HOME, XDG_CONFIG_HOME and the profile for
 * each case, then checks all six paths. Further tests cover sanitizing, its warning, and returning
 * to the default profile. CaptureSink collects each line the JSON log handler writes, so the
 * warning's fields can be parsed and checked. ProfileScope resets the process-wide profile when a
 * test ends, so later tests see the default paths.
 */
#include "src/config/paths.h"

#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/json/json.h"
#include "lib/log/log.h"
#include "src/testing/temp_dir.h"

namespace orvik::config {
namespace {

using testing_util::ScopedEnv;

struct CaptureSink : log::Sink {
  // Each Write is kept as one entry. The warning test expects exactly one entry per warning.
  base::Status Write(std::string_view bytes) override {
    lines.emplace_back(bytes);
    return base::Ok();
  }
  std::vector<std::string> lines;
};

// ProfileScope restores the default profile after a test.
struct ProfileScope {
  ~ProfileScope() { SetProfile(""); }
};

TEST(Paths, Table) {
  ProfileScope restore;
  struct Case {
    std::string name;
    // std::nullopt unsets the variable, while "" sets it empty. Both make RootDir and StateRoot
    // skip that variable.
    std::optional<std::string> home, xdg;
    std::string profile;
    std::string root, state_root, config, state, tokens, clients;
  } cases[] = {
      {"home only", "/home/user", std::nullopt, "", "/home/user/.config/orvik",
       "/home/user/.config/orvik", "/home/user/.config/orvik/config.yaml", "/home/user/.config/orvik",
       "/home/user/.config/orvik/tokens", "/home/user/.config/orvik/clients"},
      {"home with profile", "/home/user", std::nullopt, "work", "/home/user/.config/orvik",
       "/home/user/.config/orvik", "/home/user/.config/orvik/profiles/work/config.yaml",
       "/home/user/.config/orvik/profiles/work", "/home/user/.config/orvik/profiles/work/tokens",
       "/home/user/.config/orvik/profiles/work/clients"},
      {"absolute xdg", "/home/user", "/x", "", "/x/orvik", "/x/orvik", "/x/orvik/config.yaml",
       "/x/orvik", "/x/orvik/tokens", "/x/orvik/clients"},
      {"empty xdg means unset", "/home/user", "", "", "/home/user/.config/orvik",
       "/home/user/.config/orvik", "/home/user/.config/orvik/config.yaml", "/home/user/.config/orvik",
       "/home/user/.config/orvik/tokens", "/home/user/.config/orvik/clients"},
      {"relative xdg", "/home/user", "cfg", "", "cfg/orvik", "orvik", "cfg/orvik/config.yaml", "orvik",
       "cfg/orvik/tokens", "cfg/orvik/clients"},
      {"relative xdg with profile", "/home/user", "cfg", "p", "cfg/orvik", "orvik",
       "cfg/orvik/profiles/p/config.yaml", "orvik/profiles/p", "cfg/orvik/profiles/p/tokens",
       "cfg/orvik/profiles/p/clients"},
      {"no home, no xdg", std::nullopt, std::nullopt, "", ".config/orvik", "orvik",
       ".config/orvik/config.yaml", "orvik", ".config/orvik/tokens", ".config/orvik/clients"},
      {"empty home", "", std::nullopt, "w", ".config/orvik", "orvik",
       ".config/orvik/profiles/w/config.yaml", "orvik/profiles/w", ".config/orvik/profiles/w/tokens",
       ".config/orvik/profiles/w/clients"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The environment is set for this case only and restored at the end of each iteration.
    ScopedEnv env({{"HOME", c.home}, {"XDG_CONFIG_HOME", c.xdg}});
    SetProfile(c.profile);
    EXPECT_EQ(RootDir(), c.root);
    EXPECT_EQ(StateRoot(), c.state_root);
    EXPECT_EQ(DefaultConfigPath(), c.config);
    EXPECT_EQ(StateDir(), c.state);
    EXPECT_EQ(TokenDir(), c.tokens);
    EXPECT_EQ(ClientDir(), c.clients);
  }
}

TEST(SetProfile, SanitizesAndWarns) {
  ProfileScope restore;
  struct Case {
    std::string given, stored;
    // stored is what Profile returns afterwards. warned says whether exactly one warning line is
    // expected.
    bool warned;
  } cases[] = {
      {"work", "work", false}, {"../x", "___x", true}, {"-dev", "_-dev", true},
      {".", "_.", true},       {"", "", false},        {"a b/c", "a_b_c", true},
      {"é", "__", true},       {"..", "__", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    auto sink = std::make_shared<CaptureSink>();
    log::Logger saved = log::Default();
    // The default logger is swapped only around SetProfile, so the sink holds this call's output
    // alone. It is put back before any assertion can end the test.
    log::SetDefault(log::Logger(log::NewJSONHandler(sink)));
    SetProfile(c.given);
    log::SetDefault(saved);
    EXPECT_EQ(Profile(), c.stored);
    // This is an ASSERT, so lines[0] is read only when the line exists.
    ASSERT_EQ(sink->lines.size(), c.warned ? 1u : 0u);
    if (c.warned) {
      auto line = json::Parse(sink->lines[0]);
      ASSERT_TRUE(line) << sink->lines[0];
      EXPECT_EQ(line->GetString("level"), "WARN");
      EXPECT_EQ(line->GetString("msg"), "profile name contained unsafe characters and was sanitized");
      EXPECT_EQ(line->GetString("input"), c.given);
      EXPECT_EQ(line->GetString("sanitized"), c.stored);
    }
  }
}

TEST(SetProfile, EmptyReturnsToTheDefaultPaths) {
  ProfileScope restore;
  ScopedEnv env({{"HOME", "/h"}, {"XDG_CONFIG_HOME", std::nullopt}});
  // A profile adds profiles/work between the root and config.yaml. Setting "" removes that segment
  // again.
  SetProfile("work");
  EXPECT_EQ(DefaultConfigPath(), "/h/.config/orvik/profiles/work/config.yaml");
  SetProfile("");
  EXPECT_EQ(DefaultConfigPath(), "/h/.config/orvik/config.yaml");
  EXPECT_EQ(StateDir(), "/h/.config/orvik");
}

TEST(SanitizeProfile, NeverLeavesASeparatorOrLeadingDash) {
  // Each input must sanitize to one non-empty path segment with no leading dash, no slash and no
  // "..", so a profile directory stays under profiles/.
  for (std::string s : {"-", "--x", "/", "a/../../b", "\n", "..-"}) {
    SCOPED_TRACE(s);
    std::string out = SanitizeProfile(s);
    EXPECT_FALSE(out.empty());
    EXPECT_NE(out[0], '-');
    EXPECT_EQ(out.find('/'), std::string::npos);
    EXPECT_EQ(out.find(".."), std::string::npos);
  }
}

}  // namespace
}  // namespace orvik::config
