/*
 * Tests for the Rego value model: JSON reading and writing with exact number text, the bound on
 * nesting, comparison of numbers by value, sorting and deduplication of sets and objects, sharing
 * of contents between copies, reuse of nodes across threads, equal hashes for equal values, and
 * code-point counting of strings. Each test builds values through the public factories or FromJSON
 * and checks what ToJSON, ToString, Find, size and internal::HashValue give back.
 */
#include "lib/rego/value.h"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "lib/json/json.h"
#include "lib/rego/internal/value_nodes.h"

namespace orvik::rego {
namespace {

namespace rego = ::orvik::rego;

// The usage example of value.h.
TEST(Value, HeaderExample) {
  auto v = rego::Value::FromJSON(R"({"a": [1, 2.5, "x"]})");
  ASSERT_TRUE(v.has_value());
  const rego::Value* a = v->Find(rego::Value::String("a"));
  ASSERT_NE(a, nullptr);
  std::string text = v->ToJSON();
  EXPECT_EQ(text, R"({"a":[1,2.5,"x"]})");
}

TEST(Value, JSONRoundTripKeepsNumberText) {
  struct Row {
    const char* in;
    const char* out;
  } rows[] = {
      {R"({"b":1,"a":[true,null,"x"]})", R"({"a":[true,null,"x"],"b":1})"},
      {"12345678901234567890123", "12345678901234567890123"},
      {"-9223372036854775808", "-9223372036854775808"},
      {"18446744073709551615", "18446744073709551615"},
      {"1.5", "1.5"},
      {"0.1", "0.1"},
      {"1.0", "1"},
      {R"("\u00e9\n\u0001")", "\"\u00e9\\n\\u0001\""},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    auto v = Value::FromJSON(r.in);
    ASSERT_TRUE(v.has_value()) << v.error().message();
    EXPECT_EQ(v->ToJSON(), r.out);
  }
}

// A decoded document converts without going through text and gives the
// same value as reading the text.
TEST(Value, FromJSONValueMatchesFromJSON) {
  // The text mixes -0, 1.50, 1e400 (beyond the range of a double), an integer past 64 bits and an
  // escaped é, and has its keys out of order, so both conversion paths must agree on every kind of
  // number and must both sort.
  const char* text = R"({"z":[1,-0,1.50,1e400,12345678901234567890123,"\u00e9"],"a":{"k":null,"b":false}})";
  auto doc = json::Parse(text);
  ASSERT_TRUE(doc);
  auto read = Value::FromJSON(text);
  ASSERT_TRUE(read) << read.error().message();
  Value converted = Value::FromJSONValue(*doc);
  EXPECT_EQ(converted, *read);
  EXPECT_EQ(converted.ToJSON(), read->ToJSON());
  EXPECT_EQ(Value::FromJSONValue(doc->AsObject()), *read);
  // Element 0 is the literal 1, stored as a 64-bit integer; element 4 must keep its digits
  // exactly.
  EXPECT_TRUE(converted.Find("z")->items()[0].is_int());
  EXPECT_EQ(converted.Find("z")->items()[4].NumberText(), "12345678901234567890123");
}

TEST(Value, JSONNestingIsBounded) {
  // nested(3) is "[[[]]]": n opening brackets, then n closing ones.
  auto nested = [](int levels) { return std::string(levels, '[') + std::string(levels, ']'); };
  EXPECT_TRUE(Value::FromJSON(nested(json::kMaxDepth)).has_value());
  auto deep = Value::FromJSON(nested(json::kMaxDepth + 2));
  ASSERT_FALSE(deep.has_value());
  EXPECT_EQ(deep.error().message(), "invalid JSON: exceeded max depth");
}

TEST(Value, InvalidJSONIsAnError) {
  // Cases: empty input, an unclosed object, a trailing comma, a cut-off literal, a missing colon,
  // and two documents in one text.
  for (const char* bad : {"", "{", "[1,]", "nul", "{\"a\" 1}", "1 2"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(Value::FromJSON(bad).has_value());
  }
}

// 9223372036854775807 is the int64 maximum and the next integer exceeds it; ±1e30000 lie far
// outside the range of a double yet still order correctly; 0.1 and 0.10000000000000001 round to
// the same double, so the strict order shows that the comparison uses exact values.
TEST(Value, NumbersCompareByValue) {
  auto n = [](const char* t) { return *Value::NumberFromText(t); };
  EXPECT_EQ(n("1"), n("1.0"));
  EXPECT_EQ(n("100"), n("1e2"));
  EXPECT_LT(n("9223372036854775807"), n("9223372036854775808"));
  EXPECT_LT(n("-1e30000"), n("0"));
  EXPECT_LT(n("0.1"), n("0.10000000000000001"));
  EXPECT_GT(n("2.5"), n("2"));
  EXPECT_LT(n("1e-30000"), n("0.5"));
}

TEST(Value, SetsAndObjectsAreSortedAndUnique) {
  // The second 3 is dropped and the numbers sort before the string.
  Value s = Value::Set({Value::Int(3), Value::String("a"), Value::Int(1), Value::Int(3)});
  EXPECT_EQ(s.ToJSON(), R"([1,3,"a"])");
  EXPECT_EQ(s.ToString(), R"({1, 3, "a"})");
  EXPECT_EQ(Value::EmptySet().ToString(), "set()");
  // Key "b" appears twice, so its later value 3 is kept; the integer key 2 sorts before "b" and is
  // written in JSON as the string "2".
  Value o = Value::Object({{Value::String("b"), Value::Int(1)}, {Value::Int(2), Value::Int(2)}, {Value::String("b"), Value::Int(3)}});
  EXPECT_EQ(o.ToJSON(), R"({"2":2,"b":3})");
  ASSERT_NE(o.Find("b"), nullptr);
  EXPECT_EQ(*o.Find("b"), Value::Int(3));
  EXPECT_EQ(o.Find(Value::Int(2))->as_int(), 2);
  // A key that is absent gives nullptr, not a null Value.
  EXPECT_EQ(o.Find("zz"), nullptr);
  // Members given in order are kept as they are; equal neighbours still
  // keep the last.
  Value in_order = Value::Object({{Value::Int(2), Value::Int(2)}, {Value::String("a"), Value::Int(1)}});
  EXPECT_EQ(in_order.ToJSON(), R"({"2":2,"a":1})");
  Value repeated = Value::Object({{Value::String("a"), Value::Int(1)}, {Value::String("a"), Value::Int(2)},
                                  {Value::String("b"), Value::Int(3)}, {Value::String("b"), Value::Int(4)}});
  EXPECT_EQ(repeated.ToJSON(), R"({"a":2,"b":4})");
  // size counts distinct keys, not the four pairs passed in.
  EXPECT_EQ(repeated.size(), 2u);
}

TEST(Value, CopiesShareContents) {
  Value a = Value::Array({Value::String("x")});
  Value b = a;
  // The same data pointer shows that the copy refers to the same items node rather than to a
  // copied vector.
  EXPECT_EQ(a.items().data(), b.items().data());
}

// Nodes are kept for reuse per thread: values made on one thread and
// dropped on another, while others are made and read, keep their contents.
TEST(Value, ValuesMadeAndDroppedOnDifferentThreads) {
  constexpr int kValues = 5000;
  // Each value allocates a string, an array and an object node, so every node kind goes through
  // the per-thread lists.
  auto make = [](int seed) {
    std::vector<Value> vs;
    for (int i = 0; i < kValues; ++i) {
      std::string s = "text " + std::to_string(seed) + "/" + std::to_string(i);
      vs.push_back(Value::Array({Value::String(s), Value::Object({{Value::String("k"), Value::String(s)}})}));
    }
    return vs;
  };
  // Stops at the first mismatch; a node freed on one thread and reused while still live would show
  // here as wrong text.
  auto check = [](const std::vector<Value>& vs, int seed) {
    for (int i = 0; i < kValues; ++i) {
      std::string s = "text " + std::to_string(seed) + "/" + std::to_string(i);
      if (vs[i].items()[0].as_string() != s || vs[i].items()[1].Find("k")->as_string() != s) return false;
    }
    return true;
  };
  for (int round = 0; round < 3; ++round) {
    std::vector<Value> a = make(1);
    std::vector<Value> b;
    // b is built on a thread that ends at once, so its nodes come from that thread's lists.
    std::thread maker([&] { b = make(2); });
    maker.join();
    // One thread drops what the other made while this one makes more.
    std::thread dropper([moved = std::move(b)]() mutable { moved.clear(); });
    std::vector<Value> c = make(3);
    dropper.join();
    EXPECT_TRUE(check(a, 1));
    EXPECT_TRUE(check(c, 3));
    std::vector<Value> d;
    // A fresh thread builds after the drops, which is where memory released by another thread
    // would be reused.
    std::thread again([&] { d = make(4); });
    again.join();
    EXPECT_TRUE(check(d, 4));
  }
}

// Values that compare equal hash equal, whatever their spelling or
// storage; the hash is kept by strings and collections once computed.
TEST(Value, EqualValuesHashEqual) {
  auto json = [](const char* text) { return *Value::FromJSON(text); };
  struct Pair {
    const char* name;
    Value a, b;
  } pairs[] = {
      {"integer and decimal", Value::Int(1), Value::Double(1.0)},
      {"zero and minus zero", Value::Int(0), json("-0.0")},
      {"big integer spellings", json("123456789012345678901234567890"), json("1.2345678901234567890123456789e29")},
      {"fractions", json("0.5"), Value::Double(0.5)},
      {"strings of two makings", Value::String("ab"), Value::String(std::string("a") + "b")},
      {"arrays", json(R"([1, "x", [true]])"), Value::Array({Value::Double(1.0), Value::String("x"),
                                                            Value::Array({Value::Bool(true)})})},
      {"objects", json(R"({"b": 1, "a": [null]})"), json(R"({"a": [null], "b": 1.0})")},
      {"sets", Value::Set({Value::Int(2), Value::Int(1)}), Value::Set({Value::Int(1), Value::Int(2), Value::Int(1)})},
  };
  for (const auto& p : pairs) {
    SCOPED_TRACE(p.name);
    ASSERT_EQ(p.a, p.b);
    EXPECT_EQ(internal::HashValue(p.a), internal::HashValue(p.b));
    // The second call can read the hash kept in the node, and it must equal the first.
    EXPECT_EQ(internal::HashValue(p.a), internal::HashValue(p.a)) << "kept";
  }
  // Different values mostly hash apart; an array and a set of the same
  // members are different values.
  EXPECT_NE(internal::HashValue(json("[1, 2]")), internal::HashValue(Value::Set({Value::Int(1), Value::Int(2)})));
  EXPECT_NE(internal::HashValue(Value::String("a")), internal::HashValue(Value::String("b")));
  EXPECT_NE(internal::HashValue(Value::Null()), internal::HashValue(Value::Bool(false)));
}

TEST(Value, StringSizeCountsCodePoints) {
  // é takes 2 bytes and the emoji takes 4, so these 7 bytes hold 3 code points.
  Value v = Value::String("h\u00e9\U0001F600");
  Value copy = v;
  EXPECT_EQ(v.size(), 3u);
  EXPECT_EQ(copy.size(), 3u) << "counted once, seen by every copy";
  EXPECT_EQ(Value::String("").size(), 0u);
  // Long texts are counted several bytes at a time: characters of every
  // length, and invalid bytes (one each), at every place of the text.
  struct Piece {
    const char* name;
    std::string text;
    size_t count;
  } pieces[] = {
      {"ascii", "a", 1},
      {"two bytes", "\u00e9", 1},
      {"three bytes", "\u20ac", 1},
      {"four bytes", "\U0001F600", 1},
      {"lone continuation bytes", "\x80\xbf", 0},
      {"invalid lead byte", "\xff", 1},
  };
  for (const auto& p : pieces) {
    for (size_t before = 0; before < 18; ++before) {
      SCOPED_TRACE(std::string(p.name) + " after " + std::to_string(before));
      // The piece is placed at every offset from 0 to 17 and again after 11 filler bytes; for
      // example, before = 3 with "é" gives 3 + 11 + 2·1 = 16, and lone continuation bytes add
      // nothing.
      std::string text = std::string(before, 'x') + p.text + std::string(11, 'y') + p.text;
      EXPECT_EQ(Value::String(text).size(), before + 11 + 2 * p.count);
    }
  }
}

}  // namespace
}  // namespace orvik::rego
