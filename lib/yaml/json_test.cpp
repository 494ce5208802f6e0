/*
 * Tests ToJSON on the header example, on aliases, merges and the scalar kinds, and on its error
 * messages, and round trips JSON through emitted YAML text and back.
 */
#include "lib/yaml/json.h"

#include <string>

#include <gtest/gtest.h>

#include "lib/json/json.h"
#include "lib/yaml/emit.h"
#include "lib/yaml/parse.h"

namespace orvik::yaml {
namespace {

TEST(ToJSON, HeaderExample) {
  auto doc = Parse("limits: {rpm: 0x3C, burst: 1e1}\nnames: [a, 'true']\n");
  ASSERT_TRUE(doc);
  auto j = ToJSON(*doc);
  ASSERT_TRUE(j) << j.error().message();
  // "0x3C" is read as the integer 60, "1e1" keeps its own text, and the quoted 'true' stays a
  // string.
  EXPECT_EQ(json::Write(*j), R"({"limits":{"rpm":60,"burst":1e1},"names":["a","true"]})");
}

TEST(ToJSON, DataKindsAliasesAndMerges) {
  auto doc = Parse(
      "base: &b {x: 1, y: ~}\n"
      "copy: *b\n"
      "merged: {<<: *b, x: 2}\n"
      "flags: [true, False, yes]\n"
      "when: 2024-01-02\n"
      "text: |\n  two\n  lines\n");
  ASSERT_TRUE(doc);
  auto j = ToJSON(*doc);
  ASSERT_TRUE(j) << j.error().message();
  // Each alias copies the anchored mapping, and the explicit x: 2 wins over the merged x. "yes"
  // stays a string because only the core spellings are booleans, the date is written as its text,
  // and the literal block keeps its final newline.
  EXPECT_EQ(json::Write(*j),
            R"({"base":{"x":1,"y":null},"copy":{"x":1,"y":null},"merged":{"x":2,"y":null},)"
            R"("flags":[true,false,"yes"],"when":"2024-01-02","text":"two\nlines\n"})");
}

TEST(ToJSON, Errors) {
  struct Case {
    std::string text, message;
  } cases[] = {
      {"? [a]\n: b\n", "yaml: line 1, column 3: cannot convert a !!seq key to JSON"},
      {"a: {b: .inf}\n", "yaml: line 1, column 8: a.b: cannot convert !!float `.inf` to JSON"},
      {"a: [1, 99999999999999999999]\n",
       "yaml: line 1, column 8: a[1]: cannot decode !!int `99999999999999999999` into an integer: out of range"},
      {"a: 1\na: 2\n", "yaml: line 2, column 1: mapping key \"a\" already defined at line 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto doc = Parse(c.text);
    ASSERT_TRUE(doc);
    auto j = ToJSON(*doc);
    ASSERT_FALSE(j);
    EXPECT_EQ(j.error().message(), c.message);
  }
}

TEST(FromJSON, RoundTripsThroughYAMLText) {
  for (std::string text : {R"({"a":[1,-2.5e3,"1","true","",null,false],"b":{"null":"~","n":{"x":[]}}})",
                           R"([{"k":"line\nbreak"},"x: y",{}])", R"("just a string")"}) {
    SCOPED_TRACE(text);
    auto j = json::Parse(text);
    ASSERT_TRUE(j);
    auto yaml_text = Emit(FromJSON(*j));
    ASSERT_TRUE(yaml_text) << yaml_text.error().message();
    auto doc = Parse(*yaml_text);
    ASSERT_TRUE(doc) << *yaml_text;
    auto back = ToJSON(*doc);
    ASSERT_TRUE(back) << back.error().message();
    // Comparing the written text means number texts such as -2.5e3 must survive unchanged, and
    // strings like "~", "1" and "" must not turn into other kinds.
    EXPECT_EQ(json::Write(*back), json::Write(*j)) << *yaml_text;
  }
}

}  // namespace
}  // namespace orvik::yaml
