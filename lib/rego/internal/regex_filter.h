// A quick test that a regular expression cannot match a text, for the
// long texts policies match against lists of patterns joined into one
// expression.
//
// RE2's FilteredRE2 reduces an expression to literal strings ("atoms")
// joined by and/or: every match holds enough of them to satisfy that tree.
// LiteralFilter looks for the fewest atoms whose absence rules a match out,
// with memchr on their rarest byte (punctuation first, a few rare letters
// last; atoms of blanks and common letters alone, everywhere in prose,
// count as present), and asks the tree whether the ones found allow a
// match. A text without the punctuation and rare words an expression needs
// is thus passed over at memory speed instead of by the automaton, which
// reads it a byte at a time.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class FilteredRE2;
}

namespace orvik::rego::internal {

class LiteralFilter {
 public:
  // Build returns the filter of pattern (RE2 syntax, default options), or
  // null when it could not rule anything out: the expression has branches
  // without atoms or with atoms of blanks and common letters only, or needs
  // so many bytes looked for that it would cost about as much as matching.
  static std::unique_ptr<const LiteralFilter> Build(const std::string& pattern);
  ~LiteralFilter();

  // MayMatch is false only when the expression cannot match text. Texts
  // that are not all ASCII are always passed on: the atoms are lower case
  // and only ASCII letters are compared without regard to case here.
  bool MayMatch(std::string_view text) const;
  // MayMatch with the text's being all ASCII already known.
  bool MayMatch(std::string_view text, bool ascii) const;

 private:
  LiteralFilter();
  struct Anchor;
  std::unique_ptr<re2::FilteredRE2> tree_;
  std::vector<std::string> atoms_;  // lower case
  std::vector<int> unsearched_;     // atoms taken as present
  std::vector<Anchor> anchors_;     // what is looked for, rarest first
};

}  // namespace orvik::rego::internal
