/*
 * Tests the JSON text layer. It covers lexing with byte offsets, strict and comment-allowing
 * validation, comment blanking, reindenting and dotted path parsing. It also covers a TextDocument
 * that locates values by path, and text edits that touch only the bytes of the edited member. A
 * mutation test starts from seed documents and uses a fixed-seed generator to check that a
 * successful edit always leaves text that validates. The last group checks the Scanner tokenizer
 * and compares DecodeString with Parse.
 */
#include "lib/json/text.h"

#include <gtest/gtest.h>

namespace orvik::json {
namespace {

// The example of the header, kept honest.
TEST(TextEdits, HeaderExample) {
  std::string text = R"({
  // my servers
  "servers": {"a": {"command": "x"}, "b.c": {}}
})";
  // kJSONC is needed here because the text holds a line comment, which strict options would
  // reject.
  auto doc = TextDocument::Open(text, kJSONC);
  ASSERT_TRUE(doc) << doc.error().message();
  auto a = doc->Find("servers.a.command");
  // Both layers must hold: the outer result has no error, and the inner value shows the path was
  // found.
  ASSERT_TRUE(a && *a);
  EXPECT_EQ(doc->Raw(**a), "\"x\"");
  // The backslash escapes the dot, so "b.c" is a single key rather than b followed by c.
  auto out = SetRaw(text, "servers.b\\.c", "true", kJSONC);
  ASSERT_TRUE(out) << out.error().message();
  // Delete runs on SetRaw's output, so edits chain as plain text; the cut removes the member and
  // its comma but keeps the space after the brace.
  out = Delete(*out, "servers.a", kJSONC);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, R"({
  // my servers
  "servers": { "b.c": true}
})");
}

TEST(Lexer, TokensCarryOffsets) {
  // The text mixes a signed exponent number with both comment forms, so every token kind and its
  // offsets are exercised.
  std::string text = "{\"a\" : [1, -2.5e3, true] // c\n /* d */ }";
  Lexer lex(text, kJSONC);
  std::vector<std::pair<TokenKind, std::string>> got;
  while (true) {
    auto t = lex.Next();
    ASSERT_TRUE(t) << t.error().message();
    if (t->kind == TokenKind::kEnd) break;
    // begin and end are byte offsets into text with end exclusive, so substr recovers each token's
    // exact spelling.
    got.emplace_back(t->kind, text.substr(t->begin, t->end - t->begin));
  }
  std::vector<std::pair<TokenKind, std::string>> want = {
      {TokenKind::kBeginObject, "{"}, {TokenKind::kString, "\"a\""},       {TokenKind::kColon, ":"},
      {TokenKind::kBeginArray, "["},  {TokenKind::kNumber, "1"},           {TokenKind::kComma, ","},
      {TokenKind::kNumber, "-2.5e3"}, {TokenKind::kComma, ","},            {TokenKind::kTrue, "true"},
      {TokenKind::kEndArray, "]"},    {TokenKind::kLineComment, "// c"},   {TokenKind::kBlockComment, "/* d */"},
      {TokenKind::kEndObject, "}"},
  };
  // Under kJSONC comments come back as tokens of their own instead of being skipped.
  EXPECT_EQ(got, want);
}

