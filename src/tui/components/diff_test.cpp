/*
 * Tests the line diff component: how NewDiff pairs and numbers lines, the counts it keeps, the
 * full, compact and stats renderings, the default styles, and the ConfigDiff and MultiConfigDiff
 * wrappers built on it. The fixture switches the shared default renderer to no colour before each
 * test and restores the saved profile after it. Expected strings are therefore plain text, except
 * in the test that turns true colour on itself. Show and Rule turn diffs and horizontal rules into
 * strings that can be compared directly.
 */
#include "src/tui/components/diff.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lib/tui/renderer.h"

namespace orvik::tui::components {
namespace {

// Saves the process-wide renderer's colour profile and puts it back afterwards, so a test that
// switches to true colour cannot leak escape codes into the next one.
class DiffTest : public ::testing::Test {
 protected:
  void SetUp() override {
    saved_ = DefaultRenderer().profile();
    DefaultRenderer().SetColorProfile(ColorProfile::kNoColor);
  }
  void TearDown() override { DefaultRenderer().SetColorProfile(saved_); }

 private:
  ColorProfile saved_ = ColorProfile::kNoColor;
};

// Line is a DiffLine written compactly: "+x@2" is x added, numbered 2.
std::string Show(const DiffLine& l) {
  // Any type other than added or removed prints as '=', so context and unchanged lines look alike
  // here.
  const char* mark = l.Type == DiffLineAdded ? "+" : l.Type == DiffLineRemoved ? "-" : "=";
  return mark + l.Content + "@" + std::to_string(l.LineNum);
}

std::vector<std::string> Show(const Diff& d) {
  std::vector<std::string> out;
  for (const DiffLine& l : d.Lines) out.push_back(Show(l));
  return out;
}

// The box-drawing character takes several bytes in UTF-8, so the result holds n characters but
// more than n bytes.
std::string Rule(int n) {
  std::string s;
  for (int i = 0; i < n; ++i) s += "─";
  return s;
}

// The cases show that lines are compared by position: swapping two lines gives two removals and
// two additions rather than a move. Stats are listed as added, removed, then unchanged. In 'one
// line changed', b becoming x counts one added and one removed, and a and c count two unchanged,
// hence {1, 1, 2}. An empty text still yields one empty line, numbered 1.
TEST_F(DiffTest, ComparesLineByLine) {
  struct Case {
    std::string name;
    std::string old_text, new_text;
    std::vector<std::string> want;
    DiffStats stats;
  } cases[] = {
      {"one line changed", "a\nb\nc", "a\nx\nc", {"=a@1", "-b@2", "+x@2", "=c@3"}, {1, 1, 2}},
      {"swapped lines", "a\nb", "b\na", {"-a@1", "+b@1", "-b@2", "+a@2"}, {2, 2, 0}},
      {"line appended", "a", "a\nb", {"=a@1", "+b@2"}, {1, 0, 1}},
      {"line removed at the end", "a\nb", "a", {"=a@1", "-b@2"}, {0, 1, 1}},
      {"duplicates", "a\na", "a", {"=a@1", "-a@2"}, {0, 1, 1}},
      {"equal texts", "x\ny\nz", "x\ny\nz", {"=x@1", "=y@2", "=z@3"}, {0, 0, 3}},
      {"trailing newline gives an empty last line", "a\n", "a\n", {"=a@1", "=@2"}, {0, 0, 2}},
      {"empty texts", "", "", {"=@1"}, {0, 0, 1}},
      {"empty config to yaml", "{}", "upstream:\n    github:\n", {"-{}@1", "+upstream:@1", "+    github:@2", "+@3"},
       {3, 1, 0}},
      {"removed lines past the end of the new text", "a\nb\nc", "a", {"=a@1", "-b@2", "-c@2"}, {0, 2, 1}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // No labels are given, and Width must come out as 80 whatever the texts are.
    Diff d = NewDiff(c.old_text, c.new_text, "", "");
    EXPECT_EQ(Show(d), c.want);
    EXPECT_EQ(d.Stats(), c.stats);
    // HasChanges must be true exactly when something was added or removed; unchanged lines never
    // count.
    EXPECT_EQ(d.HasChanges(), c.stats.added + c.stats.removed > 0);
    EXPECT_EQ(d.Width, 80);
  }
}

// A header appears only when a label is set. It is '--- old', '+++ new' and a rule as wide as
// Width. Each entry is then a right-aligned number four wide, a space, the mark (blank for equal
// lines), a space and the content. A default Diff renders as the empty string.
TEST_F(DiffTest, FullView) {
  struct Case {
    std::string name;
    Diff diff;
    std::string want;
  } cases[] = {
      {"with labels", NewDiff("a\nb\nc", "a\nx\nc", "current", "proposed"),
       "--- current\n+++ proposed\n" + Rule(80) + "\n   1   a\n   2 - b\n   2 + x\n   3   c\n"},
      {"no labels: straight to the lines", NewDiff("a", "a\nb", "", ""), "   1   a\n   2 + b\n"},
      {"one label: the other header stays bare", NewDiff("a", "a", "", "new"),
       "--- \n+++ new\n" + Rule(80) + "\n   1   a\n"},
      {"nothing at all", Diff{}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.diff.Render(), c.want);
  }
}

// Lines are built by hand to cover a context line, a number wider than four digits, and an empty
// unchanged line. The empty line leaves only the number and its blank mark.
TEST_F(DiffTest, FullViewEdgeLines) {
  Diff d;
  d.Lines = {{DiffLineContext, "ctx", 9}, {DiffLineAdded, "wide", 12345}, {DiffLineUnchanged, "", 9999}};
  // A five-digit number widens its gutter instead of wrapping.
  EXPECT_EQ(d.Render(), "   9   ctx\n12345 + wide\n9999   \n");
  // The added line and the unchanged line give {1, 0, 1}.
  EXPECT_EQ(d.Stats(), (DiffStats{1, 0, 1})) << "context lines are not counted";
  // A narrow Width shrinks the rule to five characters. Setting only OldLabel is enough to bring
  // the header back, with '+++ ' left bare.
  d.Width = 5;
  d.OldLabel = "a";
  EXPECT_TRUE(d.Render().starts_with("--- a\n+++ \n" + Rule(5) + "\n   9   ctx\n"));
}

// RenderCompact keeps only added and removed lines, as mark, space, content. RenderStats prints
// '+added -removed ~unchanged'. The new text has no trailing newline, so it is two added lines,
// unlike the three-line version in ComparesLineByLine.
TEST_F(DiffTest, CompactViewAndCounts) {
  Diff changed = NewDiff("{}", "upstream:\n    github:", "current", "proposed");
  EXPECT_EQ(changed.RenderCompact(), "- {}\n+ upstream:\n+     github:\n");
  EXPECT_EQ(changed.RenderStats(), "+2 -1 ~0");

  Diff same = NewDiff("a\nb", "a\nb", "current", "proposed");
  // With nothing added or removed, the compact view is the bare phrase with no newline, while the
  // stats still count both equal lines.
  EXPECT_EQ(same.RenderCompact(), "No changes");
  EXPECT_EQ(same.RenderStats(), "+0 -0 ~2");
  EXPECT_FALSE(same.HasChanges());
}

// TearDown undoes this switch to true colour. Compact lines are styled whole and then reset.
// Context and unchanged lines style the number and the text separately. The header labels and the
// rule each carry their own style.
TEST_F(DiffTest, ColouredLines) {
  DefaultRenderer().SetColorProfile(ColorProfile::kTrueColor);
  Diff d = NewDiff("a", "b", "", "");
  EXPECT_EQ(d.RenderCompact(), "\x1b[38;2;239;68;68;48;2;127;29;29m- a\x1b[0m\n"
                               "\x1b[38;2;16;185;129;48;2;6;78;59m+ b\x1b[0m\n");
  EXPECT_EQ(d.RenderStats(), "\x1b[38;2;16;185;129m+1\x1b[0m \x1b[38;2;239;68;68m-1\x1b[0m \x1b[2m~0\x1b[0m");
  Diff ctx;
  ctx.Lines = {{DiffLineContext, "c", 1}, {DiffLineUnchanged, "u", 2}};
  EXPECT_EQ(ctx.Render(), "\x1b[38;2;107;114;128m   1\x1b[0m \x1b[38;2;107;114;128m  c\x1b[0m\n"
                          "\x1b[38;2;107;114;128m   2\x1b[0m \x1b[38;2;156;163;175m  u\x1b[0m\n");
  EXPECT_TRUE(NewDiff("a", "a", "x", "").Render().starts_with(
      "\x1b[1;38;2;237;108;157m--- x\x1b[0m\n\x1b[1;38;2;237;108;157m+++ \x1b[0m\n\x1b[38;2;55;65;81m─"));
  // Even the empty-diff phrase is styled, and nothing follows the reset.
  EXPECT_EQ(NewDiff("", "", "", "").RenderCompact(), "\x1b[2mNo changes\x1b[0m");
}

// Editing the Added style of one returned set must not show up in a later call. The remaining
// checks pin the default colours, a line-number width of 4 matching the gutter in Render, and a
// rounded border with one blank of padding on each side.
TEST_F(DiffTest, DefaultStylesAreFresh) {
  DiffStyles a = DefaultDiffStyles();
  a.Added = Style().Bold();
  DiffStyles b = DefaultDiffStyles();
  EXPECT_FALSE(b.Added.bold());
  EXPECT_EQ(b.Added.foreground().Hex(), "#10B981");
  EXPECT_EQ(b.Added.background().Hex(), "#064E3B");
  EXPECT_EQ(b.Removed.foreground().Hex(), "#EF4444");
  EXPECT_EQ(b.Removed.background().Hex(), "#7F1D1D");
  EXPECT_EQ(b.LineNumber.width(), 4);
  EXPECT_EQ(b.Border.Render("x"), "╭───╮\n│ x │\n╰───╯");
}

// NewConfigDiff keeps the client name and both texts and labels its diff 'current' and 'proposed'.
// Render joins a title line, a blank line, the stats, a blank line and the full diff.
TEST_F(DiffTest, ConfigDiffViews) {
  ConfigDiff c = NewConfigDiff("Cursor", "a", "a\nb");
  EXPECT_EQ(c.ClientName, "Cursor");
  EXPECT_EQ(c.OldConfig, "a");
  EXPECT_EQ(c.NewConfig, "a\nb");
  EXPECT_EQ(c.Diff.OldLabel, "current");
  EXPECT_EQ(c.Diff.NewLabel, "proposed");
  const std::string body = "Changes to Cursor configuration:\n\n+1 -0 ~1\n\n--- current\n+++ proposed\n" + Rule(80) +
                           "\n   1   a\n   2 + b\n";
  EXPECT_EQ(c.Render(), body);

  // rfind with position 0 can only match at the start, so it works as a prefix check. The box
  // opens with the top border and an empty padding row, and the text starts two columns in.
  std::string box = c.RenderBox();
  EXPECT_EQ(box.rfind("╭" + Rule(84) + "╮\n│" + std::string(84, ' ') + "│\n│  Changes to Cursor", 0), 0u) << box;
  EXPECT_TRUE(box.ends_with("│" + std::string(84, ' ') + "│\n╰" + Rule(84) + "╯"));
}

// An empty set renders nothing and counts zero. Add creates one ConfigDiff per call. Render
// separates entries with a newline, a rule 60 wide and a blank line, so a single entry renders
// exactly as its own Render.
TEST_F(DiffTest, MultiConfigDiff) {
  MultiConfigDiff empty = NewMultiConfigDiff();
  EXPECT_EQ(empty.Render(), "");
  EXPECT_FALSE(empty.HasChanges());
  EXPECT_EQ(empty.TotalStats(), (DiffStats{0, 0, 0}));

  MultiConfigDiff one = NewMultiConfigDiff();
  one.Add("Orvik Config", "{}", "upstream:\n    x: 1\n");
  ASSERT_EQ(one.Diffs.size(), 1u);
  EXPECT_EQ(one.Render(), one.Diffs[0].Render()) << "one entry has no divider";
  // The new text ends in a newline, so its empty last line shows up as a final '+ ' line.
  EXPECT_EQ(one.Diffs[0].Diff.RenderCompact(), "- {}\n+ upstream:\n+     x: 1\n+ \n");

  MultiConfigDiff three = NewMultiConfigDiff();
  three.Add("A", "x", "x");
  three.Add("B", "x", "y");
  three.Add("C", "p\nq", "p");
  EXPECT_TRUE(three.HasChanges());
  // TotalStats adds up the entries. A gives one unchanged, B one added and one removed, and C one
  // unchanged and one removed, so the total is {1, 2, 2}.
  EXPECT_EQ(three.TotalStats(), (DiffStats{1, 2, 2}));
  std::string want = three.Diffs[0].Render() + "\n" + Rule(60) + "\n\n" + three.Diffs[1].Render() + "\n" + Rule(60) +
                     "\n\n" + three.Diffs[2].Render();
  EXPECT_EQ(three.Render(), want);

  MultiConfigDiff unchanged = NewMultiConfigDiff();
  unchanged.Add("A", "x", "x");
  EXPECT_FALSE(unchanged.HasChanges());
}

}  // namespace
}  // namespace orvik::tui::components
