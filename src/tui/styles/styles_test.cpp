/*
 * Checks the styles module by rendering under a chosen colour profile and comparing exact byte
 * strings. The fixture saves and restores the shared renderer's profile around each test. Fg and
 * Box build the expected truecolour sequences, and the k constants are the decimal RGB triples of
 * palette colours. Cases cover the palette hex values, every shared style, the status word
 * mapping, helpers with and without colour, the logo's shape, and the one-way switch to no colour.
 */
#include "src/tui/styles/styles.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <pty.h>
#include <unistd.h>

#include <string>
#include <vector>

#include "lib/tui/renderer.h"
#include "lib/tui/text_width.h"

namespace orvik::tui::styles {
namespace {

// The shared renderer is process-wide; each test sets the profile it needs
// and puts the old one back.
class StylesTest : public ::testing::Test {
 protected:
  // Restoring in TearDown matters because the DisableColorIfNotTTY test leaves colour off for the
  // whole process, which would turn later coloured expectations plain.
  void SetUp() override { saved_ = DefaultRenderer().profile(); }
  void TearDown() override { DefaultRenderer().SetColorProfile(saved_); }
  static void Use(ColorProfile p) { DefaultRenderer().SetColorProfile(p); }

 private:
  ColorProfile saved_ = ColorProfile::kNoColor;
};

// Builds a 24-bit foreground sequence, the text, then a full reset; Fg("16;185;129", "✓") gives
// ESC[38;2;16;185;129m✓ESC[0m.
std::string Fg(std::string_view rgb, std::string_view text) {
  return "\x1b[38;2;" + std::string(rgb) + "m" + std::string(text) + "\x1b[0m";
}

// Box is the expected rendering of "x" in a rounded box with padding 1, 2.
std::string Box(std::string_view rgb) {
  // Each border piece is coloured on its own while padding stays plain. The frame is 7 cells wide:
  // 1 border + 2 padding + "x" + 2 padding + 1 border, and vertical padding 1 adds a blank row
  // above and below.
  std::string edge = Fg(rgb, "│");
  return Fg(rgb, "╭─────╮") + "\n" + edge + "     " + edge + "\n" + edge + "  x  " + edge + "\n" + edge + "     " +
         edge + "\n" + Fg(rgb, "╰─────╯");
}

// Decimal forms of palette hex values as they appear in truecolour sequences; ColorPrimary #ED6C9D
// gives ED=237, 6C=108, 9D=157.
constexpr std::string_view kPrimary = "237;108;157";
constexpr std::string_view kSuccess = "16;185;129";
constexpr std::string_view kWarning = "245;158;11";
constexpr std::string_view kError = "239;68;68";
constexpr std::string_view kInfo = "59;130;246";
constexpr std::string_view kMuted = "156;163;175";
constexpr std::string_view kText = "249;250;251";
constexpr std::string_view kBorder = "55;65;81";

// Each palette constant must report back the hex it was built from, so a changed colour fails here
// by name.
TEST_F(StylesTest, PaletteValues) {
  struct Case {
    const char* name;
    Color color;
    const char* hex;
  } cases[] = {
      {"ColorPrimary", ColorPrimary, "#ED6C9D"},         {"ColorPrimaryLight", ColorPrimaryLight, "#F4A5C0"},
      {"ColorSecondary", ColorSecondary, "#06B6D4"},     {"ColorSecondaryLight", ColorSecondaryLight, "#67E8F9"},
      {"ColorSuccess", ColorSuccess, "#10B981"},         {"ColorWarning", ColorWarning, "#F59E0B"},
      {"ColorError", ColorError, "#EF4444"},             {"ColorInfo", ColorInfo, "#3B82F6"},
      {"ColorText", ColorText, "#F9FAFB"},               {"ColorMuted", ColorMuted, "#9CA3AF"},
      {"ColorDim", ColorDim, "#6B7280"},                 {"ColorSurface", ColorSurface, "#1F2937"},
      {"ColorBorder", ColorBorder, "#374151"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.color.Hex(), c.hex);
  }
}

// Under truecolour, attributes and colours join into one sequence, such as 1;38;2;… for bold plus
// foreground. TitleStyle's bottom margin of 1 adds a trailing line end. HeaderStyle's bottom
// border gives a rule as wide as the text, here one "─". Badges add one padding space each side
// inside the background.
TEST_F(StylesTest, SharedStylesLook) {
  Use(ColorProfile::kTrueColor);
  struct Case {
    const char* name;
    Style style;
    std::string want;
  } cases[] = {
      {"BoldStyle", BoldStyle, "\x1b[1mx\x1b[0m"},
      {"ItalicStyle", ItalicStyle, "\x1b[3mx\x1b[0m"},
      {"FaintStyle", FaintStyle, "\x1b[2mx\x1b[0m"},
      {"PrimaryStyle", PrimaryStyle, Fg(kPrimary, "x")},
      {"SecondaryStyle", SecondaryStyle, Fg("6;182;212", "x")},
      {"TitleStyle", TitleStyle, "\x1b[1;38;2;237;108;157mx\x1b[0m\n"},
      {"SubtitleStyle", SubtitleStyle, "\x1b[1;38;2;244;165;192mx\x1b[0m"},
      {"HeaderStyle", HeaderStyle, "\x1b[1;38;2;249;250;251mx\x1b[0m\n" + Fg(kBorder, "─") + "\n"},
      {"MutedStyle", MutedStyle, Fg(kMuted, "x")},
      {"TextStyle", TextStyle, Fg(kText, "x")},
      {"CodeStyle", CodeStyle, "\x1b[38;2;6;182;212;48;2;31;41;55m x \x1b[0m"},
      {"CommandStyle", CommandStyle, "\x1b[1;38;2;103;232;249mx\x1b[0m"},
      {"SuccessStyle", SuccessStyle, Fg(kSuccess, "x")},
      {"WarningStyle", WarningStyle, Fg(kWarning, "x")},
      {"ErrorStyle", ErrorStyle, Fg(kError, "x")},
      {"InfoStyle", InfoStyle, Fg(kInfo, "x")},
      {"BoxStyle", BoxStyle, Box(kBorder)},
      {"PrimaryBoxStyle", PrimaryBoxStyle, Box(kPrimary)},
      {"SuccessBoxStyle", SuccessBoxStyle, Box(kSuccess)},
      {"ErrorBoxStyle", ErrorBoxStyle, Box(kError)},
      {"WarningBoxStyle", WarningBoxStyle, Box(kWarning)},
      {"InfoBoxStyle", InfoBoxStyle, Box(kInfo)},
      {"SuccessBadgeStyle", SuccessBadgeStyle, "\x1b[1;38;2;0;0;0;48;2;16;185;129m x \x1b[0m"},
      {"WarningBadgeStyle", WarningBadgeStyle, "\x1b[1;38;2;0;0;0;48;2;245;158;11m x \x1b[0m"},
      {"ErrorBadgeStyle", ErrorBadgeStyle, "\x1b[1;38;2;0;0;0;48;2;239;68;68m x \x1b[0m"},
      {"InfoBadgeStyle", InfoBadgeStyle, "\x1b[1;38;2;0;0;0;48;2;59;130;246m x \x1b[0m"},
      {"PrimaryBadgeStyle", PrimaryBadgeStyle, "\x1b[1;38;2;255;255;255;48;2;237;108;157m x \x1b[0m"},
      {"HeadlineStyle", HeadlineStyle, "\x1b[1;38;2;237;108;157mx\x1b[0m\n"},
      {"SectionStyle", SectionStyle, "\x1b[1;38;2;249;250;251mx\x1b[0m\n" + Fg(kBorder, "─") + "\n"},
      {"AccentStyle", AccentStyle, Fg("6;182;212", "x")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.style.Render("x"), c.want);
  }
}

// Recognised words get their icon in their own style; pending and waiting are only faint, with no
// colour code.
TEST_F(StylesTest, StatusIcons) {
  Use(ColorProfile::kTrueColor);
  const std::string faint_dot = "\x1b[2m·\x1b[0m";
  struct Case {
    std::string word;
    std::string want;
  } cases[] = {
      {"ok", Fg(kSuccess, "✓")},      {"pass", Fg(kSuccess, "✓")},     {"success", Fg(kSuccess, "✓")},
      {"warn", Fg(kWarning, "⚠")},    {"warning", Fg(kWarning, "⚠")},  {"fail", Fg(kError, "✗")},
      {"error", Fg(kError, "✗")},     {"info", Fg(kInfo, "ℹ")},        {"running", Fg(kInfo, "●")},
      {"in_progress", Fg(kInfo, "●")}, {"pending", "\x1b[2m○\x1b[0m"}, {"waiting", "\x1b[2m○\x1b[0m"},
      // Exact words only: other cases, blanks and the empty word fall through.
      {"OK", faint_dot},              {"Success", faint_dot},          {"", faint_dot},
      {" ok", faint_dot},             {"done", faint_dot},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE("\"" + c.word + "\"");
    EXPECT_EQ(StatusIcon(c.word), c.want);
  }
}

// With no colour, padding, borders and margins still render, so sizes and line ends are checked on
// plain text. The box around "hi" is 8 cells wide: 2 for the text, 2×2 padding and 2 border cells.
TEST_F(StylesTest, HelpersWithoutColour) {
  Use(ColorProfile::kNoColor);
  struct Case {
    const char* name;
    std::string got;
    std::string want;
  } cases[] = {
      {"small logo", LogoSmall(), "◆ Orvik"},
      {"key value", KeyValue("Config", "~/.config/orvik"), "Config: ~/.config/orvik"},
      {"key with empty value", KeyValue("Name", ""), "Name: "},
      {"bullet", Bullet("Restart your agent(s)"), "  • Restart your agent(s)"},
      {"divider", Divider(3), "───"},
      {"empty divider", Divider(0), ""},
      {"negative divider", Divider(-4), ""},
      {"icon", StatusIcon("success"), "✓"},
      {"box keeps frame and padding", BoxStyle.Render("hi"),
       "╭──────╮\n│      │\n│  hi  │\n│      │\n╰──────╯"},
      {"header keeps its rule", HeaderStyle.Render("Summary"), "Summary\n───────\n"},
      {"title keeps its margin", TitleStyle.Render("Configured Connectors"), "Configured Connectors\n"},
      {"badge keeps its padding", PrimaryBadgeStyle.Render("github"), " github "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.got, c.want);
  }
}

TEST_F(StylesTest, HelpersInColour) {
  Use(ColorProfile::kTrueColor);
  // Bold and the primary colour merge into a single sequence around the whole small logo.
  EXPECT_EQ(LogoSmall(), "\x1b[1;38;2;237;108;157m◆ Orvik\x1b[0m");
  EXPECT_EQ(Divider(2), Fg(kBorder, "──"));
  EXPECT_EQ(KeyValue("k", "v"), Fg(kMuted, "k: ") + Fg(kText, "v"));
  // An empty value renders as nothing, so only the muted key part appears.
  EXPECT_EQ(KeyValue("k", ""), Fg(kMuted, "k: "));
  EXPECT_EQ(Bullet("text"), Fg(kMuted, "  • ") + "text");
}

TEST_F(StylesTest, LogoDimensions) {
  Use(ColorProfile::kNoColor);
  std::string logo = Logo();
  std::vector<std::string_view> lines = SplitLines(logo);
  // Nine lines and no trailing line end, because Logo puts '\n' only between lines.
  ASSERT_EQ(lines.size(), 9u);
  EXPECT_NE(logo.back(), '\n');
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(i);
    int w = DisplayWidth(lines[i]);
    // The first and last lines are 17 cells and the middle ones are between 74 and 77. Styling
    // each line separately keeps these widths instead of padding every line to the widest.
    if (i == 0 || i == 8) {
      EXPECT_EQ(w, 17);
    } else {
      EXPECT_GE(w, 74);
      EXPECT_LE(w, 77);
    }
    // Only braille cells, U+2800 to U+28FF: three bytes E2 A0..A3 xx each.
    ASSERT_EQ(lines[i].size() % 3, 0u);
    for (size_t b = 0; b < lines[i].size(); b += 3) {
      EXPECT_EQ(static_cast<unsigned char>(lines[i][b]), 0xE2);
      unsigned char second = static_cast<unsigned char>(lines[i][b + 1]);
      EXPECT_TRUE(second >= 0xA0 && second <= 0xA3);
    }
  }