TEST(Validate, StrictAndWithComments) {
  struct Case {
    std::string text;
    bool strict;
    bool jsonc;
    size_t offset;  // of the strict failure, when it fails
  };
  // Offsets point at the first bad byte; in {"a": 1,} that is byte 8, the brace after the trailing
  // comma.
  const Case cases[] = {
      {"{}", true, true, 0},
      {" [1, 2, {\"a\": null}] ", true, true, 0},
      {"{\"a\": 1,}", false, true, 8},
      {"[1,]", false, true, 3},
      {"[1,,]", false, false, 3},
      {"{,}", false, true, 1},
      {"{\"a\": 1} // c", false, true, 9},
      {"/* a */ {\"a\": /* b */ 1}", false, true, 0},
      {"{\"a\": 1 /* open", false, false, 8},
      {"{\"a\": \"x // not a comment\"}", true, true, 0},
      {"{\"a\": 01}", false, false, 7},
      {"{\"a\" 1}", false, false, 5},
      {"[1] [2]", false, false, 4},
      {"", false, false, 0},
      {"\"\\x\"", false, false, 2},
      {"\"a\tb\"", false, false, 2},
      {"{\"a\": tru}", false, false, 9},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto strict = Validate(c.text, kStrict);
    EXPECT_EQ(strict.has_value(), c.strict);
    // An offset of 0 means no check, so failures at byte 0, such as empty text, skip the offset
    // comparison.
    if (!strict && c.offset) {
      // Only a SyntaxError carries an offset, so the strict error must convert to one.
      const SyntaxError* se = base::As<SyntaxError>(strict.error());
      ASSERT_NE(se, nullptr);
      EXPECT_EQ(se->offset, c.offset) << strict.error().message();
    }
    EXPECT_EQ(Validate(c.text, kJSONC).has_value(), c.jsonc);
    // ValidJSONC must agree with Validate under kJSONC in every case.
    EXPECT_EQ(ValidJSONC(c.text), c.jsonc);
  }
  // Nesting deeper than kMaxDepth must fail validation even though the brackets alone are well
  // formed.
  EXPECT_FALSE(Validate(std::string(kMaxDepth + 2, '['), kStrict));
}

TEST(BlankComments, KeepsEveryOffset) {
  std::string text = "{\n  // one \"quoted\" {\n  \"a\": \"//x\", /* two\nlines */ \"b\": [1,],\n}";
  // Comments and trailing commas become spaces while newlines inside block comments stay, so every
  // byte offset and line number is unchanged.
  std::string blanked = BlankComments(text);
  ASSERT_EQ(blanked.size(), text.size());
  std::string want = text;
  // The expected text is built by hand: the line comment turns into spaces up to its newline.
  for (size_t i = want.find("// one"); want[i] != '\n'; ++i) want[i] = ' ';
  for (size_t i = want.find("/* two"), e = want.find("*/") + 2; i < e; ++i) {
    if (want[i] != '\n') want[i] = ' ';
  }
  // The trailing comma in [1,] and the comma before the final brace are blanked too.
  want[want.find("1,]") + 1] = ' ';
  want[want.rfind(",\n}")] = ' ';
  EXPECT_EQ(blanked, want);
  // With comments and trailing commas gone, the text validates under default options.
  EXPECT_TRUE(Validate(blanked));
}

TEST(Reindent, KeepsTokensAndEscapes) {
  // The input holds 1.50 with a trailing zero, an escaped é, and the raw UTF-8 bytes of U+2028.
  auto out = Reindent(R"({"a":[1.50,{}],"b":"<\u00e9>)" "\xe2\x80\xa8" R"(","c":{"d":[]}})",
                      {.escape_html = true, .prefix = "  ", .indent = "  "});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(*out, "{\n    \"a\": [\n      1.50,\n      {}\n    ],\n    \"b\": \"\\u003c\\u00e9\\u003e\\u2028\",\n"
                  "    \"c\": {\n      \"d\": []\n    }\n  }");
  // Reindent rejects a trailing comma under default options.
  EXPECT_FALSE(Reindent("{\"a\":1,}", {}));
}

TEST(ParsePath, EscapesAndRefusals) {
  // A backslash makes the next character literal, so dot, backslash, *, ?, #, | and @ can appear
  // inside keys.
  auto p = ParsePath(R"(a.b\.c.\\.\*\?\#\|\@)");
  ASSERT_TRUE(p);
  EXPECT_EQ(*p, (std::vector<std::string>{"a", "b.c", "\\", "*?#|@"}));
  // EscapePathKey and ParsePath round-trip a key with a dot, an @ and a trailing backslash.
  EXPECT_EQ(*ParsePath(EscapePathKey("x.y@z\\")), std::vector<std::string>{"x.y@z\\"});
  // An unescaped * and a dangling backslash are refused, and an empty path parses to no segments.
  EXPECT_FALSE(ParsePath("a.*"));
  EXPECT_FALSE(ParsePath("a\\"));
  EXPECT_TRUE(ParsePath("")->empty());
}

