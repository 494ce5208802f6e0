// The literal filter of regular expressions: it may only rule out texts
// the expression cannot match, and it does rule out the plain texts the
// guardrail expressions are built to pass.
#include "lib/rego/internal/regex_filter.h"

#include <re2/re2.h>

#include <random>

#include <gtest/gtest.h>

namespace orvik::rego::internal {
namespace {

// Plain text of the kind tool calls carry, longer than the filter's floor.
std::string Prose(size_t n) {
  std::string s;
  while (s.size() < n) s += "The quick brown fox jumps over the lazy dog near the river bank. ";
  return s.substr(0, n);
}

// Expressions of the shapes the built-in policies join their lists into.
const char* const kPatterns[] = {
    R"((?i)\.\.(%2f|%5c))",
    R"(--exec|--privileged| \| sh|\$\(|>\(|; rm |&& curl |\| wget )",
    R"((?:;|&&|\|\|?|\$\(|[\r\n]|(?:^|[^`])`)\s*(?:sudo\s+)?(?:/usr)?(?:/s?bin/)?(?:rm|curl|wget|sh)(?:\s|$|[;&|`)]))",
    R"(--(?:net|network|pid)(?:=|\s+)host\b)",
    R"((?:\.\.[\\/])|(?:(?i)\b(;|&&|\|\|?)\s*(rm|chmod|chown|mkfs|dd|curl|wget|nc|ncat)\b))",
    R"((?:AKIA[0-9A-Z]{16})|(?:(?i)aws_secret_access_key\s*[:=]\s*\S+)|(?:glpat-[A-Za-z0-9_\-]{20,}))",
    R"((?i)(?:api[_-]?key|secret[_-]?key|password|passwd|token)\s*[:=]\s*['"]?[A-Za-z0-9+/=_\-]{16,})",
    R"((?i)DROP\s+(TABLE|DATABASE|SCHEMA|VIEW)|(?i)TRUNCATE\s+TABLE|(?i)DELETE\s+FROM\s+\S+\s*(;|$|WHERE\s+1\s*=\s*1)|rm\s+-(\w*r\w*f|\w*f\w*r))",
    R"(-----BEGIN\s+(?:[A-Z0-9]+\s+)*PRIVATE\s+KEY-----)",
    R"((?i)\x{212A}elvin)",
    R"(caf\x{e9}|na(?i)ive)",
};

TEST(LiteralFilter, RulesOutOnlyWhatCannotMatch) {
  // Fragments that complete or nearly complete the atoms above, in any
  // case, dropped into prose at random places.
  const char* const kFragments[] = {
      "..", "../", "..%2F", "..%5c", "--exec", "--EXEC", "--net host", "--network=host", " | sh", "$(", "$(rm",
      ">(", "; rm ", "&& curl x", "| wget ", "\nrm -rf /", "`sh`", "x`curl", "; CHMOD", "&& dd", "|nc",
      "AKIA0123456789ABCDEF", "aws_secret_access_key = x", "AWS_SECRET_ACCESS_KEY:y", "glpat-abcdefghijklmnopqrstu",
      "api_key: 'abcdefghijklmnop1234'", "PASSWORD=abcdefghijklmnopq", "token", "drop table", "DROP  DATABASE",
      "truncate table", "rm -rf", "rm -fr", "delete from users;", "DELETE FROM t WHERE 1 = 1", "Delete From x", "drop view v",
      "from", "delete", "FROM", "-----BEGIN PRIVATE KEY-----", "-----BEGIN RSA PRIVATE KEY-----",
      "kelvin", "KELVIN", "\xe2\x84\xaa" "elvin", "caf\xc3\xa9", "naive", "NAIVE", "cafe",
  };
  std::mt19937 rng(7);
  int filtered = 0;
  for (const char* pattern : kPatterns) {
    SCOPED_TRACE(pattern);
    RE2 re(pattern);
    ASSERT_TRUE(re.ok()) << re.error();
    auto filter = LiteralFilter::Build(pattern);
    if (!filter) continue;
    ++filtered;
    for (int round = 0; round < 400; ++round) {
      std::string text = Prose(100 + rng() % 400);
      int pieces = static_cast<int>(rng() % 3);
      for (int k = 0; k < pieces; ++k) {
        const char* f = kFragments[rng() % std::size(kFragments)];
        text.insert(rng() % (text.size() + 1), f);
      }
      if (RE2::PartialMatch(text, re)) {
        EXPECT_TRUE(filter->MayMatch(text)) << text;
      }
    }
    // Each fragment alone, at the start and at the end of the text.
    for (const char* f : kFragments) {
      for (const std::string& text : {std::string(f) + Prose(80), Prose(80) + f}) {
        if (RE2::PartialMatch(text, re)) {
          EXPECT_TRUE(filter->MayMatch(text)) << text;
        }
      }
    }
  }
  // Every expression but the last has a filter (see below).
  EXPECT_EQ(filtered, 10);
}

TEST(LiteralFilter, PassesOverPlainText) {
  struct Case {
    const char* pattern;
    bool filters;  // a filter is built
    bool prose;    // MayMatch on plain prose
  } cases[] = {
      {kPatterns[0], true, false},
      {kPatterns[1], true, false},
      {kPatterns[2], true, false},
      {kPatterns[3], true, false},
      {kPatterns[4], true, false},
      {kPatterns[6], true, false},
      {kPatterns[8], true, false},
      // Small classes count: a dash or an underscore is needed here.
      {R"(\d{3}-\d{4}|x_y)", true, false},
      // Rare letters are looked for too.
      {kPatterns[5], true, false},
      {kPatterns[7], true, false},
      {kPatterns[9], true, false},
      // A branch of blanks and common letters alone, or without literals,
      // leaves nothing to rule out; so does a literal that is not ASCII.
      {kPatterns[10], false, true},
      {R"(\d{3}-\d{4}|one)", false, true},
      {"the end", false, true},
      {R"(\S)", false, true},
      {"[a-z]+", false, true},
      // What the expression needs is in the text: it is passed on.
      {R"(bank\. |zz_)", true, true},
      {R"(\. The quick|zz_)", true, true},
      {"brown fox", true, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    auto filter = LiteralFilter::Build(c.pattern);
    ASSERT_EQ(filter != nullptr, c.filters);
    if (filter) {
      EXPECT_EQ(filter->MayMatch(Prose(1024)), c.prose);
    }
  }
  // Text that is not all ASCII is always passed on.
  auto filter = LiteralFilter::Build(kPatterns[1]);
  ASSERT_NE(filter, nullptr);
  EXPECT_TRUE(filter->MayMatch(Prose(200) + "caf\xc3\xa9"));
  // An invalid expression has no filter.
  EXPECT_EQ(LiteralFilter::Build("("), nullptr);
}

}  // namespace
}  // namespace orvik::rego::internal
