// JSON-RPC framing and the protocol records' JSON forms.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "lib/http/sse.h"
#include "lib/json/json.h"
#include "lib/mcp/jsonrpc.h"
#include "lib/mcp/protocol.h"

namespace orvik::mcp {
namespace {

// Each input is decoded, its kind is checked, and then it is re-encoded. The output always puts
// jsonrpc, id, method/result/error in that order whatever the input order, and number ids such as
// 1.50 or a 20-digit integer keep their exact text.
TEST(JSONRPC, DecodesAndReencodesIdsExactly) {
  struct Case {
    const char* in;
    Message::Kind kind;
    const char* out;
  } cases[] = {
      {R"({"jsonrpc":"2.0","id":7,"method":"ping"})", Message::Kind::kRequest, R"({"jsonrpc":"2.0","id":7,"method":"ping"})"},
      {R"({"method":"ping","id":"7","jsonrpc":"2.0"})", Message::Kind::kRequest,
       R"({"jsonrpc":"2.0","id":"7","method":"ping"})"},
      {R"({"jsonrpc":"2.0","id":1.50,"method":"x","params":{"a":[1]}})", Message::Kind::kRequest,
       R"({"jsonrpc":"2.0","id":1.50,"method":"x","params":{"a":[1]}})"},
      {R"({"jsonrpc":"2.0","method":"notifications/initialized"})", Message::Kind::kNotification,
       R"({"jsonrpc":"2.0","method":"notifications/initialized"})"},
      {R"({"jsonrpc":"2.0","id":99999999999999999999,"result":{"ok":true}})", Message::Kind::kResponse,
       R"({"jsonrpc":"2.0","id":99999999999999999999,"result":{"ok":true}})"},
      {R"({"jsonrpc":"2.0","id":"a","error":{"code":-32601,"message":"nope","data":{"x":1}}})",
       Message::Kind::kResponse, R"({"jsonrpc":"2.0","id":"a","error":{"code":-32601,"message":"nope","data":{"x":1}}})"},
      {R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"bad"}})", Message::Kind::kResponse,
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"bad"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto m = DecodeMessage(c.in);
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->kind, c.kind);
    EXPECT_EQ(EncodeMessage(*m), c.out);
  }
  // A string id and a number id with the same text must give different keys, so "7" and 7 never
  // match the same pending request.
  EXPECT_NE(IDKey(json::Value("7")), IDKey(*json::Parse("7")));
}

