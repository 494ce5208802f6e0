/*
 * Tests the codec that maps parsed YAML nodes onto C++ records and encodes records back into
 * nodes. Two test records, Server and Settings, declare their decoding as yaml::Fields chains, and
 * Server also has a small encoder. DecodeText parses text and then decodes it into a record. The
 * tests cover defaults kept for missing keys, null handling, optional booleans and scalar
 * spellings. They also cover error messages that carry position and key path, aliases and merge
 * keys, the alias-expansion limit, and the order and quoting of encoded output.
 */
#include "lib/yaml/codec.h"

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/yaml/emit.h"
#include "lib/yaml/parse.h"

namespace orvik::yaml::testrec {

// Record whose decoder sends every key not matched by a Field call to extra.
struct Server {
  std::string command;
  std::vector<std::string> args;
  std::optional<bool> enabled;
  std::map<std::string, yaml::Node> extra;
};

// Each Field binds a key to a member. Rest receives each remaining key, and s.extra[k] creates the
// entry before decoding into it. The chain's result comes from Done.
base::Status DecodeYAML(const yaml::Node& n, Server& s) {
  return yaml::Fields(n)
      .Field("command", s.command)
      .Field("args", s.args)
      .Field("enabled", s.enabled)
      .Rest([&](const std::string& k, const yaml::Node& v) {
        return yaml::DecodeValue(v, s.extra[k]);
      })
      .Done();
}

// Only command and enabled are written; args and extra are not. HeaderExample relies on this: it
// decodes "command: npx\nargs: [-y, pkg]" and expects "command: npx\n" back.
yaml::Node EncodeYAML(const Server& s) {
  yaml::Node m = yaml::Node::Mapping();
  m.Set("command", yaml::Encode(s.command));
  // The key appears only when the optional holds a value, so an unset enabled adds nothing to the
  // mapping.
  if (s.enabled) m.Set("enabled", yaml::Encode(*s.enabled));
  return m;
}

// The non-empty defaults let the tests see whether decoding touched a member or left it alone.
struct Settings {
  std::string name = "default";
  int64_t count = 7;
  bool flag = true;
  double ratio = 0.5;
  std::map<std::string, Server> servers;
  // Defaulting to {1} makes it visible that a null "ports:" empties the vector, while null scalars
  // keep their defaults.
  std::vector<int> ports = {1};
};

base::Status DecodeYAML(const yaml::Node& n, Settings& s) {
  return yaml::Fields(n)
      .Field("name", s.name)
      .Field("count", s.count)
      .Field("flag", s.flag)
      .Field("ratio", s.ratio)
      .Field("servers", s.servers)
      .Field("ports", s.ports)
      .Done();
}

}  // namespace orvik::yaml::testrec

