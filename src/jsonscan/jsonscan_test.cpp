/*
 * Pins how the three collection entry points behave: the raw-text scan yields values in document
 * order and skips keys, while the tree walks yield them in sorted member order. Further cases fix
 * escape decoding, the exact error messages with their byte offsets, budget edges including a
 * budget of zero, the 1 MiB input limit, the depth limit, and a budget shared across one
 * Collector's walks that does not resume after an overrun.
 */
#include "src/jsonscan/jsonscan.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/json/json.h"

namespace orvik::jsonscan {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

// A parse failure is recorded as a test failure and yields a default Value, so the test still runs
// to its end.
json::Value J(std::string_view text) {
  auto v = json::Parse(text);
  EXPECT_TRUE(v) << text;
  return v ? *v : json::Value();
}

TEST(CollectJSONStringValues, DocumentOrderValuesOnly) {
  auto r = CollectJSONStringValues(R"({"z":"one","a":["two",{"k":"three"}]})", 1000);
  ASSERT_TRUE(r);
  EXPECT_THAT(r->strings, ElementsAre("one", "two", "three"));
  EXPECT_FALSE(r->partial);
}

TEST(CollectJSON, SortedKeyOrderValuesOnly) {
  // Sorting puts member "a" before "z", so the array's strings come before "one".
  auto r = CollectJSON(R"({"z":"one","a":["two",{"k":"three"}]})", 1000);
  ASSERT_TRUE(r);
  EXPECT_THAT(r->strings, ElementsAre("two", "three", "one"));
}

TEST(CollectJSONStringValues, LiteralCountsAsValueSoNextKeyIsNotCollected) {
  // Each literal must complete its member; otherwise "s" would be read as a value and "value" as a
  // key.
  auto r = CollectJSONStringValues(R"({"n":12,"s":"value","t":true,"u":null,"k2":"v2"})", 1000);
  ASSERT_TRUE(r);
  EXPECT_THAT(r->strings, ElementsAre("value", "v2"));
}

TEST(CollectJSONStringValues, NestedContainerCompletesAValue) {
  // Closing the inner object completes the value of "a", so "key" is read as a key and "y" is
  // collected.
  auto r = CollectJSONStringValues(R"({"a":{"b":"x"},"key":"y","arr":[1,"z"]})", 1000);
  ASSERT_TRUE(r);
  EXPECT_THAT(r->strings, ElementsAre("x", "y", "z"));
}

TEST(CollectJSONStringValues, EscapesAreDecoded) {
  auto r = CollectJSONStringValues(R"(["say \"hi\"", "\u00e9\ud83d\ude00", "a\/b\n"])", 1000);
  ASSERT_TRUE(r);
  EXPECT_THAT(r->strings, ElementsAre("say \"hi\"", "\xC3\xA9\xF0\x9F\x98\x80", "a/b\n"));
}

TEST(CollectJSONStringValues, TopLevelString) {
  auto r = CollectJSONStringValues(R"("alone")", 100);
  ASSERT_TRUE(r);
  EXPECT_THAT(r->strings, ElementsAre("alone"));
}