TEST(TextDocument, FindMembersAndDuplicates) {
  std::string text = R"({"s": {"x": 1, "y": [10, {"z": "q"}], "x": 2}, "n": null})";
  auto doc = TextDocument::Open(text);
  ASSERT_TRUE(doc);
  EXPECT_EQ(doc->Raw(**doc->Find("s.x")), "2");  // the later duplicate, as decoders keep
  EXPECT_EQ(doc->Raw(**doc->Find("s.y.1.z")), "\"q\"");
  EXPECT_EQ(doc->Raw(**doc->Find("s.y.0")), "10");
  // An index past the end is an empty find, not an error, and so are a leading-zero index and a
  // step into null.
  EXPECT_FALSE(*doc->Find("s.y.2"));
  EXPECT_FALSE(*doc->Find("s.y.01"));
  EXPECT_FALSE(*doc->Find("n.k"));
  // Members lists both x entries in text order, and each carries the offsets of its quoted key.
  auto members = doc->Members(**doc->Find("s"));
  ASSERT_EQ(members.size(), 3u);
  EXPECT_EQ(members[0].name, "x");
  EXPECT_EQ(text.substr(members[2].value.key_begin, members[2].value.key_end - members[2].value.key_begin), "\"x\"");
  EXPECT_EQ(doc->Elements(**doc->Find("s.y")).size(), 2u);
  // Decode turns the found span into a Value, which Write then prints compactly.
  auto v = doc->Decode(**doc->Find("s.y"));
  ASSERT_TRUE(v);
  EXPECT_EQ(Write(*v), R"([10,{"z":"q"}])");
}

TEST(TextEdits, DeleteCutsOnlyTheMemberAndItsComma) {
  struct Case {
    std::string name;
    std::string text;
    std::string path;
    std::string want;
    TextOptions opts = kStrict;
  };
  // The cut also takes any comments before the key; a comment after the value stays; a surviving
  // trailing comma is kept.
  const Case cases[] = {
      {"only member keeps what followed it", "{\"s\": {\n  \"o\": {\"a\": 1}\n}}", "s.o", "{\"s\": {\n}}"},
      {"first of several", "{\"s\": {\n  \"o\": 1,\n  \"b\": 2\n}}", "s.o", "{\"s\": {\n  \"b\": 2\n}}"},
      {"middle", "{\"a\": 1, \"o\": 2, \"b\": 3}", "o", "{\"a\": 1, \"b\": 3}"},
      {"last", "{\"a\": 1,\n \"o\": 2\n}", "o", "{\"a\": 1\n}"},
      {"duplicates all go", "{\"o\": 1, \"a\": 2, \"o\": 3}", "o", "{ \"a\": 2}"},
      {"array element", "[1, 2, 3]", "1", "[1, 3]"},
      {"missing leaves text", "{\"a\": 1}", "b", "{\"a\": 1}"},
      {"comment between value and comma stays", "{\"o\": 1 /* c */, \"a\": 2}", "o", "{ /* c */ \"a\": 2}", kJSONC},
      {"comments before key go with the member", "{\"a\": 1, // c\n \"o\": 2}", "o", "{\"a\": 1}", kJSONC},
      {"trailing comma kept", "{\"a\": 1, \"o\": 2,}", "o", "{\"a\": 1,}", kJSONC},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // DeleteFound reports found separately, so a missing path is still a success with the text
    // unchanged.
    auto out = DeleteFound(c.text, c.path, c.opts);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->text, c.want);
    // Every case that matches something changes the text, so found must equal "text changed".
    EXPECT_EQ(out->found, c.text != c.want);
  }
  // An empty path names the root, which cannot be deleted.
  EXPECT_FALSE(Delete("{}", ""));
  EXPECT_FALSE(Delete("{\"a\": 1,}", "a"));  // strict: trailing comma is invalid input
}

