/*
 * Tests the JSON reader and writer against expected text. Parsed input is written back compactly
 * with number text and member order intact. Error messages and their SyntaxError payloads are
 * checked, and so are special bytes placed across the eight-byte word scans. The tests also cover
 * writer escapes, sorted and indented output, number access and object editing, ParseFirst and
 * Compact, and objects with repeated names.
 */
#include "lib/json/json.h"

#include <fmt/core.h>
#include <gtest/gtest.h>

namespace orvik::json {
namespace {

TEST(JSON, RoundTripKeepsNumberTextAndOrder) {
  struct Case {
    const char* in;
    const char* compact;
  } cases[] = {
      {R"({"b": 1, "a": 2})", R"({"b":1,"a":2})"},
      {R"({"id": 12345678901234567890123})", R"({"id":12345678901234567890123})"},
      {R"([1.50, -0, 1e400, 0.1, 9007199254740993])", R"([1.50,-0,1e400,0.1,9007199254740993])"},
      {R"("a\u00e9\ud83d\ude00")", "\"a\xc3\xa9\xf0\x9f\x98\x80\""},
      {R"({"k": [], "o": {}})", R"({"k":[],"o":{}})"},
      {" true ", "true"},
      {R"("\/\b\f\n\r\t")", R"("/\b\f\n\r\t")"},
      {R"("\u0001")", R"("\u0001")"},
      {R"("\ud800x")", "\"\xef\xbf\xbdx\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto v = Parse(c.in);
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(Write(*v), c.compact);
  }
}

// Every failure must carry a SyntaxError payload. "01" shows a leading zero ending the number, and
// "{} {}" shows that only one top-level value is allowed.
TEST(JSON, ParseErrorsReadLikeGo) {
  struct Case {
    const char* in;
    const char* msg;
  } cases[] = {
      {"", "unexpected end of JSON input"},
      {"{", "unexpected end of JSON input"},
      {"[1,", "unexpected end of JSON input"},
      {"x", "invalid character 'x' looking for beginning of value"},
      {"{} {}", "invalid character '{' after top-level value"},
      {"{1:2}", "invalid character '1' looking for beginning of object key string"},
      {R"({"a" 1})", "invalid character '1' after object key"},
      {R"({"a":1 "b":2})", "invalid character '\"' after object key:value pair"},
      {"[1 2]", "invalid character '2' after array element"},
      {"01", "invalid character '1' after top-level value"},
      {"tru", "unexpected end of JSON input"},
      {"nul!", "invalid character '!' in literal null (expecting 'l')"},
      {"\"a\nb\"", "invalid character '\\n' in string literal"},
      {"\"a\x01" "b\"", "invalid character '\\x01' in string literal"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto v = Parse(c.in);
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message(), c.msg);
    EXPECT_NE(base::As<SyntaxError>(v.error()), nullptr);
  }
  // kMaxDepth + 5 unclosed brackets pass the depth limit before the input runs out.
  std::string deep(kMaxDepth + 5, '[');
  EXPECT_FALSE(Parse(deep));
}

// Strings are read several bytes at a time; whatever ends a plain run (a
// quote, an escape, a control character) or needs a UTF-8 check is found at
// any place in the text.
TEST(JSON, StringBytesAtEveryOffset) {
  // When error is set, the parse must fail with that message, and want is not used.
  struct Case {
    const char* name;
    std::string middle;  // as written in the JSON text
    std::string want;    // the decoded middle; empty with error set
    const char* error = nullptr;
  } cases[] = {
      {"nothing", "", ""},
      {"escape", "\\n", "\n"},
      {"escaped quote", "\\\"", "\""},
      {"unicode escape", "\\u00e9", "\xc3\xa9"},
      {"two-byte character", "\xc3\xa9", "\xc3\xa9"},
      {"invalid byte", "\xff", "\xef\xbf\xbd"},
      {"delete is plain", "\x7f", "\x7f"},
      {"control character", "\x01", "", "invalid character '\\x01' in string literal"},
      {"line break", "\n", "", "invalid character '\\n' in string literal"},
  };
  for (const auto& c : cases) {
    // The middle starts at offset 1 + before, which covers every position within a word and both
    // sides of a word boundary. Tails of 7, 8 and 9 bytes move the closing quote around a word
    // end.
    for (size_t before = 0; before < 20; ++before) {
      for (size_t after : {0, 1, 7, 8, 9}) {
        SCOPED_TRACE(std::string(c.name) + " after " + std::to_string(before) + " bytes, " + std::to_string(after) +
                     " after it");
        std::string head(before, 'a'), tail(after, 'b');
        auto v = Parse("\"" + head + c.middle + tail + "\"");
        if (c.error) {
          ASSERT_FALSE(v);
          EXPECT_EQ(v.error().message(), c.error);
          continue;
        }
        ASSERT_TRUE(v) << v.error().message();
        ASSERT_TRUE(v->IsString());
        EXPECT_EQ(v->AsString(), head + c.want + tail);
      }
    }
  }
  // An unterminated string ends the input wherever it stops.
  for (size_t n = 0; n < 20; ++n) {
    SCOPED_TRACE(n);
    auto v = Parse("\"" + std::string(n, 'a'));
    ASSERT_FALSE(v);
    EXPECT_EQ(v.error().message(), "unexpected end of JSON input");
  }
}

TEST(JSON, WriterEscapesAndReplacesInvalidUTF8) {
  Value v = Object{{"html", "<a href=\"x\">&</a>"}, {"sep", "a\xe2\x80\xa8" "b"}, {"bad", "x\xffy"}};
  EXPECT_EQ(Write(v), R"({"html":"<a href=\"x\">&</a>","sep":"a\u2028b","bad":"x\ufffdy"})");
  EXPECT_EQ(Write(v, {.escape_html = true}),
            R"({"html":"\u003ca href=\"x\"\u003e\u0026\u003c/a\u003e","sep":"a\u2028b","bad":"x\ufffdy"})");
}

// Sorting applies at every level, including objects inside arrays. "b" sorts before "ba" because
// it is a prefix of it. "a" holds an out-of-order object and "ba" an ordered one. With an indent,
// an empty object stays "{}".
TEST(JSON, SortedAndIndented) {
  Value v = Object{{"z", 1}, {"a", Array{true, nullptr}}, {"m", Object{}}};
  EXPECT_EQ(Write(v, {.sort_keys = true}), R"({"a":[true,null],"m":{},"z":1})");
  EXPECT_EQ(Write(v, {.indent = "  "}), "{\n  \"z\": 1,\n  \"a\": [\n    true,\n    null\n  ],\n  \"m\": {}\n}");
  // Objects in key order already, out of order, nested in both, and keys
  // that share a prefix.
  Value nested = Object{{"a", Object{{"y", 1}, {"x", 2}}}, {"b", Array{Object{{"k", 1}, {"j", 2}}}},
                        {"ba", Object{{"p", 1}, {"q", 2}}}};
  EXPECT_EQ(Write(nested, {.sort_keys = true}), R"({"a":{"x":2,"y":1},"b":[{"j":2,"k":1}],"ba":{"p":1,"q":2}})");
  EXPECT_EQ(Write(nested), R"({"a":{"y":1,"x":2},"b":[{"k":1,"j":2}],"ba":{"p":1,"q":2}})");
  EXPECT_EQ(Write(Object{{"b", 1}, {"a", 2}}, {.sort_keys = true, .indent = " "}), "{\n \"a\": 2,\n \"b\": 1\n}");
}

// Every byte value at every position of strings long enough for the
// word-at-a-time scan, with and without HTML escapes, against the rules
// spelled out one byte at a time.
TEST(JSON, WriteStringEscapesEachByteAtEachOffset) {
  auto expect = [](unsigned char c, bool html) -> std::string {
    switch (c) {
      case '"': return "\\\"";
      case '\\': return "\\\\";
      case '\b': return "\\b";
      case '\f': return "\\f";
      case '\n': return "\\n";
      case '\r': return "\\r";
      case '\t': return "\\t";
    }
    if (c < 0x20) return fmt::format("\\u{:04x}", c);
    if (html && (c == '<' || c == '>' || c == '&')) return fmt::format("\\u{:04x}", c);
    if (c >= 0x80) return "\\ufffd";  // a lone byte of a multi-byte sequence
    return std::string(1, static_cast<char>(c));
  };
  for (bool html : {false, true}) {
    for (int c = 1; c < 256; ++c) {
      // Eight bytes is exactly one word. 9 and 17 leave a one-byte tail after whole words, and 24
      // is three words, so the changed byte reaches both the word scan and the tail.
      for (size_t len : {8u, 9u, 17u, 24u}) {
        for (size_t at = 0; at < len; ++at) {
          std::string in(len, 'a');
          in[at] = static_cast<char>(c);
          std::string want = "\"" + std::string(at, 'a') + expect(static_cast<unsigned char>(c), html) +
                             std::string(len - at - 1, 'a') + "\"";
          std::string got;
          WriteString(got, in, {.escape_html = html});
          ASSERT_EQ(got, want) << "byte " << c << " at " << at << " of " << len << (html ? " (html)" : "");
        }
      }
    }
  }
  // A valid multi-byte character after a run of plain words passes through.
  std::string text = std::string(16, 'x') + "\xc3\xa9" + std::string(9, 'y');
  std::string got;
  WriteString(got, text);
  EXPECT_EQ(got, "\"" + text + "\"");
}

// 9223372036854775807 is the int64 maximum and 18446744073709551615 only fits uint64. 1e3 converts
// to the integer 1000 and -2.0 to -2, while 1.5 has no integer value.
TEST(JSON, NumbersAndAccess) {
  auto v = Parse(R"({"i": 9223372036854775807, "u": 18446744073709551615, "e": 1e3, "f": 1.5, "n": -2.0})");
  ASSERT_TRUE(v);
  EXPECT_EQ(v->At("i").AsInt64(), 9223372036854775807LL);
  EXPECT_FALSE(v->At("u").AsInt64());
  EXPECT_EQ(v->At("u").AsUint64(), 18446744073709551615ULL);
  EXPECT_EQ(v->At("e").AsInt64(), 1000);
  EXPECT_FALSE(v->At("f").AsInt64());
  EXPECT_EQ(v->At("n").AsInt64(), -2);
  EXPECT_EQ(v->At("f").AsDouble(), 1.5);
  EXPECT_TRUE(v->At("missing").IsNull());
  EXPECT_EQ(Value(1000), v->At("e")) << "numbers compare by value";
  EXPECT_EQ(*Parse(R"({"a":1,"b":2})"), *Parse(R"({"b":2,"a":1})"));

  // The expected text switches to exponent form at 1e21 and below 1e-6. 1e20 is written in full,
  // and 12345678901234567890.0 keeps only its shortest digits, padded with zeros.
  struct Case {
    double d;
    const char* text;
  } doubles[] = {{0.1, "0.1"}, {1e21, "1e+21"}, {1e-7, "1e-7"}, {123456789.0, "123456789"}, {-2.5, "-2.5"},
                 {1e20, "100000000000000000000"}, {12345678901234567890.0, "12345678901234567000"},
                 {0.000001, "0.000001"}, {123.456, "123.456"}, {-0.5, "-0.5"}};
  for (const auto& c : doubles) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Write(Value(c.d)), c.text);
  }

  // Set replaces x's value and x keeps its first place. Erase reports true only while the name is
  // there. FindFold ignores case and Find does not.
  Object o;
  o["x"] = 1;
  o.Set("x", 2);
  o["y"] = "s";
  EXPECT_EQ(Write(Value(o)), R"({"x":2,"y":"s"})");
  EXPECT_TRUE(o.Erase("x"));
  EXPECT_FALSE(o.Erase("x"));
  Object folded{{"ServerName", "a"}};
  ASSERT_NE(folded.FindFold("servername"), nullptr);
  EXPECT_EQ(folded.Find("servername"), nullptr);
}

