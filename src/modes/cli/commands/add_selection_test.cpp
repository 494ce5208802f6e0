/*
 * Checks how the add command classifies resolve outcomes and how it displays candidates. Colour is
 * turned off so that rendered text compares as plain strings. NamedSource is a registry source
 * with a fixed name that never finds anything; it exists only so each Candidate carries a source
 * for the tag in formatServerOption. Candidate builds a search result whose source coordinate is
 * "npm:" followed by the name.
 */
#include "src/modes/cli/commands/add_selection.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/tui/renderer.h"

namespace orvik::cli::commands {
namespace {

class NamedSource : public registry::Source {
 public:
  bool Available() const override { return true; }
  std::string DisplayName() const override { return "npm"; }
  base::Result<std::optional<registry::ServerEntry>> Get(const base::Context&, const std::string&) const override {
    return std::optional<registry::ServerEntry>();
  }
  std::string Name() const override { return "npm"; }
  base::Result<std::vector<registry::ServerEntry>> Search(const base::Context&, const std::string&) const override {
    return std::vector<registry::ServerEntry>{};
  }
};

registry::SearchResult Candidate(std::string name, std::string description = "") {
  registry::SearchResult r;
  r.Entry.Name = std::move(name);
  r.Entry.Description = std::move(description);
  r.Entry.SourceCoordinate = "npm:" + r.Entry.Name;
  r.Source = std::make_shared<NamedSource>();
  return r;
}

class AddSelectionTest : public ::testing::Test {
 protected:
  // With no colour profile, styled text renders without escape codes, so substring matches work on
  // the raw output.
  void SetUp() override { tui::DefaultRenderer().SetColorProfile(tui::ColorProfile::kNoColor); }
};

TEST_F(AddSelectionTest, ClassifiesThroughWrapping) {
  using serveradd::MakeError;
  EXPECT_TRUE(classifyAddResolution(serveradd::ResolveResult{{.Name = "x"}, false}).Entry);
  // The selection error is wrapped with context first, which shows that the type match sees
  // through wrapping.
  auto sel = classifyAddResolution(base::Wrap(MakeError(serveradd::SelectionRequiredError{"fs", {Candidate("a")}}), "ctx"));
  EXPECT_TRUE(sel.NeedsSelection);
  EXPECT_EQ(sel.Selection.Candidates.size(), 1u);
  EXPECT_EQ(classifyAddResolution(MakeError(serveradd::SchemeRequiredError{"a.com", "https://a.com"})).SuggestedURL,
            "https://a.com");
  EXPECT_TRUE(classifyAddResolution(MakeError(serveradd::NotFoundError{"zz"})).NotFound);
  // An error type with no field of its own falls through to Err and keeps its message.
  auto other = classifyAddResolution(MakeError(serveradd::InvalidPackageError{"-x"}));
  ASSERT_TRUE(other.Err);
  EXPECT_EQ(other.Err->message(), R"(invalid package name "-x")");
}

TEST_F(AddSelectionTest, CandidatesAndOptions) {
  std::vector<registry::SearchResult> all;
  // Twelve candidates are more than the 9 shown, so the tail line reports 3 more.
  for (int i = 0; i < 12; ++i) all.push_back(Candidate("pkg" + std::to_string(i)));
  auto offered = selectionDisplay(all);
  ASSERT_EQ(offered.size(), 9u);
  std::string out;
  printSelectionCandidates("pkg", all, offered, [&](std::string_view s) { out += s; });
  EXPECT_THAT(out, testing::StartsWith("\n\"pkg\" matched 12 candidate(s), none an exact name — nothing was installed:\n\n"
                                       "  - npm:pkg0\n"));
  EXPECT_THAT(out, testing::EndsWith("  - npm:pkg8\n  ...and 3 more\n\n"));

  // 55 characters is the longest description kept whole; a 56-character one is cut to 52
  // characters plus "...".
  const std::string d55(55, 'd'), d56(56, 'e');
  EXPECT_THAT(formatServerOption(Candidate("a", d55), base::Now()), testing::HasSubstr("\n     " + d55));
  std::string cut = formatServerOption(Candidate("b", d56), base::Now());
  EXPECT_THAT(cut, testing::HasSubstr("\n     " + std::string(52, 'e') + "..."));
  auto verified = Candidate("c");
  verified.Entry.Verified = true;
  verified.Entry.Version = "1.2.0";
  verified.Entry.Author = "Ann";
  // Verified without Official shows the check mark, and the version and author share one metadata
  // line.
  EXPECT_THAT(formatServerOption(verified, base::Now()), testing::HasSubstr("  ✓ Verified\n     v1.2.0 • by Ann"));
}

}  // namespace
}  // namespace orvik::cli::commands