TEST(TextEdits, SetReplacesInPlaceOrAppends) {
  struct Case {
    std::string name;
    std::string text;
    std::string path;
    std::string raw;
    std::string want;
    TextOptions opts = kStrict;
  };
  // A replace swaps only the value's bytes; an append writes ,"key":raw compactly just before the
  // closing bracket, creating missing objects along the path.
  const Case cases[] = {
      {"replace keeps layout", "{\n  \"a\" :  1 ,\n  \"b\": 2\n}", "a", "[true]", "{\n  \"a\" :  [true] ,\n  \"b\": 2\n}"},
      {"append to members", "{\n  \"a\": 1\n}", "b", "2", "{\n  \"a\": 1\n,\"b\":2}"},
      {"append to empty", "{ \n }", "b", "2", "{ \n \"b\":2}"},
      {"creates intermediates", "{\"a\": {}}", "a.b.c", "1", "{\"a\": {\"b\":{\"c\":1}}}"},
      {"escaped key", "{}", "x\\.y", "1", "{\"x.y\":1}"},
      {"array index equal to size appends", "{\"l\": [1]}", "l.1", "2", "{\"l\": [1,2]}"},
      {"after a trailing comma no second comma", "{\"a\": 1, // c\n}", "b", "2", "{\"a\": 1, // c\n\"b\":2}", kJSONC},
      {"after a comment before the brace", "{\"a\": 1 // c\n}", "b", "2", "{\"a\": 1 // c\n,\"b\":2}", kJSONC},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // SetRaw takes the new value as raw JSON text.
    auto out = SetRaw(c.text, c.path, c.raw, c.opts);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(*out, c.want);
  }
  EXPECT_FALSE(SetRaw("{\"a\": 1}", "a.b", "1"));        // a scalar stands in the way
  EXPECT_FALSE(SetRaw("{\"l\": []}", "l.3", "1"));       // index out of range
  EXPECT_FALSE(SetRaw("{\"a\": 1}", "a", "{"));          // result would not validate
  EXPECT_FALSE(SetRaw("{\"a\": 1", "a", "2"));           // input does not validate
  // Set writes a Value using writer options; escape_html also escapes < and >.
  auto quoted = Set("{}", "k", Value("<b>\xe2\x80\xa8"), kStrict, {.escape_html = true});
  ASSERT_TRUE(quoted);
  EXPECT_EQ(*quoted, R"({"k":"\u003cb\u003e\u2028"})");
  // AppendRaw pushes onto an array, placing the element before the closing bracket and keeping the
  // existing inner space.
  auto appended = AppendRaw("{\"l\": [ ]}", "l", "\"x\"");
  ASSERT_TRUE(appended);
  EXPECT_EQ(*appended, "{\"l\": [ \"x\"]}");
  // Appending to an object is refused.
  EXPECT_FALSE(AppendRaw("{\"l\": {}}", "l", "1"));
}

}  // namespace
}  // namespace orvik::json

namespace orvik::json {
namespace {

// Mutated documents never crash the layer, and an edit that succeeds always
// leaves text that validates under the same options.
TEST(TextEdits, MutatedInputKeepsTheInvariants) {
  // The second seed uses comments and trailing commas, so only kJSONC accepts it before any
  // mutation.
  const std::string seeds[] = {
      "{\"a\": {\"b\": [1, 2, {\"c\": \"d\"}]}, \"e\": null}",
      "{\n  // note\n  \"s\": {\"x\": 1, /* y */ \"y\": [true,],},\n}",
      "[{\"k\": \"v\\\"q\"}, 3.5e-2, \"\\u00e9\"]",
  };
  // The bytes are structural characters, digits and the letters of true, false and null; sizeof -
  // 1 skips the terminating NUL.
  const char kBytes[] = "{}[],:\"\\/*\n 01-.etrufalsn";
  const std::string paths[] = {"a", "a.b", "a.b.1", "s.x", "s.y.0", "0.k", "e", "new", "a.b.3"};
  uint32_t seed = 12345;
  // A linear congruential generator with a fixed seed gives the same sequence on every run, so a
  // failure reproduces; only the bits above 16 are used.
  auto next = [&] {
    seed = seed * 1103515245u + 12345u;
    return seed >> 16;
  };
  for (int iter = 0; iter < 4000; ++iter) {
    std::string text = seeds[next() % 3];
    int edits = 1 + next() % 3;
    // The emptiness check matters because erasing can empty the text, and next() % text.size()
    // would then divide by zero.
    for (int e = 0; e < edits && !text.empty(); ++e) {
      size_t at = next() % text.size();
      switch (next() % 3) {
        case 0: text.erase(at, 1); break;
        case 1: text.insert(at, 1, kBytes[next() % (sizeof kBytes - 1)]); break;
        default: text[at] = kBytes[next() % (sizeof kBytes - 1)];
      }
    }
    for (TextOptions o : {kStrict, kJSONC}) {
      // valid is kept so the Delete check below can require valid input.
      bool valid = Validate(text, o).has_value();
      if (o.comments) {
        EXPECT_EQ(valid, ValidJSONC(text)) << text;
      }
      const std::string& path = paths[next() % 9];
      if (auto out = SetRaw(text, path, "[0]", o)) {
        EXPECT_TRUE(Validate(*out, o)) << text;
      }
      if (auto out = Delete(text, path, o)) {
        EXPECT_TRUE(Validate(*out, o)) << text;
        // A successful Delete implies the input itself was valid.
        EXPECT_TRUE(valid);
      }
      if (auto doc = TextDocument::Open(text, o)) {
        auto found = doc->Find(path);
        if (found && *found) {
          // A found span must lie within the text.
          EXPECT_LE((*found)->end, text.size());
        }
      }
    }
  }
}

}  // namespace
}  // namespace orvik::json