TEST(JSON, ParseFirstAndCompact) {
  size_t used = 0;
  auto v = ParseFirst("{\"a\":1}\n{\"b\":2}", &used);
  ASSERT_TRUE(v);
  // 8 is the seven bytes of {"a":1} plus the newline skipped after it.
  EXPECT_EQ(used, 8u);
  // Compact keeps 1.0 as written and keeps the space inside the key "a b".
  EXPECT_EQ(*Compact("{ \"a b\" : [ 1.0 , 2 ] }"), "{\"a b\":[1.0,2]}");
  EXPECT_FALSE(Compact("{"));
}

// A repeated name keeps its first place and takes the last value, in small
// objects and in large ones alike.
TEST(Parse, RepeatedNames) {
  struct Case {
    std::string in;
    std::string out;
  };
  // Builds k0 to k19, then repeats k3 twice and k7 once. The output must keep k3 and k7 in their
  // first places with values 300 and 700.
  std::string wide_in = "{", wide_out = "{";
  for (int i = 0; i < 20; ++i) {
    wide_in += "\"k" + std::to_string(i) + "\":" + std::to_string(i) + ",";
    wide_out += std::string(i ? "," : "") + "\"k" + std::to_string(i) + "\":" + std::to_string(i == 3 ? 300 : i == 7 ? 700 : i);
  }
  wide_in += R"("k3":30,"k7":700,"k3":300})";
  wide_out += "}";
  const Case cases[] = {
      {R"({"a":1,"b":2,"a":3})", R"({"a":3,"b":2})"},
      {R"({"a":1,"a":{"x":1},"a":[]})", R"({"a":[]})"},
      {wide_in, wide_out},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto v = Parse(c.in);
    ASSERT_TRUE(v) << v.error().message();
    EXPECT_EQ(Write(*v), c.out);
  }
}

}  // namespace
}  // namespace orvik::json
