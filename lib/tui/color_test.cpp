/*
 * Checks hex parsing and the Hex round trip, the SGR parameters each profile produces, and how
 * DetectColorProfile picks a profile. That pick depends on whether the output is a terminal and on
 * environment variables supplied through an injected lookup. Each test is a table of cases looped
 * under SCOPED_TRACE, so a failure names its case.
 */
#include "lib/tui/color.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>

#include "lib/tui/terminal.h"

namespace orvik::tui {
namespace {

// Only "#RGB" and "#RRGGBB" parse. A missing '#', five or seven digits, a non-hex digit and the
// empty string all give an invalid Color whose Hex is "". "#fff" multiplies each digit by 17 to
// reach #FFFFFF.
TEST(Color, ParsesHex) {
  struct Case {
    std::string text;
    bool valid;
    std::string hex;
  } cases[] = {
      {"#ED6C9D", true, "#ED6C9D"}, {"#ed6c9d", true, "#ED6C9D"}, {"#fff", true, "#FFFFFF"},
      {"#000000", true, "#000000"}, {"ED6C9D", false, ""},        {"#ED6C9", false, ""},
      {"#GG0000", false, ""},       {"", false, ""},               {"#ED6C9D0", false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    Color color(c.text);
    EXPECT_EQ(color.valid(), c.valid);
    EXPECT_EQ(color.Hex(), c.hex);
  }
  // Evaluated in a constant expression, so this fails to compile if Parse stops being constexpr.
  static_assert(Color("#ED6C9D").r() == 0xED && Color("#ED6C9D").b() == 0x9D, "parses at compile time");
}

// Covers every profile for foreground (38, 30/90) and background (48, 40/100). #10B981 lands on
// basic entry 6, which is (0,128,128), hence 36.
TEST(Color, DegradesToTheProfile) {
  struct Case {
    std::string hex;
    ColorProfile profile;
    bool background;
    std::string want;
  } cases[] = {
      {"#ED6C9D", ColorProfile::kTrueColor, false, "38;2;237;108;157"},
      {"#1F2937", ColorProfile::kTrueColor, true, "48;2;31;41;55"},
      {"#ED6C9D", ColorProfile::kANSI256, false, "38;5;205"},
      {"#FF0000", ColorProfile::kANSI256, false, "38;5;196"},
      {"#808080", ColorProfile::kANSI256, false, "38;5;244"},  // the grey ramp beats the cube
      {"#000000", ColorProfile::kANSI256, true, "48;5;16"},
      {"#FF0000", ColorProfile::kANSI, false, "91"},
      {"#800000", ColorProfile::kANSI, false, "31"},
      {"#FFFFFF", ColorProfile::kANSI, true, "107"},
      {"#10B981", ColorProfile::kANSI, false, "36"},
      {"#ED6C9D", ColorProfile::kNoColor, false, ""},
      {"not a colour", ColorProfile::kTrueColor, false, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.hex + " " + std::string(Name(c.profile)));
    EXPECT_EQ(Color(c.hex).SgrParams(c.profile, c.background), c.want);
  }
}

// Without a tty there is no colour unless CLICOLOR_FORCE is 1 ("0" does not force). NO_COLOR
// disables colour only when non-empty, and TERM=dumb overrides COLORTERM. COLORTERM truecolor or
// 24bit, or a kitty TERM, gives 24-bit, and a 256color TERM gives 256. Anything else, even an
// unset TERM, gives 16.
TEST(DetectColorProfile, FollowsTerminalAndEnvironment) {
  using Env = std::map<std::string, std::string>;
  struct Case {
    std::string name;
    bool tty;
    Env env;
    ColorProfile want;
  } cases[] = {
      {"pipe", false, {{"TERM", "xterm-256color"}}, ColorProfile::kNoColor},
      {"plain xterm", true, {{"TERM", "xterm"}}, ColorProfile::kANSI},
      {"256", true, {{"TERM", "xterm-256color"}}, ColorProfile::kANSI256},
      {"tmux 256", true, {{"TERM", "tmux-256color"}}, ColorProfile::kANSI256},
      {"colorterm", true, {{"TERM", "xterm-256color"}, {"COLORTERM", "truecolor"}}, ColorProfile::kTrueColor},
      {"24bit", true, {{"TERM", "xterm"}, {"COLORTERM", "24bit"}}, ColorProfile::kTrueColor},
      {"kitty", true, {{"TERM", "xterm-kitty"}}, ColorProfile::kTrueColor},
      {"dumb", true, {{"TERM", "dumb"}, {"COLORTERM", "truecolor"}}, ColorProfile::kNoColor},
      {"no term", true, {}, ColorProfile::kANSI},
      {"NO_COLOR", true, {{"TERM", "xterm-256color"}, {"NO_COLOR", "1"}}, ColorProfile::kNoColor},
      {"empty NO_COLOR", true, {{"TERM", "xterm-256color"}, {"NO_COLOR", ""}}, ColorProfile::kANSI256},
      {"forced on a pipe", false, {{"TERM", "xterm-256color"}, {"CLICOLOR_FORCE", "1"}}, ColorProfile::kANSI256},
      {"force 0", false, {{"TERM", "xterm-256color"}, {"CLICOLOR_FORCE", "0"}}, ColorProfile::kNoColor},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Absent names yield nullopt, so a NO_COLOR set to "" is distinguishable from an unset one.
    EnvLookup env = [&](std::string_view k) -> std::optional<std::string> {
      auto it = c.env.find(std::string(k));
      if (it == c.env.end()) return std::nullopt;
      return it->second;
    };
    EXPECT_EQ(DetectColorProfile(c.tty, env), c.want);
  }
}

}  // namespace
}  // namespace orvik::tui