// For each rejected input the test checks the error text, the DecodeFailure code, the id a reply
// would carry, and whether a reply is sent at all.
TEST(JSONRPC, RefusesWhatIsNotAMessage) {
  // code and id are what the peer is answered with; answer false: not at all.
  struct Case {
    const char* in;
    const char* msg;
    int64_t code;
    const char* id;
    // Cases leave answer at true unless they say otherwise.
    bool answer = true;
  } cases[] = {
      {"Hello from the server", "invalid character 'H' looking for beginning of value", kParseError, "null"},
      {"[]", "invalid JSON-RPC message: batches are not supported", kInvalidRequest, "null"},
      {R"("x")", "invalid JSON-RPC message: not an object", kInvalidRequest, "null"},
      {R"({"id":1,"method":"x"})", "invalid JSON-RPC message: jsonrpc must be \"2.0\"", kInvalidRequest, "1"},
      {R"({"jsonrpc":"1.0","id":"a","method":"x"})", "invalid JSON-RPC message: jsonrpc must be \"2.0\"",
       kInvalidRequest, R"("a")"},
      {R"({"jsonrpc":"2.0","id":{},"method":"x"})", "invalid JSON-RPC message: id must be a string or number",
       kInvalidRequest, "null"},
      {R"({"jsonrpc":"2.0","id":[1],"method":"x"})", "invalid JSON-RPC message: id must be a string or number",
       kInvalidRequest, "null"},
      {R"({"jsonrpc":"2.0","id":true,"method":"x"})", "invalid JSON-RPC message: id must be a string or number",
       kInvalidRequest, "null"},
      {R"({"jsonrpc":"2.0","id":null,"method":"x"})", "invalid JSON-RPC message: request id must not be null",
       kInvalidRequest, "null"},
      {R"({"jsonrpc":"2.0","id":3,"method":5})", "invalid JSON-RPC message: method must be a string", kInvalidRequest,
       "3"},
      {R"({"jsonrpc":"2.0","method":"x","params":3})", "invalid JSON-RPC message: params must be an object or array",
       kInvalidRequest, "null"},
      {R"({"jsonrpc":"2.0","id":123456789012345678901234567890,"method":"x","params":"s"})",
       "invalid JSON-RPC message: params must be an object or array", kInvalidRequest,
       "123456789012345678901234567890"},
      {R"({"jsonrpc":"2.0","id":"q","method":"x","params":7})",
       "invalid JSON-RPC message: params must be an object or array", kInvalidRequest, R"("q")"},
      {R"({"jsonrpc":"2.0","id":1})", "invalid JSON-RPC message: a response needs exactly one of result and error",
       kInvalidRequest, "1"},
      {R"({"jsonrpc":"2.0","id":1,"result":1,"error":{}})",
       "invalid JSON-RPC message: a response needs exactly one of result and error", kInvalidRequest, "1", false},
      {R"({"jsonrpc":"2.0","id":1,"error":{"code":"x"}})", "invalid JSON-RPC message: error code must be an integer",
       kInvalidRequest, "1", false},
      {R"({"jsonrpc":"2.0"})", "invalid JSON-RPC message: missing method or id", kInvalidRequest, "null"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto m = DecodeMessage(c.in);
    ASSERT_FALSE(m);
    EXPECT_EQ(m.error().message(), c.msg);
    // The failure must carry a DecodeFailure payload and not just a message.
    const DecodeFailure* f = base::As<DecodeFailure>(m.error());
    ASSERT_NE(f, nullptr);
    EXPECT_EQ(f->code, c.code);
    // An id that is missing, null or of the wrong type is reported as null. An id that is readable
    // stays, big numbers included.
    EXPECT_EQ(json::Write(f->id), c.id);
    EXPECT_EQ(f->answer, c.answer);
  }
}

// Mutation fuzzing from a valid tools/call request. The fixed seed makes every run replay the same
// 20000 inputs, so a failure can be reproduced.
TEST(JSONRPC, SurvivesRandomInput) {
  std::mt19937 rng(42);
  const std::string alphabet = "{}[]\":,0123456789.-eE truefalsnul\\\"jsonrpc2.0idmethodparamsresulterror\x01\xff";
  std::string seed = R"({"jsonrpc":"2.0","id":1,"method":"tools/call","params":{"name":"x","arguments":{"a":[1,2]}}})";
  for (int i = 0; i < 20000; ++i) {
    std::string s = seed;
    // Between 1 and 6 edits are made to each copy of the seed.
    int edits = 1 + static_cast<int>(rng() % 6);
    for (int k = 0; k < edits; ++k) {
      // pos can equal s.size(), which is valid for insert; the erase and replace cases check pos <
      // s.size() first.
      size_t pos = rng() % (s.size() + 1);
      switch (rng() % 3) {
        case 0: s.insert(pos, 1, alphabet[rng() % alphabet.size()]); break;
        case 1: if (pos < s.size()) s.erase(pos, 1); break;
        default: if (pos < s.size()) s[pos] = alphabet[rng() % alphabet.size()]; break;
      }
    }
    auto m = DecodeMessage(s);
    if (m) {
      // Whatever decodes must encode to something that decodes the same.
      auto again = DecodeMessage(EncodeMessage(*m));
      ASSERT_TRUE(again) << s;
      EXPECT_EQ(EncodeMessage(*again), EncodeMessage(*m));
    }
  }
}

TEST(EventParser, SurvivesRandomInput) {
  std::mt19937 rng(7);
  const std::string alphabet = "data: event:id:retry:\r\n\n\n:abc\xEF\xBB\xBF";
  for (int i = 0; i < 2000; ++i) {
    // A fresh parser per input, built with 256; each input is up to 511 characters fed in chunks
    // of 1 to 16 bytes.
    http::EventParser p(256);
    std::vector<http::Event> out;
    std::string s;
    size_t len = rng() % 512;
    for (size_t k = 0; k < len; ++k) s += alphabet[rng() % alphabet.size()];
    size_t off = 0;
    while (off < s.size()) {
      size_t n = 1 + rng() % 16;
      // Feeding stops at the first false from Feed; the events gathered so far are still checked.
      if (!p.Feed(std::string_view(s).substr(off, n), &out)) break;
      off += n;
    }
    // No event's data may exceed the constructor value by more than 64 bytes.
    for (const auto& e : out) EXPECT_LE(e.data.size(), 256u + 64u);
  }
}

// Byte-identical round trip of a tool. It needs the encoder's member order to match the wire
// order, and needs unknown members, "vendorHint" inside annotations and "execution" at the top, to
// survive through extra.
TEST(Protocol, ToolsPassThroughWithUnknownMembers) {
  const char* wire =
      R"({"name":"search","title":"Search","description":"Finds things",)"
      R"("inputSchema":{"type":"object","properties":{"q":{"type":"string"}},"$schema":"https://json-schema.org/draft/2020-12/schema"},)"
      R"("outputSchema":{"type":"object"},)"
      R"("annotations":{"title":"S","readOnlyHint":true,"openWorldHint":false,"vendorHint":3},)"
      R"("icons":[{"src":"data:image/png;base64,AA==","mimeType":"image/png","sizes":["48x48"],"theme":"dark"}],)"
      R"("_meta":{"ui/resource":"ui://x"},"execution":{"taskSupport":"optional"}})";
  auto v = json::Parse(wire);
  ASSERT_TRUE(v);
  Tool t;
  ASSERT_TRUE(Decode(*v, &t));
  EXPECT_EQ(t.name, "search");
  ASSERT_TRUE(t.annotations);
  EXPECT_EQ(t.annotations->read_only_hint, true);
  // A hint absent on the wire stays unset, so it is also absent on re-encode.
  EXPECT_EQ(t.annotations->destructive_hint, std::nullopt);
  EXPECT_EQ(t.icons[0].theme, "dark");
  EXPECT_TRUE(t.extra.Contains("execution"));
  EXPECT_EQ(json::Write(Encode(t)), wire);
}

TEST(Protocol, ResultsAndParams) {
  CallToolResult empty;
  // Even an empty result writes "content": [].
  EXPECT_EQ(json::Write(Encode(empty)), R"({"content":[]})");
  CallToolResult flagged;
  flagged.is_error = true;
  flagged.content.push_back(Content::Text("bad"));
  flagged.structured_content = json::Object{{"n", 1}};
  EXPECT_EQ(json::Write(Encode(flagged)),
            R"({"content":[{"type":"text","text":"bad"}],"structuredContent":{"n":1},"isError":true})");

  // A number beyond int64 inside arguments keeps its exact text through encoding.
  auto args = json::Parse(R"({"n":12345678901234567890})");
  CallToolParams p{.name = "x", .arguments = *args};
  EXPECT_EQ(json::Write(Encode(p)), R"({"name":"x","arguments":{"n":12345678901234567890}})");
  // Null arguments are left out.
  EXPECT_EQ(json::Write(Encode(CallToolParams{.name = "x"})), R"({"name":"x"})");

  GetPromptParams gp;
  ASSERT_TRUE(Decode(*json::Parse(R"({"name":"p","arguments":{"b":"2","a":"1"}})"), &gp));
  EXPECT_EQ(gp.arguments.at("a"), "1");
  // Argument values must be strings, so a number fails the decode.
  EXPECT_FALSE(Decode(*json::Parse(R"({"name":"p","arguments":{"a":1}})"), &gp));

  InitializeParams ip;
  ASSERT_TRUE(Decode(*json::Parse(R"({"protocolVersion":"2025-06-18","capabilities":{"roots":{}},)"
                                  R"("clientInfo":{"name":"claude-ai","version":"0.1.0"}})"),
                     &ip));
  EXPECT_EQ(ip.client_info.name, "claude-ai");
  EXPECT_EQ(ip.client_info.version, "0.1.0");
}

// Errors name the record, the member, and every nested record and member on the path.
TEST(Protocol, DecodeErrorsNameTheMember) {
  struct Case {
    const char* in;
    const char* msg;
  } cases[] = {
      {R"({"description":"x"})", "tool: name: missing"},
      {R"({"name":3})", "tool: name: expected a string"},
      {R"({"name":"a","icons":[{"src":1}]})", "tool: icons: icon: src: expected a string"},
      {R"({"name":"a","annotations":{"readOnlyHint":"yes"}})", "tool: annotations: annotations: readOnlyHint: expected a boolean"},
      {R"([])", "tool: expected an object"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    Tool t;
    auto st = Decode(*json::Parse(c.in), &t);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.msg);
  }
}

// Levels compare by their order in the enum, and only the exact names parse.
TEST(Protocol, LoggingLevelsAreOrdered) {
  EXPECT_LT(*ParseLoggingLevel("debug"), *ParseLoggingLevel("info"));
  EXPECT_LT(*ParseLoggingLevel("warning"), *ParseLoggingLevel("emergency"));
  EXPECT_EQ(ParseLoggingLevel("warn"), std::nullopt);
  EXPECT_EQ(LoggingLevelName(LoggingLevel::kNotice), "notice");
  EXPECT_TRUE(IsSupportedProtocolVersion("2025-03-26"));
  EXPECT_FALSE(IsSupportedProtocolVersion("2099-01-01"));
}

}  // namespace
}  // namespace orvik::mcp
