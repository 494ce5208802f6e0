// Randomised checks with fixed seeds: trees built in code survive emitting
// and parsing, and the parser survives mangled text.
#include <algorithm>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/yaml/emit.h"
#include "lib/yaml/parse.h"

namespace orvik::yaml {
namespace {

// Random generator for trees and texts. On a given standard library, one seed always gives the
// same picks, so a failing seed can be replayed.
class Gen {
 public:
  explicit Gen(uint64_t seed) : rng_(seed) {}

  // Returns a value in [0, n); n must be at least 1.
  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }

  std::string Text() {
    // The pieces mix YAML indicators, comment marks, keyword-like words, multibyte characters, CR
    // and a control byte, so strings often need quoting or escaping when emitted.
    static const std::vector<std::string> pieces = {
        "a", "Z", "0", "7", "-", ":", " ", "#", "'", "\"", "\\", "\n", "\t", "[", "]", "{", "}",
        ",", "&", "*", "!", "|", ">", "%", "@", "`", "?", "é", "✓", "true", "null", "1e3", "0x1",
        "yes", "~", "- ", ": ", " #", "---", "...", "\r", "\x01", "  "};
    std::string s;
    // Zero to five pieces, so empty strings occur too.
    int n = Pick(6);
    for (int i = 0; i < n; ++i) s += pieces[Pick(static_cast<int>(pieces.size()))];
    return s;
  }

  std::string Comment() {
    static const std::vector<std::string> texts = {"# c", "# two words", "#", "# é ✓ : - [x]"};
    return texts[Pick(static_cast<int>(texts.size()))];
  }

  // Picks 0 to 2 make typed scalars; picks 3 and 4 make a string with a random requested style,
  // which may be kAny.
  Node Scalar() {
    Node n;
    switch (Pick(5)) {
      case 0:
        n = Node::Int(Pick(1000) - 500);
        break;
      case 1:
        n = Node::Bool(Pick(2) == 1);
        break;
      case 2:
        n = Node::Null();
        break;
      default:
        n = Node::String(Text());
        static const Style styles[] = {Style::kAny, Style::kPlain, Style::kSingleQuoted,
                                       Style::kDoubleQuoted, Style::kLiteral, Style::kFolded};
        n.style = styles[Pick(6)];
    }
    return n;
  }

  Node Tree(int depth) {
    Node n;
    // Depth 0 forces a scalar, so Tree(6) nests at most six collections.
    int kind = depth <= 0 ? 0 : Pick(3);
    if (kind == 0) {
      n = Scalar();
    } else {
      n = kind == 1 ? Node::Mapping(Pick(4) == 0 ? Style::kFlow : Style::kAny)
                    : Node::Sequence(Pick(4) == 0 ? Style::kFlow : Style::kAny);
      int count = Pick(4);
      for (int i = 0; i < count; ++i) {
        if (n.IsMapping()) {
          // The index suffix keeps keys within one mapping distinct even when Text() repeats
          // itself.
          Node key = Node::String(Text() + std::to_string(i));
          if (Pick(3) == 0) key.head_comment = Comment();
          n.AppendPair(std::move(key), Tree(depth - 1));
        } else {
          n.Push(Tree(depth - 1));
        }
      }
      // A foot comment is added only to a non-empty collection.
      if (count > 0 && Pick(4) == 0) n.foot_comment = Comment();
    }
    if (Pick(5) == 0) n.line_comment = Comment();
    // Anchor names come from a counter, so each is unique within a generator; no aliases are
    // generated.
    if (Pick(6) == 0) n.anchor = "a" + std::to_string(anchors_++);
    return n;
  }

