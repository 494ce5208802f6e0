/*
 * Checks the exact output of Style::Render. One table covers layout under a no-colour renderer,
 * where no escape sequences appear, and another covers the sequences each colour profile produces.
 * Further tests show Style working as a constexpr value, check the header examples, and show a
 * profile set on a Renderer overriding detection. Each case binds its style to a fixed renderer,
 * so results do not depend on the terminal that runs the test.
 */
#include "lib/tui/style.h"

#include <gtest/gtest.h>

#include <string>

#include "lib/tui/renderer.h"

namespace orvik::tui {
namespace {

// Renderers with fixed profiles, so no result depends on DefaultRenderer or the environment.
const Renderer kPlain(ColorProfile::kNoColor);
const Renderer kTrue(ColorProfile::kTrueColor);
const Renderer k256(ColorProfile::kANSI256);
const Renderer k16(ColorProfile::kANSI);

// Worked case "width counts padding": the text width is 6-1-1=4 and "ab" needs 2 fill blanks,
// which left alignment puts on the right, giving one padding blank, ab, two fill blanks and one
// padding blank.
TEST(Style, LayoutWithoutColour) {
  struct Case {
    std::string name;
    Style style;
    std::string text;
    std::string want;
  } cases[] = {
      {"plain text keeps no trailing blanks", Style().Bold(), "a\nbb", "a\nbb"},
      {"a background fills lines", Style().Background("#000000"), "a\nbb", "a \nbb"},
      {"empty text", Style().Bold().Foreground("#FF0000"), "", ""},
      {"attributes emit nothing", Style().Bold().Faint().Italic().Foreground("#FF0000").Background("#000000"),
       "x", "x"},
      {"padding", Style().Padding(1, 2), "ab", "      \n  ab  \n      "},
      {"margin bottom", Style().MarginBottom(1), "Title", "Title\n"},
      {"margins", Style().Margin(1, 1), "x", "\n x \n"},
      {"rounded box", Style().Border(RoundedBorder()).Padding(1, 2), "hi",
       "╭──────╮\n│      │\n│  hi  │\n│      │\n╰──────╯"},
      {"normal border", Style().Border(NormalBorder()), "a\nbcd", "┌───┐\n│a  │\n│bcd│\n└───┘"},
      {"bottom rule only", Style().Border(NormalBorder(), false, false, true, false), "Header", "Header\n──────"},
      {"top and left", Style().Border(RoundedBorder(), true, false, false, true), "ab", "╭──\n│ab"},
      {"width right", Style().Width(4).Align(Alignment::kRight), "12", "  12"},
      {"width centre", Style().Width(6).Align(Alignment::kCenter), "ab", "  ab  "},
      {"width left", Style().Width(4), "ab", "ab  "},
      {"width counts padding", Style().Width(6).Padding(0, 1), "ab", " ab   "},
      {"width wraps", Style().Width(5), "hello world", "hello\nworld"},
      {"wider than width", Style().Width(4).Align(Alignment::kRight), "12345", "1234\n   5"},
      {"tabs", Style(), "a\tb", "a    b"},
      {"crlf", Style(), "a\r\nb", "a\nb"},
      {"wide characters", Style().Border(NormalBorder()), "中", "┌──┐\n│中│\n└──┘"},
      {"block of styled text", Style().Border(RoundedBorder()), "\x1b[1mab\x1b[0m", "╭──╮\n│\x1b[1mab\x1b[0m│\n╰──╯"},
  };
  // SCOPED_TRACE tags a failure with the case name, since the whole table is checked in one loop.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.style.BindTo(kPlain).Render(c.text), c.want);
  }
}

// Each expected line is opened by the style's SGR and closed by a reset; border pieces are painted
// apart from the text, so a framed line holds three runs.
TEST(Style, EscapeSequencesPerProfile) {
  const Style fg = Style().Foreground("#FF0000");
  struct Case {
    std::string name;
    Style style;
    const Renderer* r;
    std::string text;
    std::string want;
  } cases[] = {
      {"bold", Style().Bold(), &kTrue, "x", "\x1b[1mx\x1b[0m"},
      {"faint", Style().Faint(), &kTrue, "x", "\x1b[2mx\x1b[0m"},
      {"italic", Style().Italic(), &kTrue, "x", "\x1b[3mx\x1b[0m"},
      {"underline and reverse", Style().Underline().Reverse(), &kTrue, "x", "\x1b[4;7mx\x1b[0m"},
      {"attributes then colours", Style().Bold().Foreground("#FFFFFF").Background("#ED6C9D"), &kTrue, "x",
       "\x1b[1;38;2;255;255;255;48;2;237;108;157mx\x1b[0m"},
      {"256", fg, &k256, "x", "\x1b[38;5;196mx\x1b[0m"},
      {"16", fg, &k16, "x", "\x1b[91mx\x1b[0m"},
      {"bold survives 16 colours", Style().Bold(), &k16, "x", "\x1b[1mx\x1b[0m"},
      {"each line coloured", fg, &kTrue, "a\nb", "\x1b[38;2;255;0;0ma\x1b[0m\n\x1b[38;2;255;0;0mb\x1b[0m"},
      {"padding takes the background", Style().Background("#000000").Padding(0, 1), &kTrue, "x",
       "\x1b[48;2;0;0;0m x \x1b[0m"},
      {"border colour", Style().Border(NormalBorder(), false, false, true, false).BorderForeground("#374151"),
       &kTrue, "ab", "ab\n\x1b[38;2;55;65;81m──\x1b[0m"},
      {"box sides coloured", Style().Border(RoundedBorder()).BorderForeground("#FF0000"), &kTrue, "a",
       "\x1b[38;2;255;0;0m╭─╮\x1b[0m\n\x1b[38;2;255;0;0m│\x1b[0ma\x1b[38;2;255;0;0m│\x1b[0m\n"
       "\x1b[38;2;255;0;0m╰─╯\x1b[0m"},
      // Text rendered by another style ends in a reset; the outer style is
      // put back after it so the rest of the line keeps its look.
      {"nested reset re-armed", Style().Bold(), &kTrue, "\x1b[31ma\x1b[0mb",
       "\x1b[1m\x1b[31ma\x1b[0m\x1b[1mb\x1b[0m"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.style.BindTo(*c.r).Render(c.text), c.want);
  }
}

// Both styles are built at compile time, and the static_asserts show that deriving red left base
// unchanged.
TEST(Style, IsAValue) {
  constexpr Style base = Style().Bold();
  constexpr Style red = base.Foreground("#FF0000");
  static_assert(base.bold() && red.bold());
  static_assert(!base.foreground().valid() && red.foreground().valid());
  EXPECT_EQ(base.BindTo(kTrue).Render("x"), "\x1b[1mx\x1b[0m");
}

// The examples of style.h and renderer.h.
TEST(Style, HeaderExamples) {
  // The title's bottom margin leaves a trailing newline, which the box treats as a second, empty
  // line, so the box has two blank rows below Hello: that line and the bottom padding; its inner
  // width is 2+5+2=9.
  constexpr Style kTitle = Style().Bold().Foreground("#ED6C9D").MarginBottom(1);
  constexpr Style kBox = Style().Border(RoundedBorder()).Padding(1, 2);
  EXPECT_EQ(kBox.BindTo(kPlain).Render(kTitle.BindTo(kPlain).Render("Hello")),
            "╭─────────╮\n│         │\n│  Hello  │\n│         │\n│         │\n╰─────────╯");
  EXPECT_EQ(Style().Foreground("#FF0000").BindTo(kTrue).Render("x"), "\x1b[38;2;255;0;0mx\x1b[0m");
}

TEST(Renderer, SetProfileWinsOverDetection) {
  Renderer r = Renderer::Detecting(-1);  // not a terminal: detects no colour
  EXPECT_EQ(r.profile(), ColorProfile::kNoColor);
  // Once set, this profile replaces the detected one for styles bound to r.
  r.SetColorProfile(ColorProfile::kANSI256);
  EXPECT_EQ(r.profile(), ColorProfile::kANSI256);
  EXPECT_EQ(Style().Foreground("#FF0000").BindTo(r).Render("x"), "\x1b[38;5;196mx\x1b[0m");
}

}  // namespace
}  // namespace orvik::tui