TEST(CollectJSONStringValues, Failures) {
  struct Case {
    std::string text;
    std::string error;
  };
  const Case cases[] = {
      {R"(["ok", "bad \q"])", "decode JSON string at byte 7: invalid character 'q' in string escape code"},
      {R"(})", "unexpected object close at byte 0"},
      {R"({"a":1])", "unexpected array close at byte 6"},
      {R"(["a", "b")", "incomplete JSON"},
      {R"(["a", "b)", "unterminated JSON string"},
      {"[\"tab\there\"]", "decode JSON string at byte 1: invalid character '\\t' in string literal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto r = CollectJSONStringValues(c.text, 1000);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), c.error);
  }
}

TEST(CollectJSONStringValues, BudgetExactAndOneOver) {
  // Three strings of 4 bytes: a budget of 12 takes all, 11 stops before the
  // third.
  const std::string text = R"(["aaaa","bbbb","cccc"])";
  auto exact = CollectJSONStringValues(text, 12);
  ASSERT_TRUE(exact);
  EXPECT_THAT(exact->strings, ElementsAre("aaaa", "bbbb", "cccc"));
  EXPECT_FALSE(exact->partial);
  auto over = CollectJSONStringValues(text, 11);
  ASSERT_TRUE(over);
  EXPECT_THAT(over->strings, ElementsAre("aaaa", "bbbb"));
  EXPECT_TRUE(over->partial);
}

TEST(CollectJSONStringValues, RawLengthOfEscapesCountsFirst) {
  // "\u0041" decodes to one byte but is six raw bytes long.
  auto r = CollectJSONStringValues(R"(["\u0041"])", 3);
  ASSERT_TRUE(r);
  EXPECT_THAT(r->strings, IsEmpty());
  EXPECT_TRUE(r->partial);
}

TEST(Collect, BudgetZeroIsPartialAtOnce) {
  auto a = CollectJSONStringValues(R"(["x"])", 0);
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->partial);
  EXPECT_THAT(a->strings, IsEmpty());
  auto b = CollectJSON(R"(["x"])", 0);
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->partial);
  EXPECT_THAT(b->strings, IsEmpty());
}

TEST(CollectJSON, InputLimit) {
  // A string literal filling exactly 1 MiB of text is decoded; one byte
  // more is refused without decoding.
  std::string at_limit = "\"" + std::string(kMaxCollectJSONInput - 2, 'a') + "\"";
  // The budget of twice the limit keeps the budget out of the way, so only the input-size limit
  // decides.
  auto a = CollectJSON(at_limit, 2 * kMaxCollectJSONInput);
  ASSERT_TRUE(a);
  EXPECT_FALSE(a->partial);
  EXPECT_EQ(a->strings.size(), 1u);
  std::string over = "\"" + std::string(kMaxCollectJSONInput - 1, 'a') + "\"";
  auto b = CollectJSON(over, 2 * kMaxCollectJSONInput);
  ASSERT_TRUE(b);
  EXPECT_TRUE(b->partial);
  EXPECT_THAT(b->strings, IsEmpty());
}

TEST(CollectJSON, DecodeErrorIsReturned) {
  auto r = CollectJSON("{nope", 100);
  EXPECT_FALSE(r);
}

std::string Nested(int levels, const std::string& leaf) {
  // Wraps leaf in levels pairs of brackets, placing it at depth levels.
  std::string s;
  for (int i = 0; i < levels; ++i) s += "[";
  s += leaf;
  for (int i = 0; i < levels; ++i) s += "]";
  return s;
}

TEST(Collector, DepthLimit) {
  // Sixteen wraps put the leaf at depth 16, the deepest one visited; seventeen go one past it.
  auto sixteen = Collect(J(Nested(16, "\"deep\"")), 100);
  EXPECT_THAT(sixteen.strings, ElementsAre("deep"));
  EXPECT_FALSE(sixteen.partial);
  auto seventeen = Collect(J(Nested(17, "\"deep\"")), 100);
  EXPECT_THAT(seventeen.strings, IsEmpty());
  EXPECT_TRUE(seventeen.partial);
  // Depth is checked before the value's type is looked at.
  auto number = Collect(J(Nested(17, "1")), 100);
  EXPECT_TRUE(number.partial);
}

TEST(Collector, WalksShareBudgetAndStopAfterOverrun) {
  // "sixsix" uses 6 bytes; "fivef" would bring the total to 11, over 10, and "a" is refused only
  // because the collector is already partial.
  Collector c(10);
  c.Walk(J(R"("sixsix")"));
  c.Walk(J(R"("fivef")"));
  c.Walk(J(R"("a")"));
  EXPECT_THAT(c.Out(), ElementsAre("sixsix"));
  EXPECT_TRUE(c.Partial());
}

TEST(Collector, NoShorterStringAfterOverrun) {
  // The second string would bring the total to 16, over 10; "c" alone would still fit but is never
  // taken.
  auto r = Collect(J(R"(["aaaaaaaa","bbbbbbbb","c"])"), 10);
  EXPECT_THAT(r.strings, ElementsAre("aaaaaaaa"));
  EXPECT_TRUE(r.partial);
}

}  // namespace
}  // namespace orvik::jsonscan
