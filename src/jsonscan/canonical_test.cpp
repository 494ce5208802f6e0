/*
 * Checks that Canonical maps many respellings of the same text to one plain form, and that
 * CanonicalInto reports a difference and writes its output only when the form differs. Further
 * cases bound the decoding rounds, run FoldCase over every byte value, and follow FieldCollector
 * as it labels member names and values, attaches their canonical and folded forms, and turns
 * partial on budget or depth.
 */
#include "src/jsonscan/canonical.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/json/json.h"
#include "src/jsonscan/jsonscan.h"

namespace orvik::jsonscan {
namespace {

// Each row is run through both entry points, so one table covers the returned form and the
// changed-or-not answer.
TEST(Canonical, RespellingsBecomeThePlainText) {
  struct Row {
    const char* name;
    std::string in;
    std::string want;
  };
  const std::vector<Row> rows = {
      {"plain text stays", "SELECT id FROM users", "SELECT id FROM users"},
      {"percent", "..%2f..%2Fetc", "../../etc"},
      {"double percent", "..%252f..%252fetc%252fpasswd", "../../etc/passwd"},
      {"overlong slash", "..%c0%af..%c0%afetc", "../../etc"},
      {"overlong three-byte dot", "\xE0\x80\xAE\xE0\x80\xAE/x", "../x"},
      {"invalid byte", std::string("a\xFF") + "b", "a\xEF\xBF\xBD" "b"},
      {"html named and numeric", "&lt;script&gt; ..&#x2f;x &#46;&#46;&sol;y", "<script> ../x ../y"},
      {"json and js escapes", R"(\u002e\u002e\u002fetc \x2e\x2e\/x)", "../etc ../x"},
      {"zero width", "r\u200Bm -r\u200Df", "rm -rf"},
      {"full-width", "\uFF0E\uFF0E\uFF0Fetc\uFF0Fpasswd", "../etc/passwd"},
      {"division slash and ideographic stop", "..\u2215x\u3002env", "../x.env"},
      {"nfkc letters", "\uFF52\uFF4D", "rm"},
      {"backslashes", "..\\..\\windows", "../../windows"},
      {"dot segments and double slashes", "/home/u//.aws/./credentials", "/home/u/.aws/credentials"},
      {"scheme slashes kept", "http://example.com//a", "http://example.com/a"},
      {"trailing climb", "/srv/app/..", "/srv/app/../"},
      {"decimal host", "http://2852039166/latest/meta-data", "http://169.254.169.254/latest/meta-data"},
      {"hex host with port", "http://0xa9fea9fe:80/", "http://169.254.169.254:80/"},
      {"octal host", "http://0251.0376.0251.0376/", "http://169.254.169.254/"},
      {"short host", "http://169.254.43518/", "http://169.254.169.254/"},
      {"ipv6 mapped", "http://[::ffff:a9fe:a9fe]/", "http://169.254.169.254/"},
      {"ipv6 respelled", "http://[fd00:0ec2:0000::0254]/", "http://[fd00:ec2::254]/"},
      {"user info kept", "http://u:p@0xa9fea9fe/", "http://u:p@169.254.169.254/"},
      {"bare hex address", "0xa9fea9fe", "169.254.169.254"},
      {"plain number stays", "2852039166", "2852039166"},
      {"version stays", "1.5", "1.5"},
      {"windows drive", "C:\\Users\\me\\file.txt", "C:/Users/me/file.txt"},
      // Steps that look and change nothing.
      {"percent without hex digits", "100%zz", "100%zz"},
      {"ampersand that is no reference", "a & b &c", "a & b &c"},
      {"backslash that is no escape", "a\\qb", "a/qb"},
      {"valid two-byte text", "caf\u00e9", "caf\u00e9"},
      {"host that is no address", "http://example.com/", "http://example.com/"},
  };
  // SCOPED_TRACE tags any failure with the row's name, because the inputs themselves are often
  // unprintable bytes.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(Canonical(r.in), r.want);
    // CanonicalInto tells whether the form differs, and writes only then.
    std::string out = "untouched";
    const bool differs = CanonicalInto(r.in, out);
    EXPECT_EQ(differs, r.want != r.in);
    EXPECT_EQ(out, differs ? r.want : "untouched");
  }
}

TEST(Canonical, StopsAfterBoundedRounds) {
  // Five layers of encoding: four rounds undo four of them.
  EXPECT_EQ(Canonical("%252525252f"), "%2f");
  // A 200000-byte prefix ahead of the encoded tail checks that a long input is still decoded all
  // the way to its end.
  std::string big(200000, 'a');
  big += "%2e%2e%2f";
  EXPECT_EQ(Canonical(big), std::string(200000, 'a') + "../");
}

TEST(FoldCase, LowersOnlyASCIILetters) {
  std::string all;
  // Index b of all holds byte b, so the result can be checked position by position.
  for (int b = 0; b < 256; ++b) all.push_back(static_cast<char>(b));
  const std::string folded = FoldCase(all);
  ASSERT_EQ(folded.size(), all.size());
  for (int b = 0; b < 256; ++b) {
    // Only 'A' through 'Z' move up by 32 to lower case; bytes 128 to 255 must come back unchanged.
    const char want = b >= 'A' && b <= 'Z' ? static_cast<char>(b + 32) : static_cast<char>(b);
    EXPECT_EQ(folded[b], want) << "byte " << b;
  }
}

TEST(FieldCollector, LabelsNamesAndCanonicalForms) {
  // The member names are chosen to sort as "..\x" (0x2E), then "K" (0x4B), then "files" (0x66),
  // and the first name and one value need canonicalizing.
  auto v = json::Parse(R"({"files":[{"path":"..%2fetc"}],"K":"plain","..\\x":1})");
  ASSERT_TRUE(v);
  FieldCollector c(1000);
  c.Walk(*v, "tool_params");
  const std::string uri = "file:///a";
  c.Add("resource_uri", uri);
  std::vector<std::string> got;
  for (const auto& f : c.Fields()) {
    // A canonical part is empty when the text was already canonical; "|key" marks a member-name
    // field.
    got.push_back(f.label + "|" + std::string(f.value) + "|" + f.canonical + "|" + f.folded + (f.key ? "|key" : ""));
  }
  // Each member's name comes before its value and carries the same label. An array element adds
  // only its index to the label and has no name field of its own. The added URI loses its doubled
  // slash.
  EXPECT_THAT(got, ::testing::ElementsAre("tool_params...\\x|..\\x|../x|../x|key", "tool_params.K|K||k|key",
                                          "tool_params.K|plain||plain",
                                          "tool_params.files|files||files|key",
                                          "tool_params.files.0.path|path||path|key",
                                          "tool_params.files.0.path|..%2fetc|../etc|../etc",
                                          "resource_uri|file:///a|file://a|file://a"));
  EXPECT_FALSE(c.Partial());
}

TEST(FieldCollector, BudgetAndDepthMarkPartial) {
  // The name "ab" and the value "cdef" use 6 of the 8 bytes; "xyz" would make 9, so q's walk turns
  // partial and adds nothing.
  FieldCollector c(8);
  const json::Value p(json::Object{{"ab", "cdef"}}), q("xyz");
  c.Walk(p, "p");  // 6 bytes
  EXPECT_FALSE(c.Partial());
  c.Walk(q, "q");
  EXPECT_TRUE(c.Partial());
  EXPECT_EQ(c.Fields().size(), 2u);

  json::Value deep("x");
  // Seventeen wraps put "x" at depth 17, one past kMaxDepth.
  for (int i = 0; i < 17; ++i) deep = json::Value(json::Array{deep});
  FieldCollector d(1000);
  d.Walk(deep, "p");
  EXPECT_TRUE(d.Partial());
}

}  // namespace
}  // namespace orvik::jsonscan