namespace orvik::yaml {
namespace {

using testrec::Server;
using testrec::Settings;

// A parse failure is returned before decoding, so Decode only ever sees a parsed document.
template <class T>
base::Status DecodeText(const std::string& text, T& out) {
  auto doc = Parse(text);
  if (!doc) return doc.error();
  return Decode(*doc, out);
}

TEST(Decode, MissingKeysKeepDefaults) {
  Settings s;
  ASSERT_TRUE(DecodeText("name: x\n", s));
  EXPECT_EQ(s.name, "x");
  EXPECT_EQ(s.count, 7);
  EXPECT_TRUE(s.flag);
  EXPECT_EQ(s.ports, std::vector<int>{1});
}

// "name:", "count: ~" and "flag: null" leave "default", 7 and true in place, but "ports:" clears
// the list.
TEST(Decode, NullLeavesScalarsAndEmptiesCollections) {
  Settings s;
  ASSERT_TRUE(DecodeText("name:\ncount: ~\nflag: null\nports:\n", s));
  EXPECT_EQ(s.name, "default");
  EXPECT_EQ(s.count, 7);
  EXPECT_TRUE(s.flag);
  EXPECT_TRUE(s.ports.empty());
}

TEST(Decode, OptionalKeepsAbsentApartFromFalse) {
  struct Case {
    std::string text;
    std::optional<bool> want;
  } cases[] = {
      {"command: x\n", std::nullopt},
      {"enabled: false\n", false},
      {"enabled: true\n", true},
      {"enabled: ~\n", std::nullopt},
      {"enabled: off\n", false},
  };
  // enabled starts as true whenever the text names it. "enabled: ~" yielding nullopt therefore
  // shows that null clears the optional. The case without the key starts empty and must stay
  // empty.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Server s;
    s.enabled = true;
    if (c.text.find("enabled") == std::string::npos) s.enabled.reset();
    ASSERT_TRUE(DecodeText(c.text, s));
    EXPECT_EQ(s.enabled, c.want);
  }
}

// Covers hex 0x10 as 16, underscores, signed binary -0b11 as -3, .inf, the whole float "2.0" read
// as integer 2, and INT64_MAX at the edge of the range.
TEST(Decode, Scalars) {
  struct Case {
    std::string text;
    int64_t count;
    double ratio;
  } cases[] = {
      {"count: 0x10\nratio: 1\n", 16, 1.0},
      {"count: 1_000\nratio: 1e3\n", 1000, 1000.0},
      {"count: -0b11\nratio: .inf\n", -3, std::numeric_limits<double>::infinity()},
      {"count: 2.0\nratio: -2.5\n", 2, -2.5},
      {"count: 9223372036854775807\nratio: 0\n", INT64_MAX, 0.0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Settings s;
    auto st = DecodeText(c.text, s);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(s.count, c.count);
    EXPECT_EQ(s.ratio, c.ratio);
  }
}

// Each message gives the line and column of the offending node, then the dotted key path with
// [index] for items. For example, "count: 1.5" points to column 8, where the value starts. A
// quoted 'yes' is a string, so it fails as a boolean.
TEST(Decode, ErrorsNameThePathAndPosition) {
  struct Case {
    std::string text;
    std::string message;
  } cases[] = {
      {"flag: maybe\n", "yaml: line 1, column 7: flag: cannot decode !!str `maybe` into a boolean"},
      {"flag: 'yes'\n", "yaml: line 1, column 7: flag: cannot decode !!str `yes` into a boolean"},
      {"count: 1.5\n", "yaml: line 1, column 8: count: cannot decode !!float `1.5` into an integer"},
      {"count: 99999999999999999999\n",
       "yaml: line 1, column 8: count: cannot decode !!int `99999999999999999999` into an "
       "integer: out of range"},
      {"name: [a]\n", "yaml: line 1, column 7: name: cannot decode !!seq into a string"},
      {"servers:\n  a:\n    args: {x: 1}\n",
       "yaml: line 3, column 11: servers.a.args: cannot decode !!map into a list"},
      {"servers:\n  a:\n    args: [ok, [no]]\n",
       "yaml: line 3, column 16: servers.a.args[1]: cannot decode !!seq into a string"},
      {"ports: [1, 99999999999]\n",
       "yaml: line 1, column 12: ports[1]: cannot decode !!int `99999999999` into an integer: "
       "out of range"},
      {"name: a\nname: b\n", "yaml: line 2, column 1: mapping key \"name\" already defined at line 1"},
      {"- a\n", "yaml: line 1, column 1: cannot decode !!seq into a mapping"},
      {"servers: {a: {<<: 3}}\n",
       "yaml: line 1, column 19: servers.a: merge key needs a mapping or a list of mappings"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Settings s;
    auto st = DecodeText(c.text, s);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.message);
    // Every decode failure must be a DecodeError, not only carry a matching message.
    EXPECT_NE(base::As<DecodeError>(st.error()), nullptr);
  }
}

// copy repeats base. merged overrides command but inherits enabled and args through "<<". In a
// list of merges the earlier mapping wins ("first"), and keys that match no field still reach
// extra.
TEST(Decode, AliasesAndMergeKeys) {
  Settings s;
  auto st = DecodeText(
      "servers:\n"
      "  base: &b {command: npx, enabled: true, args: [-y]}\n"
      "  copy: *b\n"
      "  merged:\n"
      "    <<: *b\n"
      "    command: node\n"
      "  multi:\n"
      "    <<: [{command: first}, {command: second, other: 1}]\n",
      s);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(s.servers["copy"].command, "npx");
  EXPECT_EQ(s.servers["merged"].command, "node");
  EXPECT_EQ(s.servers["merged"].enabled, true);
  EXPECT_EQ(s.servers["merged"].args, std::vector<std::string>{"-y"});
  EXPECT_EQ(s.servers["multi"].command, "first");
  ASSERT_TRUE(s.servers["multi"].extra.count("other"));
}

// A free Node in extra gets aliases resolved: use holds the mapping itself. The anchor name and
// line comment are not carried into the stored copy.
TEST(Decode, AnyValueIsExpandedAndWritable) {
  Server s;
  ASSERT_TRUE(DecodeText("anchor: &a {k: [1, 2]} # c\nuse: *a\n", s));
  ASSERT_EQ(s.extra.size(), 2u);
  const Node& use = s.extra["use"];
  EXPECT_TRUE(use.IsMapping());
  EXPECT_TRUE(s.extra["anchor"].anchor.empty());
  EXPECT_TRUE(s.extra["anchor"].line_comment.empty());
  // Written alone, the copy needs no anchor from elsewhere.
  auto text = Emit(use);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "{k: [1, 2]}\n");
}

// Each of the nine levels a to i lists ten aliases to the one before. Level a holds 10 scalars, so
// i would expand to 10^9, and decoding must refuse.
TEST(Decode, ExcessiveAliasingIsRefused) {
  std::string text = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
  char prev = 'a';
  for (char c = 'b'; c <= 'i'; ++c) {
    text += std::string(1, c) + ": &" + c + " [";
    for (int i = 0; i < 10; ++i) text += std::string(i ? ", *" : "*") + prev;
    text += "]\n";
    prev = c;
  }
  Server s;
  auto st = DecodeText(text, s);
  ASSERT_FALSE(st);
  EXPECT_NE(st.error().message().find("expands aliases too far"), std::string::npos);
}

// A document that holds only a comment decodes successfully and leaves the prior value in place.
TEST(Decode, EmptyDocumentLeavesTheValue) {
  Settings s;
  s.name = "kept";
  ASSERT_TRUE(DecodeText("# nothing\n", s));
  EXPECT_EQ(s.name, "kept");
}

// Keys sort with digit runs compared as numbers, so b2 precedes b10. The strings "1" and "true"
// are quoted so they read back as strings.
TEST(Encode, MapsSortNaturallyAndStringsStayStrings) {
  std::map<std::string, std::string> m = {{"b10", "true"}, {"b2", "1"}, {"a", "x"}};
  auto text = Emit(Encode(m));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "a: x\nb2: \"1\"\nb10: \"true\"\n");
}

TEST(Encode, HeaderExample) {
  Server s;
  auto doc = Parse("command: npx\nargs: [-y, pkg]\n");
  ASSERT_TRUE(doc);
  ASSERT_TRUE(Decode(*doc, s));
  EXPECT_EQ(s.args, (std::vector<std::string>{"-y", "pkg"}));
  auto text = Emit(Encode(s));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "command: npx\n");
}

}  // namespace
}  // namespace orvik::yaml
