/*
 * Tests that Wrap builds "prefix: cause" messages and keeps each cause reachable. It also checks
 * that Is matches by identity through wraps and joins, that As finds typed payloads anywhere in
 * the chain, and that Result and Status carry either a value or an error.
 */
#include "lib/base/error.h"

#include <gtest/gtest.h>

#include "lib/base/result.h"

namespace orvik::base {
namespace {

const Error kErrThing = Sentinel("thing failed");

struct HttpStatus {
  int code;
};

TEST(Error, WrapBuildsMessageChain) {
  Error leaf = New("open x: no such file or directory");
  // Two wraps stack their prefixes outermost first, and cause() steps down exactly one level.
  Error wrapped = Wrap(Wrap(leaf, "failed to read config file"), "load");
  EXPECT_EQ(wrapped.message(), "load: failed to read config file: open x: no such file or directory");
  ASSERT_NE(wrapped.cause(), nullptr);
  EXPECT_EQ(wrapped.cause()->message(), "failed to read config file: open x: no such file or directory");
}

TEST(Error, IsComparesIdentityThroughChainsAndJoins) {
  Error same_text = New("thing failed");
  EXPECT_TRUE(Is(kErrThing, kErrThing));
  EXPECT_FALSE(Is(same_text, kErrThing)) << "equal text is not identity";
  EXPECT_TRUE(Is(Wrapf(kErrThing, "step {}", 2), kErrThing));
  Error joined = Join({New("a"), Wrap(kErrThing, "b")});
  EXPECT_TRUE(Is(joined, kErrThing));
  EXPECT_EQ(joined.message(), "a\nb: thing failed");
  // WrapWithText replaces the message but keeps the join in the chain, so the sentinel is still
  // found.
  EXPECT_TRUE(Is(WrapWithText(joined, "custom text"), kErrThing));
}

TEST(Error, AsFindsTypedPayload) {
  // The payload sits on the inner leaf; As reaches it through the outer wrap's cause.
  Error e = Wrap(WithPayload(HttpStatus{503}, "503 Service Unavailable"), "fetch");
  const HttpStatus* s = As<HttpStatus>(e);
  ASSERT_NE(s, nullptr);
  EXPECT_EQ(s->code, 503);
  EXPECT_EQ(As<int>(e), nullptr);
  Error in_join = Join({New("x"), WrapPayload(kErrThing, 7, "seven")});
  // As searches joined members too and finds the int on the second member; that member wraps
  // kErrThing, so Is also matches.
  ASSERT_NE(As<int>(in_join), nullptr);
  EXPECT_EQ(*As<int>(in_join), 7);
  EXPECT_TRUE(Is(in_join, kErrThing));
}

Result<int> Half(int v) {
  // 3 % 2 is 1, so Half(3) fails with "3 is odd", while Half(4) returns 2.
  if (v % 2) return Errorf("{} is odd", v);
  return v / 2;
}

Status Check(bool ok) {
  if (!ok) return New("not ok");
  return Ok();
}

TEST(Result, ValueOrError) {
  auto r = Half(4);
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, 2);
  auto bad = Half(3);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(), "3 is odd");
  EXPECT_EQ(bad.value_or(-1), -1);
  EXPECT_TRUE(Check(true));
  EXPECT_EQ(Check(false).error().message(), "not ok");
  Result<std::string> s = "text";
  EXPECT_EQ(*s, "text");
}

}  // namespace
}  // namespace orvik::base
