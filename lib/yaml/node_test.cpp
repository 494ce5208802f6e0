/*
 * Tests plain-scalar tag resolution, the legacy-ambiguity check, NaturalLess's order and its
 * strictness, mapping edits, key lookup, copy semantics, and Float text.
 */
#include "lib/yaml/node.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/yaml/emit.h"
#include "lib/yaml/parse.h"

namespace orvik::yaml {
namespace {

TEST(ResolvePlainTag, Table) {
  struct Case {
    std::string text;
    std::string_view tag;
  } cases[] = {
      {"", kNullTag},       {"~", kNullTag},          {"null", kNullTag},
      {"NULL", kNullTag},   {"nULL", kStrTag},        {"true", kBoolTag},
      {"False", kBoolTag},  {"yes", kStrTag},         {"123", kIntTag},
      {"-7", kIntTag},      {"+0", kIntTag},          {"0x1F", kIntTag},
      {"0o17", kIntTag},    {"0b101", kIntTag},       {"1_000", kIntTag},
      {"0x", kStrTag},      {"1e3", kFloatTag},       {"1.5", kFloatTag},
      {".5", kFloatTag},    {"1.", kFloatTag},        {"-.inf", kFloatTag},
      {".NaN", kFloatTag},  {".", kStrTag},           {"1e", kStrTag},
      {"e3", kStrTag},      {"2024-01-02", kTimestampTag},
      {"2024-1-2", kTimestampTag},                    {"2024-01-02T10:00:00Z", kTimestampTag},
      {"2024-01", kStrTag}, {"<<", kMergeTag},        {"1.2.3", kStrTag},
      {"-", kStrTag},       {"v1", kStrTag},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Notable rows: "nULL" is a string because only three spellings of null count, "0x" and "1e"
    // lack digits, "1." is a float, and "2024-01" is too short to be a timestamp.
    EXPECT_EQ(ResolvePlainTag(c.text), c.tag);
  }
}

TEST(IsLegacyAmbiguous, Table) {
  for (std::string s : {"yes", "No", "ON", "off", "y", "N", "1:30", "-1:20:30.5"}) {
    SCOPED_TRACE(s);
    EXPECT_TRUE(IsLegacyAmbiguous(s));
  }
  for (std::string s : {"yess", "maybe", "a:1", "http://x", ""}) {
    SCOPED_TRACE(s);
    EXPECT_FALSE(IsLegacyAmbiguous(s));
  }
}

TEST(NaturalLess, SortsDigitRunsByValue) {
  std::vector<std::string> keys = {"a10", "a2", "b", "a1", "A", "a02", "a", "10", "9", "x-1"};
  std::sort(keys.begin(), keys.end(),
            [](const std::string& a, const std::string& b) { return NaturalLess(a, b); });
  // "9" comes before "10" by value, "A" (a smaller byte) before "a", "a" before "a1" as its
  // prefix, and "a2" before "a02" because it has fewer leading zeros.
  std::vector<std::string> want = {"9", "10", "A", "a", "a1", "a2", "a02", "a10", "b", "x-1"};
  EXPECT_EQ(keys, want);
}

TEST(NaturalLess, IsAStrictOrder) {
  std::vector<std::string> s = {"", "0", "00", "1", "01", "a", "a0", "a00", "a1", "a-", "a:", "b10"};
  // Over every pair and triple of the sample, this checks that no key is less than itself, that
  // exactly one order holds between distinct keys, and that the order is transitive.
  for (const auto& a : s) {
    EXPECT_FALSE(NaturalLess(a, a)) << a;
    for (const auto& b : s) {
      if (a == b) continue;
      EXPECT_NE(NaturalLess(a, b), NaturalLess(b, a)) << a << " vs " << b;
      for (const auto& c : s) {
        if (NaturalLess(a, b) && NaturalLess(b, c)) {
          EXPECT_TRUE(NaturalLess(a, c)) << a << " < " << b << " < " << c;
        }
      }
    }
  }
}

TEST(Node, MappingEditsKeepOrderAndComments) {
  auto doc = Parse("# top\na: 1\n# about b\nb: 2\nc: 3\n");
  ASSERT_TRUE(doc) << doc.error().message();
  Node& root = doc->children[0];
  EXPECT_EQ(root.size(), 3u);
  EXPECT_TRUE(root.Erase("b"));
  EXPECT_FALSE(root.Erase("b"));
  root.Set("a", Node::String("x"));  // value replaced, key and its comment kept
  root.Set("d", Node::Int(4));
  auto text = Emit(*doc);
  ASSERT_TRUE(text) << text.error().message();
  // The "# about b" comment goes away with b, "a" keeps its key, and "d" is appended last.
  EXPECT_EQ(*text, "# top\na: x\nc: 3\nd: 4\n");
}

TEST(Node, FindMatchesTheFirstExactKey) {
  auto doc = Parse("k: 1\nK: 2\nk: 3\n");
  ASSERT_TRUE(doc);
  const Node& root = doc->children[0];
  ASSERT_NE(root.Find("k"), nullptr);
  // The first "k" wins over the later one, and "K" is a separate key.
  EXPECT_EQ(root.Find("k")->value, "1");
  EXPECT_EQ(root.Find("K")->value, "2");
  EXPECT_EQ(root.Find("kk"), nullptr);
  EXPECT_EQ(root.KeyIndex("K"), 2);
}

TEST(Node, CopiesAreDeepAndAliasTargetsShared) {
  auto doc = Parse("base: &b {x: 1}\nuse: *b\n");
  ASSERT_TRUE(doc);
  Node copy = *doc;
  copy.children[0].Find("base")->Set("x", Node::Int(2));
  EXPECT_EQ(doc->children[0].Find("base")->Find("x")->value, "1");
  // Editing the copy leaves the original unchanged, yet both aliases hold the same target pointer.
  EXPECT_EQ(copy.children[0].Find("use")->alias, doc->children[0].Find("use")->alias);
}

TEST(Node, FloatTextReadsBackAsFloat) {
  // 3.0 needs the appended ".0", and 1e21 is printed with an exponent.
  for (double d : {3.0, 0.5, 1e21, -2.25}) {
    Node n = Node::Float(d);
    SCOPED_TRACE(n.value);
    EXPECT_EQ(ResolvePlainTag(n.value), kFloatTag);
  }
}

}  // namespace
}  // namespace orvik::yaml