  // The coloured logo must be the plain lines, each wrapped in its own sequence and reset, so no
  // colour runs across a line end.
  Use(ColorProfile::kTrueColor);
  std::string coloured_logo = Logo();  // the views below point into it
  std::vector<std::string_view> coloured = SplitLines(coloured_logo);
  ASSERT_EQ(coloured.size(), 9u);
  for (size_t i = 0; i < coloured.size(); ++i) {
    EXPECT_EQ(coloured[i], "\x1b[1;38;2;237;108;157m" + std::string(lines[i]) + "\x1b[0m");
  }
}

// Order matters. The terminal check runs while colour is on, then the pipe turns colour off, and a
// later terminal call must not turn it back on.
TEST_F(StylesTest, DisableColorIfNotTTY) {
  Use(ColorProfile::kTrueColor);
  int master = -1, slave = -1;
  ASSERT_EQ(::openpty(&master, &slave, nullptr, nullptr, nullptr), 0);
  EXPECT_TRUE(IsTTY(slave));
  EXPECT_TRUE(DisableColorIfNotTTY(slave));
  EXPECT_EQ(DefaultRenderer().profile(), ColorProfile::kTrueColor) << "a terminal leaves colour as it was";

  int fds[2];
  ASSERT_EQ(::pipe(fds), 0);
  EXPECT_FALSE(IsTTY(fds[1]));
  EXPECT_FALSE(DisableColorIfNotTTY(fds[1]));
  // Every later render is plain, the pre-built styles included, and also
  // when the text is then written to a terminal.
  EXPECT_EQ(ErrorStyle.Render("Error: x"), "Error: x");
  EXPECT_EQ(LogoSmall(), "◆ Orvik");
  EXPECT_TRUE(DisableColorIfNotTTY(slave));
  EXPECT_EQ(ErrorStyle.Render("Error: x"), "Error: x") << "nothing switches colour back on";

  // The FILE* overload on a regular file returns false too; colour is already off, so only the
  // return value is checked.
  std::FILE* file = std::tmpfile();
  ASSERT_NE(file, nullptr);
  EXPECT_FALSE(IsTTY(file));
  EXPECT_FALSE(DisableColorIfNotTTY(file));
  std::fclose(file);
  for (int fd : {master, slave, fds[0], fds[1]}) ::close(fd);
}

}  // namespace
}  // namespace orvik::tui::styles