 private:
  std::mt19937_64 rng_;
  int anchors_ = 0;
};

// Same compares what the text must carry: kinds, tags, values, anchors and
// that every comment survives somewhere.
void ExpectSameData(const Node& a, const Node& b, const std::string& path) {
  SCOPED_TRACE(path);
  // A kind mismatch stops the comparison, since the children would no longer line up.
  ASSERT_EQ(a.kind, b.kind);
  EXPECT_EQ(a.ShortTag(), b.ShortTag());
  if (a.IsScalar()) {
    EXPECT_EQ(a.value, b.value);
  }
  EXPECT_EQ(a.anchor, b.anchor);
  ASSERT_EQ(a.children.size(), b.children.size());
  for (size_t i = 0; i < a.children.size(); ++i) {
    ExpectSameData(a.children[i], b.children[i], path + "/" + std::to_string(i));
  }
}

// Splits each comment field into lines and keeps the non-empty ones. Comments can then be compared
// as a sorted multiset, whichever node they land on and whatever blank lines separate them.
void CollectComments(const Node& n, std::vector<std::string>& out) {
  for (const std::string* c : {&n.head_comment, &n.line_comment, &n.foot_comment}) {
    size_t start = 0;
    // Using <= makes a field that ends in '\n' yield a final empty piece, which is then dropped.
    while (start <= c->size()) {
      size_t nl = c->find('\n', start);
      if (nl == std::string::npos) nl = c->size();
      std::string line = c->substr(start, nl - start);
      if (!line.empty()) out.push_back(line);
      start = nl + 1;
    }
  }
  for (const Node& ch : n.children) CollectComments(ch, out);
}

TEST(Property, BuiltTreesSurviveEmitAndParse) {
  // 20000 fixed seeds, each emitted and parsed at indents 2 and 4.
  for (uint64_t seed = 1; seed <= 20000; ++seed) {
    SCOPED_TRACE(seed);
    Gen g(seed);
    Node root = g.Tree(6);
    for (int indent : {2, 4}) {
      auto text = Emit(root, {.indent = indent});
      ASSERT_TRUE(text) << text.error().message();
      auto back = Parse(*text);
      ASSERT_TRUE(back) << back.error().message() << "\n---\n" << *text;
      ASSERT_EQ(back->children.size(), 1u) << *text;
      // Parse returns a document, so its first child is what gets compared with the built root.
      ExpectSameData(root, back->children[0], "");
      std::vector<std::string> want, got;
      CollectComments(root, want);
      CollectComments(*back, got);
      std::sort(want.begin(), want.end());
      std::sort(got.begin(), got.end());
      ASSERT_EQ(want, got) << "every comment line survives\n" << *text;
      auto again = Emit(*back, {.indent = indent});
      ASSERT_TRUE(again);
      // Emitting the parsed tree again must reproduce the text exactly.
      EXPECT_EQ(*again, *text) << "not a fixed point";
    }
  }
}

TEST(Property, MangledTextNeverCrashesTheParser) {
  const std::vector<std::string> bases = {
      "# head\na: &x {b: [1, 2], c: 'q'}\nd: *x\ne: |\n  lit\nf:\n  - g: h # c\n    i: >-\n      j\n",
      "# top\n\n# about x\nx:\n  # first\n  - a # on a\n  -   # dash\n    k: v\n  # foot of x\n# next\ny: [p, # q\n  r]\n",
      "extensions:\n  orvik: # gw\n    cmd: orvik\n    args: [\"start\"]\n  # between\n  other:\n    enabled: yes\n# end\n",
  };
  std::mt19937_64 rng(42);
  for (int round = 0; round < 60000; ++round) {
    std::string text = bases[round % bases.size()];
    // One to four edits per round: deletions of one to three bytes, insertions of syntax
    // characters, or overwrites with any byte.
    int edits = 1 + static_cast<int>(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      size_t at = rng() % (text.size() + 1);
      switch (rng() % 3) {
        case 0:
          if (at < text.size()) text.erase(at, 1 + rng() % 3);
          break;
        case 1:
          text.insert(at, 1, "#:-[]{}&*!|>'\"\n \t"[rng() % 17]);
          break;
        default:
          if (at < text.size()) text[at] = static_cast<char>(rng() % 256);
      }
    }
    auto doc = Parse(text);
    if (!doc) {
      // A rejected text must fail with a ParseError payload rather than crash.
      EXPECT_NE(base::As<ParseError>(doc.error()), nullptr) << doc.error().message();
      continue;
    }
    auto out = Emit(*doc);
    if (!out) continue;  // e.g. invalid UTF-8 that libyaml let through in a comment
    auto back = Parse(*out);
    ASSERT_TRUE(back) << back.error().message() << "\n--- input:\n" << text << "\n--- output:\n" << *out;
    // Whatever parses must round-trip through Emit and Parse with the same data and the same
    // comment lines.
    ExpectSameData(*doc, *back, "");
    std::vector<std::string> want, got;
    CollectComments(*doc, want);
    CollectComments(*back, got);
    std::sort(want.begin(), want.end());
    std::sort(got.begin(), got.end());
    ASSERT_EQ(want, got) << "--- input:\n" << text << "\n--- output:\n" << *out;
    auto again = Emit(*back);
    ASSERT_TRUE(again);
    ASSERT_EQ(*again, *out) << "--- input:\n" << text;
  }
}

}  // namespace
}  // namespace orvik::yaml
