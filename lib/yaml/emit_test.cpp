/*
 * Tests the emitter by checking exact output text and, in most cases, reparsing it to confirm that
 * values and tags come back unchanged. Trees are built in code or taken from parsed text, which
 * carries recorded styles and comments. The tests cover quoting of tricky strings in every
 * position, typed and tagged scalars, block and folded scalars, the indent option, comments inside
 * flow collections, empty values, errors and multi-document streams.
 */
#include "lib/yaml/emit.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/yaml/parse.h"

namespace orvik::yaml {
namespace {

// A non-fatal check lets the helper return a value. On error it returns "", so the caller's text
// comparison also fails and shows the difference.
std::string EmitOK(const Node& n, EmitOptions o = {}) {
  auto text = Emit(n, o);
  EXPECT_TRUE(text) << text.error().message();
  return text ? *text : std::string();
}

// Texts that are easy to get wrong: each must come back as the same string.
const std::vector<std::string> kTrickyStrings = {
    "", " ", "true", "True", "false", "null", "Null", "~", "yes", "no", "on", "off", "y", "N",
    "123", "-7", "0x1F", "0o7", "1_000", "1e3", "1.5", ".5", ".inf", "-.inf", ".nan",
    "2024-01-02", "2024-01-02T10:00:00Z", "12:30", "<<", "=", "-", "-y", "--flag", "- item",
    "?", "? x", ":", ":x", "a: b", "a:", "a #b", "#x", "a#b", "&a", "*a", "!tag", "|", ">",
    "'q'", "\"q\"", "%x", "@x", "`x`", "[a]", "{a}", "a,b", "a]b", "---", "...", "--- x",
    " lead", "trail ", "tab\tinside", "\ttab", "line\nbreak", "two\n\nbreaks", "end\n",
    "ends\n\n", "\nleading", "  indented\nnext", "trail \nspace", "cr\rhere", "nul\x01x",
    "é", "日本語", "\xE2\x80\xA8sep", "\xC2\x85nel", "\xEF\xBB\xBF" "bom", "back\\slash",
    "http://example.com/a?b=c#d", "C:\\path", "a\"b'c", "${HOME}", "@scope/pkg",
};

// Each string is written as a mapping value, a block sequence item, a flow sequence item and a
// key. The reparsed root then holds four pairs (8 children): [1] is the value, [3] and [5] hold
// the item lists, and [6] is the key. Each must read back as the same string with tag str.
TEST(Emit, StringsReadBackUnchangedInEveryPosition) {
  for (const std::string& s : kTrickyStrings) {
    SCOPED_TRACE(testing::PrintToString(s));
    Node m = Node::Mapping();
    m.Set("value", Node::String(s));
    Node seq = Node::Sequence();
    seq.Push(Node::String(s));
    m.Set("list", seq);
    Node flow = Node::Sequence(Style::kFlow);
    flow.Push(Node::String(s));
    m.Set("flow", flow);
    m.AppendPair(Node::String(s), Node::String("as key"));
    std::string text = EmitOK(m);
    auto back = Parse(text);
    ASSERT_TRUE(back) << back.error().message() << "\n" << text;
    const Node& r = back->children[0];
    ASSERT_EQ(r.children.size(), 8u) << text;
    for (const Node* n : {&r.children[1], &r.children[3].children[0], &r.children[5].children[0],
                          &r.children[6]}) {
      EXPECT_EQ(n->value, s) << text;
      EXPECT_EQ(n->ShortTag(), kStrTag) << text;
    }
  }
}

// Typed scalars stay plain because their text resolves back to their own tag.
TEST(Emit, TypedScalarsStayPlain) {
  Node m = Node::Mapping();
  m.Set("i", Node::Int(-12));
  m.Set("f", Node::Float(2.5));
  m.Set("b", Node::Bool(true));
  m.Set("n", Node::Null());
  m.Set("s", Node::String("text"));
  // "n" is quoted: older readers take it for false.
  EXPECT_EQ(EmitOK(m), "i: -12\nf: 2.5\nb: true\n\"n\": null\ns: text\n");
}

// "abc" tagged !!int would read back as a string, so the tag is written. The local tag is written
// as it is, and the URI tag in verbatim form, which must survive a reparse.
TEST(Emit, TagsThatTheTextCannotCarryAreWritten) {
  Node m = Node::Mapping();
  Node odd;
  odd.tag = "!!int";
  odd.value = "abc";
  m.Set("odd", odd);
  Node local;
  local.tag = "!secret";
  local.value = "x";
  local.explicit_tag = true;
  m.Set("local", local);
  Node uri;
  uri.tag = "tag:example.com,2000:app/foo";
  uri.value = "y";
  uri.explicit_tag = true;
  m.Set("uri", uri);
  std::string text = EmitOK(m);
  EXPECT_EQ(text, "odd: !!int abc\nlocal: !secret x\nuri: !<tag:example.com,2000:app/foo> y\n");
  auto back = Parse(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->children[0].Find("uri")->tag, "tag:example.com,2000:app/foo");
}

// Shows each chomping case: clip has no indicator, strip adds '-' and keep adds '+'. "  x\ny"
// needs the indicator 4 because its first line starts with spaces. The sequence item's lines sit
// at column 6, two past its dash at 4.
TEST(Emit, MultiLineStringsBecomeLiteralBlocks) {
  Node m = Node::Mapping();
  m.Set("clip", Node::String("a\nb\n"));
  m.Set("strip", Node::String("a\nb"));
  m.Set("keep", Node::String("a\n\n"));
  m.Set("indented", Node::String("  x\ny"));
  Node seq = Node::Sequence();
  seq.Push(Node::String("p\nq"));
  m.Set("list", seq);
  std::string text = EmitOK(m);
  EXPECT_EQ(text,
            "clip: |\n    a\n    b\n"
            "strip: |-\n    a\n    b\n"
            "keep: |+\n    a\n\n"
            "indented: |4-\n      x\n    y\n"
            "list:\n    - |-\n      p\n      q\n");
  auto back = Parse(text);
  ASSERT_TRUE(back) << back.error().message();
  const Node& r = back->children[0];
  EXPECT_EQ(r.Find("clip")->value, "a\nb\n");
  EXPECT_EQ(r.Find("strip")->value, "a\nb");
  EXPECT_EQ(r.Find("keep")->value, "a\n\n");
  EXPECT_EQ(r.Find("indented")->value, "  x\ny");
  EXPECT_EQ(r.Find("list")->children[0].value, "p\nq");
}

// The parser already joined "one" and "two" into one line, so the emitter writes them as one line
// and the reparse returns the same value.
TEST(Emit, FoldedStyleIsKeptWhenItCanCarryTheText) {
  auto doc = Parse("f: >\n  one\n  two\n\n  three\n");
  ASSERT_TRUE(doc);
  std::string text = EmitOK(*doc);
  EXPECT_EQ(text, "f: >\n    one two\n\n    three\n");
  auto back = Parse(text);
  ASSERT_TRUE(back);
  EXPECT_EQ(back->children[0].Find("f")->value, "one two\nthree\n");
}

// The input uses 4 spaces. Width 2 reindents every level, the default 4 reproduces the input, and
// the mapping item continues after "- ".
TEST(Emit, IndentOption) {
  auto doc = Parse("a:\n    b:\n        - c\n        - d: e\n          f: g\n");
  ASSERT_TRUE(doc);
  EXPECT_EQ(EmitOK(*doc, {.indent = 2}), "a:\n  b:\n    - c\n    - d: e\n      f: g\n");
  EXPECT_EQ(EmitOK(*doc), "a:\n    b:\n        - c\n        - d: e\n          f: g\n");
}

// The comment inside "list" forces block form. "keep" carries its comment only on its own line, so
// it stays in flow.
TEST(Emit, FlowCollectionsWithCommentsInsideBecomeBlocks) {
  auto doc = Parse("list: [a, # about a\n  b]\nkeep: [x, y] # fine\n");
  ASSERT_TRUE(doc);
  EXPECT_EQ(EmitOK(*doc), "list:\n    - a # about a\n    - b\nkeep: [x, y] # fine\n");
}

// Empty collections stay in flow form. The empty null after "c:" and the first "-" stays empty,
// and "~" and "null" keep the spelling they were parsed with.
TEST(Emit, EmptyCollectionsAndNulls) {
  auto doc = Parse("a: {}\nb: []\nc:\nd: ~\ne:\n  -\n  - null\n");
  ASSERT_TRUE(doc);
  EXPECT_EQ(EmitOK(*doc), "a: {}\nb: []\nc:\nd: ~\ne:\n    -\n    - null\n");
}

TEST(Emit, Errors) {
  struct Case {
    std::string name;
    Node node;
    std::string message;
  };
  Node bad_utf8 = Node::Mapping();
  bad_utf8.Set("k", Node::String("a\xff"));
  Node bad_comment = Node::Mapping();
  bad_comment.Set("k", Node::String("v"));
  // The invalid byte sits in the key's head comment, so the check must also cover comment text.
  bad_comment.children[0].head_comment = "# \xfe";
  Node bad_anchor = Node::String("v");
  bad_anchor.anchor = "a b";
  Node odd = Node::Mapping();
  odd.children.push_back(Node::String("lonely"));
  Node nested = Node::Sequence();
  nested.Push(Node::Document(Node::String("x")));
  std::vector<Case> cases = {
      {"invalid UTF-8 text", bad_utf8, "yaml: invalid UTF-8 in text"},
      {"invalid UTF-8 comment", bad_comment, "yaml: invalid UTF-8 in text"},
      {"anchor", bad_anchor, "yaml: cannot write anchor name \"a b\""},
      {"odd mapping", odd, "yaml: mapping node has an odd number of children"},
      {"nested document", nested, "yaml: a document cannot be nested in a node"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto text = Emit(c.node);
    ASSERT_FALSE(text);
    EXPECT_EQ(text.error().message(), c.message);
  }
}

TEST(Emit, HeaderExamples) {
  // node.h
  auto doc = Parse("# servers\nextensions:\n  a: {cmd: x}\n");
  ASSERT_TRUE(doc);
  Node& root = doc->children[0];
  Node* ext = root.Find("extensions");
  ASSERT_TRUE(ext && ext->IsMapping());
  ext->Erase("a");
  ext->Set("b", Node::String("true"));
  EXPECT_EQ(EmitOK(*doc), "# servers\nextensions:\n    b: \"true\"\n");
  // emit.h
  Node m = Node::Mapping();
  m.Set("name", Node::String("orvik"));
  m.Set("port", Node::String("8080"));
  m.Set("args", Node::Sequence());
  m.Find("args")->Push(Node::String("-y"));
  EXPECT_EQ(EmitOK(m), "name: orvik\nport: \"8080\"\nargs:\n    - -y\n");
}

// Reparsing and emitting a two-document stream must reproduce the text exactly, with a single
// separator line.
TEST(EmitStream, SeparatesDocuments) {
  auto docs = ParseStream("a: 1\n---\n- b\n");
  ASSERT_TRUE(docs);
  auto text = EmitStream(*docs);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "a: 1\n---\n- b\n");
}

}  // namespace
}  // namespace orvik::yaml