namespace orvik::json {
namespace {

// Kinds renders Scanner tokens compactly: brackets bare, strings prefixed s, scalars prefixed v,
// each with its spelling; an error ends the output with its message.
std::string Kinds(std::string_view text) {
  std::string out;
  Scanner sc(text);
  while (true) {
    auto t = sc.Next();
    if (!t) return out + "error:" + t.error().message();
    switch (t->kind) {
      case Scanner::Kind::kEnd: return out;
      case Scanner::Kind::kBeginObject: out += "{ "; break;
      case Scanner::Kind::kEndObject: out += "} "; break;
      case Scanner::Kind::kBeginArray: out += "[ "; break;
      case Scanner::Kind::kEndArray: out += "] "; break;
      case Scanner::Kind::kString: out += "s" + std::string(text.substr(t->begin, t->end - t->begin)) + " "; break;
      case Scanner::Kind::kScalar: out += "v" + std::string(text.substr(t->begin, t->end - t->begin)) + " "; break;
    }
  }
}

// The scanner tolerates non-JSON: unmatched brackets and bare words become tokens, and only an
// unterminated string is an error.
TEST(Scanner, TokensOfNearlyJSONText) {
  struct Case {
    const char* text;
    const char* tokens;
  } cases[] = {
      {R"({"k": ["v\"", 1.5e3, true]})", R"({ s"k" [ s"v\"" v1.5e3 vtrue ] } )"},
      // Unmatched brackets and words that are not JSON pass through.
      {"]] undefined:NaN,{", "] ] vundefined:NaN { "},
      {"abc\"def\" x", "vabc\"def\" vx "},
      {R"(["open)", R"([ error:unterminated JSON string)"},
      {R"("ends in \")", "error:unterminated JSON string"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(Kinds(c.text), c.tokens);
  }
}

TEST(DecodeString, ReadsLikeParse) {
  struct Case {
    const char* literal;
    const char* value;  // nullptr: an error
    const char* error;
  } cases[] = {
      {R"("a\/b\n\u00e9\ud83d\ude00")", "a/b\n\xC3\xA9\xF0\x9F\x98\x80", ""},
      {R"("\ud800x")", "\xEF\xBF\xBDx", ""},
      {"\"\xff\"", "\xEF\xBF\xBD", ""},
      {R"("bad \q")", nullptr, "invalid character 'q' in string escape code"},
      {"\"tab\there\"", nullptr, "invalid character '\\t' in string literal"},
      {R"("\u12G4")", nullptr, "invalid character 'G' in \\u hexadecimal character escape"},
      {R"("a" )", nullptr, "invalid character ' ' after string literal"},
      {"x", nullptr, "invalid character 'x' looking for beginning of string literal"},
      {R"("open)", nullptr, "unexpected end of JSON input"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.literal);
    // DecodeString takes the whole quoted literal and refuses anything after the closing quote.
    auto s = DecodeString(c.literal);
    if (c.value) {
      ASSERT_TRUE(s) << s.error().message();
      EXPECT_EQ(*s, c.value);
      auto parsed = Parse(c.literal);
      ASSERT_TRUE(parsed);
      // Every literal that decodes must give the same string through Parse.
      EXPECT_EQ(parsed->AsString(), *s);
    } else {
      ASSERT_FALSE(s);
      EXPECT_EQ(s.error().message(), c.error);
    }
  }
}

}  // namespace
}  // namespace orvik::json
