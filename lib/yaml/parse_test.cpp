/*
 * Unit tests for Parse and ParseStream covering where comments land (head, line and foot), how
 * scalar styles and tags are recorded, and how character-based positions are reported. They also
 * check how anchors and aliases resolve and what errors say. Each test parses a literal text and
 * inspects the returned document, with Root giving the document's first child. Error cases read
 * the ParseError payload through base::As and check its line, column and message.
 */
#include "lib/yaml/parse.h"

#include <string>

#include <gtest/gtest.h>

namespace orvik::yaml {
namespace {

// at() throws when the document has no root, so a test then fails instead of reading past the end.
const Node& Root(const Node& doc) { return doc.children.at(0); }

TEST(Parse, CommentsAttachWhereTheyStand) {
  // Covers each attachment rule in one text. r.children alternates keys and values, so index 3 is
  // b's mapping and index 5 is d's sequence.
  auto doc = Parse(
      "# file head\n"
      "a: 1 # on a\n"
      "b: # after b key\n"
      "  # above c\n"
      "  c: x\n"
      "  # foot of b\n"
      "# above d\n"
      "d:\n"
      "  - one # on one\n"
      "  # above two\n"
      "  - two\n"
      "# end\n");
  ASSERT_TRUE(doc) << doc.error().message();
  const Node& r = Root(*doc);
  ASSERT_EQ(r.children.size(), 6u);
  EXPECT_EQ(r.children[0].head_comment, "# file head");
  EXPECT_EQ(r.children[1].line_comment, "# on a");
  EXPECT_EQ(r.children[2].line_comment, "# after b key");
  const Node& b = r.children[3];
  EXPECT_EQ(b.children[0].head_comment, "# above c");
  // "# foot of b" is indented to b's children, while "# above d" at column 0 goes on to head the
  // key d.
  EXPECT_EQ(b.foot_comment, "# foot of b");
  EXPECT_EQ(r.children[4].head_comment, "# above d");
  const Node& d = r.children[5];
  EXPECT_EQ(d.children[0].line_comment, "# on one");
  EXPECT_EQ(d.children[1].head_comment, "# above two");
  EXPECT_EQ(r.foot_comment, "# end");
}

TEST(Parse, BlankLinesInsideCommentGroupsAreKept) {
  // The blank line between the two comments survives as an empty line in the joined head comment.
  auto doc = Parse("# one\n\n# two\na: 1\n");
  ASSERT_TRUE(doc);
  EXPECT_EQ(Root(*doc).children[0].head_comment, "# one\n\n# two");
}

TEST(Parse, CommentsNextToPropertiesAndBlockHeaders) {
  // Each comment here lies inside an event span rather than between events: after an anchor, after
  // a block header, inside a flow sequence and after a bare dash.
  auto doc = Parse(
      "base: &b # anchored\n"
      "  k: v\n"
      "text: | # literal\n"
      "  body # not a comment\n"
      "list: [a, # after a\n"
      "  b] # after list\n"
      "item:\n"
      "  - # on the dash\n"
      "    k: v\n");
  ASSERT_TRUE(doc) << doc.error().message();
  const Node& r = Root(*doc);
  EXPECT_EQ(r.Find("base")->line_comment, "# anchored");
  EXPECT_EQ(r.Find("text")->line_comment, "# literal");
  // The '#' inside the literal body stays part of the value.
  EXPECT_EQ(r.Find("text")->value, "body # not a comment\n");
  EXPECT_EQ(r.Find("list")->children[0].line_comment, "# after a");
  EXPECT_EQ(r.Find("list")->line_comment, "# after list");
  // children[0] of the sequence is the mapping that starts after the dash, and it takes the
  // comment as its line comment.
  EXPECT_EQ(r.Find("item")->children[0].line_comment, "# on the dash");
}

TEST(Parse, HashInsideScalarsIsText) {
  // A '#' inside quotes or glued to text is scalar content, so no node gets a line comment.
  auto doc = Parse("a: 'x # y'\nb: x#y\nc: \"#\"\nurl: http://h/#frag\n");
  ASSERT_TRUE(doc);
  const Node& r = Root(*doc);
  EXPECT_EQ(r.Find("a")->value, "x # y");
  EXPECT_EQ(r.Find("b")->value, "x#y");
  EXPECT_EQ(r.Find("c")->value, "#");
  EXPECT_EQ(r.Find("url")->value, "http://h/#frag");
  for (size_t i = 0; i < r.children.size(); ++i) EXPECT_EQ(r.children[i].line_comment, "");
}

TEST(Parse, ScalarStylesAndTags) {
  // One key per case: plain text is resolved, quoted and block scalars and the non-specific "!"
  // become !!str, and written tags count as explicit.
  auto doc = Parse(
      "plain: 12\nsq: '12'\ndq: \"12\"\nlit: |\n  x\nfold: >\n  x\n"
      "tagged: !!str 12\nlocal: !thing x\nnonspecific: ! 12\nflow: [a]\nblock:\n  k: v\n");
  ASSERT_TRUE(doc);
  const Node& r = Root(*doc);
  struct Case {
    std::string key;
    Style style;
    std::string tag;
    bool explicit_tag;
  } cases[] = {
      {"plain", Style::kPlain, "!!int", false},
      {"sq", Style::kSingleQuoted, "!!str", false},
      {"dq", Style::kDoubleQuoted, "!!str", false},
      {"lit", Style::kLiteral, "!!str", false},
      {"fold", Style::kFolded, "!!str", false},
      {"tagged", Style::kPlain, "!!str", true},
      {"local", Style::kPlain, "!thing", true},
      {"nonspecific", Style::kPlain, "!!str", false},
      {"flow", Style::kFlow, "!!seq", false},
      {"block", Style::kBlock, "!!map", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.key);
    const Node* n = r.Find(c.key);
    ASSERT_NE(n, nullptr);
    EXPECT_EQ(n->style, c.style);
    EXPECT_EQ(n->tag, c.tag);
    EXPECT_EQ(n->explicit_tag, c.explicit_tag);
  }
}

TEST(Parse, PositionsCountCharactersFromOne) {
  auto doc = Parse("é: x\nkey:\n  ünï: [a, b]\n");
  ASSERT_TRUE(doc);
  const Node& r = Root(*doc);
  EXPECT_EQ(r.children[1].line, 1);
  EXPECT_EQ(r.children[1].column, 4);
  const Node& inner = r.children[3];
  EXPECT_EQ(inner.children[1].line, 3);
  EXPECT_EQ(inner.children[1].column, 8);
  EXPECT_EQ(inner.children[1].children[1].column, 12);
}

TEST(Parse, CommentsAfterNonASCIITextLandOnTheRightNode) {
  // Multibyte characters before "# who" exercise the mapping from libyaml's character marks to
  // byte offsets used for the comment scan.
  auto doc = Parse("name: Zoë Łukasz # who\n# über\nnext: 1\n");
  ASSERT_TRUE(doc);
  const Node& r = Root(*doc);
  EXPECT_EQ(r.children[1].line_comment, "# who");
  EXPECT_EQ(r.children[2].head_comment, "# über");
}

TEST(Parse, AnchorsAndAliases) {
  // d's items resolve through alias snapshots: *y to the scalar s and *x to the flow mapping.
  auto doc = Parse("a: &x {k: v}\nb: *x\nc: &y s\nd: [*y, *x]\n");
  ASSERT_TRUE(doc) << doc.error().message();
  const Node& r = Root(*doc);
  EXPECT_EQ(r.Find("a")->anchor, "x");
  const Node* b = r.Find("b");
  ASSERT_TRUE(b->IsAlias());
  EXPECT_EQ(b->value, "x");
  EXPECT_TRUE(b->Resolve().IsMapping());
  EXPECT_EQ(b->Resolve().Find("k")->value, "v");
  EXPECT_EQ(r.Find("d")->children[0].Resolve().value, "s");
}

// An empty message means the case checks only position and prefix: an invalid byte inside quotes,
// placed from the reader's byte offset, and a tab used as indentation.
TEST(Parse, Errors) {
  struct Case {
    std::string text;
    int line, column;
    std::string message;
  } cases[] = {
      {"a: 1\n b: 2\n", 2, 3, "yaml: line 2, column 3: mapping values are not allowed in this context"},
      {"a: [1, 2\n", 2, 1, "yaml: line 2, column 1: did not find expected ',' or ']' (while parsing a flow sequence at line 1, column 4)"},
      {"a: *nope\n", 1, 4, "yaml: line 1, column 4: unknown anchor \"nope\" referenced"},
      {"a: &s [*s]\n", 1, 8, "yaml: line 1, column 8: unknown anchor \"s\" referenced"},
      {"a: 1\n---\nb: 2\n", 2, 1, "yaml: line 2, column 1: expected a single document in the stream"},
      {"k: \"x\xff\"\n", 1, 6, ""},
      {"a:\n\tb: 1\n", 2, 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto doc = Parse(c.text);
    ASSERT_FALSE(doc);
    const ParseError* pe = base::As<ParseError>(doc.error());
    ASSERT_NE(pe, nullptr);
    EXPECT_EQ(pe->line, c.line);
    EXPECT_EQ(pe->column, c.column);
    if (!c.message.empty()) {
      EXPECT_EQ(doc.error().message(), c.message);
    }
    // Every failure, whatever its source, starts with the same "yaml: line " prefix.
    EXPECT_EQ(doc.error().message().rfind("yaml: line ", 0), 0u) << doc.error().message();
  }
}

TEST(Parse, EmptyAndCommentOnlyTexts) {
  // Empty and whitespace-only texts yield a document with no root.
  for (std::string text : {"", "\n\n", "   \n"}) {
    SCOPED_TRACE(text);
    auto doc = Parse(text);
    ASSERT_TRUE(doc);
    EXPECT_TRUE(doc->IsDocument());
    EXPECT_TRUE(doc->children.empty());
  }
  auto doc = Parse("# only\n# comments\n");
  ASSERT_TRUE(doc);
  EXPECT_TRUE(doc->children.empty());
  // Comment-only text keeps its comments in the rootless document's head comment.
  EXPECT_EQ(doc->head_comment, "# only\n# comments");
}

TEST(Parse, ByteOrderMarkIsSkipped) {
  // The mark is dropped before parsing, so comments and positions are not shifted by its three
  // bytes.
  auto doc = Parse("\xEF\xBB\xBF# c\na: 1 # x\n");
  ASSERT_TRUE(doc) << doc.error().message();
  EXPECT_EQ(Root(*doc).children[0].head_comment, "# c");
  EXPECT_EQ(Root(*doc).children[1].line_comment, "# x");
}

TEST(Parse, WindowsLineEndings) {
  // CRLF breaks must not leak into comment texts or values.
  auto doc = Parse("# c\r\na: 1 # x\r\nb:\r\n  - y\r\n");
  ASSERT_TRUE(doc) << doc.error().message();
  const Node& r = Root(*doc);
  EXPECT_EQ(r.children[0].head_comment, "# c");
  EXPECT_EQ(r.children[1].line_comment, "# x");
  EXPECT_EQ(r.Find("b")->children[0].value, "y");
}

TEST(Parse, DeepNestingIsRefused) {
  // Nests kMaxDepth + 10 flow sequences, which goes past the limit checked at each collection
  // start.
  std::string deep(kMaxDepth + 10, '[');
  deep += std::string(kMaxDepth + 10, ']');
  auto doc = Parse(deep);
  ASSERT_FALSE(doc);
  EXPECT_NE(doc.error().message().find("nested deeper"), std::string::npos);
}

TEST(ParseStream, ReadsEveryDocument) {
  // "---" starts the second document and "..." ends it; ParseStream returns both, where Parse
  // would report an error.
  auto docs = ParseStream("a: 1\n---\nb: 2\n...\n");
  ASSERT_TRUE(docs);
  ASSERT_EQ(docs->size(), 2u);
  EXPECT_EQ((*docs)[1].children[0].Find("b")->value, "2");
}

}  // namespace
}  // namespace orvik::yaml

namespace orvik::yaml {
namespace {

// Runs the usage example given in the comment above Parse's declaration.
TEST(Parse, HeaderExample) {
  auto doc = Parse("a: 1 # one\n# about b\nb: [x, y]\n");
  ASSERT_TRUE(doc);
  const Node& root = doc->children[0];
  EXPECT_TRUE(root.IsMapping());
  EXPECT_EQ(root.children[1].line_comment, "# one");
  EXPECT_EQ(root.children[2].head_comment, "# about b");
}

}  // namespace
}  // namespace orvik::yaml
