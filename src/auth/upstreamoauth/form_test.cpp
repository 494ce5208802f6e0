/*
 * Table tests for form parsing and encoding: repeated keys, bare keys, empty pairs and escapes
 * decode, while bad escapes and semicolons are refused.
 */
#include "src/auth/upstreamoauth/form.h"

#include <gtest/gtest.h>

namespace orvik::upstreamoauth {
namespace {

TEST(Form, ParseAndEncode) {
  struct Case {
    const char* text;
    FormValues want;
  } cases[] = {
      {"a=1&b=2", {{"a", {"1"}}, {"b", {"2"}}}},
      {"a=1&a=2", {{"a", {"1", "2"}}}},
      {"flag&x=", {{"flag", {""}}, {"x", {""}}}},
      {"&&a=%41+b&", {{"a", {"A b"}}}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseForm(c.text);
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, c.want);
  }
  // Encoding turns '&' into %26, '=' into %3D and space into '+', and key a comes out before z
  // although z is given first.
  EXPECT_EQ(EncodeForm({{"z", {"a b"}}, {"a", {"x&y=z"}}}), "a=x%26y%3Dz&z=a+b");
}

TEST(Form, RefusesBadEscapesAndSemicolons) {
  for (const char* bad : {"a=%zz", "a=%4", "a=1;b=2", "%"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseForm(bad));
  }
  EXPECT_EQ(ParseForm("a=%zz").error().message(), "invalid URL escape \"%zz\"");
}

}  // namespace
}  // namespace orvik::upstreamoauth
