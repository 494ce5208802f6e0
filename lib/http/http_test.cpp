// Headers, URLs, server-sent events and authentication challenges.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/http/auth.h"
#include "lib/http/header.h"
#include "lib/http/sse.h"
#include "lib/http/url.h"

namespace orvik::http {
namespace {

// Names made only of token characters are canonicalized; "a b" holds a space and is returned
// unchanged.
TEST(Header, CanonicalKeys) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"content-type", "Content-Type"}, {"MCP-PROTOCOL-VERSION", "Mcp-Protocol-Version"},
      {"mcp-session-id", "Mcp-Session-Id"}, {"www-authenticate", "Www-Authenticate"},
      {"x", "X"}, {"a b", "a b"}, {"", ""}, {"-x-", "-X-"},
  };
  for (const auto& c : cases) {
    // Tags any failure with its input so the failing row can be found in the table.
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CanonicalHeaderKey(c.in), c.want);
  }
}

// After Accept:a, X-One:1 and ACCEPT:b, Set("accept","c") must leave two fields, with Accept:c
// still ahead of X-One.
TEST(Header, SetReplacesEveryValueInPlace) {
  Header h;
  h.Add("Accept", "a");
  h.Add("x-one", "1");
  h.Add("ACCEPT", "b");
  h.Set("accept", "c");
  ASSERT_EQ(h.fields().size(), 2u);
  EXPECT_EQ(h.fields()[0].first, "Accept");
  EXPECT_EQ(h.fields()[0].second, "c");
  EXPECT_EQ(h.Get("X-ONE"), "1");
  // Add keeps the earlier value, so Values returns both in insertion order; Del then removes both.
  h.Add("X-One", "2");
  EXPECT_THAT(h.Values("x-one"), ::testing::ElementsAre("1", "2"));
  h.Del("x-one");
  EXPECT_FALSE(h.Has("X-One"));
  EXPECT_EQ(StatusText(503), "Service Unavailable");
  EXPECT_EQ(StatusText(299), "");
}

// Userinfo and fragment are not among the compared parts, but String must still write them back.
TEST(URL, ParsesAndReassembles) {
  struct Case {
    const char* in;
    const char* scheme;
    const char* host;
    const char* path;
    const char* query;
    const char* hostname;
    const char* port;
  } cases[] = {
      {"https://user:pw@example.com:8443/mcp?x=1#top", "https", "example.com:8443", "/mcp", "x=1", "example.com",
       "8443"},
      {"http://127.0.0.1:3001/sse", "http", "127.0.0.1:3001", "/sse", "", "127.0.0.1", "3001"},
      {"http://[::1]:80/a%20b", "http", "[::1]:80", "/a%20b", "", "::1", "80"},
      {"HTTP://Example.com", "http", "Example.com", "", "", "Example.com", ""},
      {"/message?sessionId=abc", "", "", "/message", "sessionId=abc", "", ""},
      {"file:///etc/hosts", "file", "", "/etc/hosts", "", "", ""},
      {"test://static/resource/1", "test", "static", "/resource/1", "", "static", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = ParseURL(c.in);
    ASSERT_TRUE(u) << u.error().message();
    EXPECT_EQ(u->scheme, c.scheme);
    EXPECT_EQ(u->host, c.host);
    EXPECT_EQ(u->path, c.path);
    EXPECT_EQ(u->raw_query, c.query);
    // Hostname drops the port and the IPv6 brackets, so "[::1]:80" gives "::1"; Port is empty when
    // the address names none.
    EXPECT_EQ(u->Hostname(), c.hostname);
    EXPECT_EQ(u->Port(), c.port);
    std::string want = c.in;
    // The scheme is expected back in lower case, while the host keeps its case.
    if (want.rfind("HTTP", 0) == 0) want = "http" + want.substr(4);
    EXPECT_EQ(u->String(), want);
  }
  // A scheme followed by no slash leaves the rest as the opaque part, which String writes back
  // after the colon.
  auto opaque = ParseURL("mailto:someone@example.com");
  ASSERT_TRUE(opaque);
  EXPECT_EQ(opaque->opaque, "someone@example.com");
  EXPECT_EQ(opaque->String(), "mailto:someone@example.com");
}

// Each error quotes the input and the offending piece. A null expected message marks input that
// must parse.
TEST(URL, RefusesMalformedReferences) {
  struct Case {
    const char* in;
    const char* msg;
  } cases[] = {
      {"http://x/%zz", "parse \"http://x/%zz\": invalid URL escape \"%zz\""},
      {"http://x/%4", "parse \"http://x/%4\": invalid URL escape \"%4\""},
      {":foo", "parse \":foo\": missing protocol scheme"},
      {"a:b/c", nullptr},  // a scheme "a" with opaque "b/c" is fine
      {"1a:b", "parse \"1a:b\": first path segment in URL cannot contain colon"},
      {"http://host:port/", "parse \"http://host:port/\": invalid port \":port\" after host"},
      {"http://a b/", "parse \"http://a b/\": invalid character \" \" in host name"},
      {"http://x/\x01", "parse \"http://x/\\x01\": net/url: invalid control character in URL"},
      // A refused address with a credential in it is shown without it.
      {"http://user:pw@x/%zz?token=t0k", "parse \"http://x/%zz?token=[REDACTED]\": invalid URL escape \"%zz\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto u = ParseURL(c.in);
    if (!c.msg) {
      EXPECT_TRUE(u);
      continue;
    }
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().message(), c.msg);
  }
}

// RedactURL is expected to drop userinfo and fragment and replace every query value with
// [REDACTED], keeping names and empty pairs. A bare "secret" with no "=" is replaced as a whole,
// while an "@" in the path and an empty query are left alone.
TEST(URL, RedactsCredentialsForDisplay) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"https://example.com/mcp", "https://example.com/mcp"},
      {"https://user:pw@example.com:8443/mcp?token=abc&x=1#frag", "https://example.com:8443/mcp?token=[REDACTED]&x=[REDACTED]"},
      {"https://key@example.com", "https://example.com"},
      {"http://h/p?secret&&k=", "http://h/p?[REDACTED]&&k=[REDACTED]"},
      {"http://h/a@b?", "http://h/a@b?"},
      {"//u:p@h/x", "//h/x"},
      {"/relative/path?q=1", "/relative/path?q=[REDACTED]"},
      {"not a url", "not a url"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(RedactURL(c.in), c.want);
  }
}

TEST(URL, ResolvesReferences) {
  auto base = ParseURL("http://a/b/c/d;p?q");
  ASSERT_TRUE(base);
  struct Case {
    const char* ref;
    const char* want;
  } cases[] = {
      {"g", "http://a/b/c/g"},           {"./g", "http://a/b/c/g"},      {"g/", "http://a/b/c/g/"},
      {"/g", "http://a/g"},              {"//g", "http://g"},            {"?y", "http://a/b/c/d;p?y"},
      {"g?y", "http://a/b/c/g?y"},       {"#s", "http://a/b/c/d;p?q#s"}, {"", "http://a/b/c/d;p?q"},
      {"..", "http://a/b/"},             {"../g", "http://a/b/g"},       {"../../../g", "http://a/g"},
      {"/./g", "http://a/g"},            {"g;x=1/../y", "http://a/b/c/y"}, {"https://o/x", "https://o/x"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.ref);
    auto r = base->Resolve(c.ref);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->String(), c.want);
  }
  // A root-relative reference replaces path and query but keeps scheme, host and port.
  auto sse = ParseURL("http://127.0.0.1:3001/sse");
  EXPECT_EQ(sse->Resolve("/message?sessionId=1")->String(), "http://127.0.0.1:3001/message?sessionId=1");
}

TEST(URL, ResolvedPathsReassembleToTheSameURL) {
  // Resolving can leave a path that, written as it is, would read back as
  // something else: a scheme (a colon in a relative first segment) or an
  // authority (a leading "//" without one).
  struct Case {
    const char* base;
    const char* ref;
    const char* want;
  } cases[] = {
      {"a/b", "../c:d", "./c:d"},
      {"x", "../s:h/e", "./s:h/e"},
      {"mailto-less:/a/b", "..//x", "mailto-less:/.//x"},
      {"/a", "..//x", "/.//x"},
  };
  // For "a/b" + "../c:d" the merged path is "c:d", which would read back as scheme "c", so "./" is
  // expected in front.
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.base) + " + " + c.ref);
    auto base = ParseURL(c.base);
    ASSERT_TRUE(base) << base.error().message();
    auto r = base->Resolve(c.ref);
    ASSERT_TRUE(r) << r.error().message();
    EXPECT_EQ(r->String(), c.want);
    // Reading the rebuilt string back must give the same string again.
    auto back = ParseURL(r->String());
    ASSERT_TRUE(back) << back.error().message();
    EXPECT_EQ(back->String(), r->String());
  }
}

// Feeds the stream to one parser in pieces of chunk bytes, so an event may be split anywhere. The
// last piece may be shorter, and every Feed must succeed.
std::vector<Event> ParseAll(std::string_view stream, size_t chunk) {
  EventParser p;
  std::vector<Event> out;
  for (size_t i = 0; i < stream.size(); i += chunk) {
    auto st = p.Feed(stream.substr(i, chunk), &out);
    EXPECT_TRUE(st);
  }
  return out;
}

// Renders each event as [event|data|id], plus |r and the retry value when set, so a whole result
// compares as one string.
std::string Describe(const std::vector<Event>& evs) {
  std::string s;
  for (const auto& e : evs) {
    s += "[" + e.event + "|" + e.data + "|" + e.id + (e.retry ? "|r" + std::to_string(*e.retry) : "") + "]";
  }
  return s;
}

// The event type defaults to "message" and data lines join with "\n". CR, LF and CRLF all end a
// line. Events without data, and one left unclosed at the end, are not delivered. The last id
// carries over, a non-numeric retry is ignored, a leading byte-order mark is skipped, and only one
// space after the colon is removed.
TEST(EventParser, ParsesEventsSplitAnywhere) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  } cases[] = {
      {"simple", "data: hello\n\n", "[message|hello|]"},
      {"named with id", "event: endpoint\nid: 7\ndata: /message?x=1\n\n", "[endpoint|/message?x=1|7]"},
      {"multi-line data", "data: a\ndata: b\ndata:c\n\n", "[message|a\nb\nc|]"},
      {"crlf", "event: message\r\ndata: {\"a\":1}\r\n\r\n", "[message|{\"a\":1}|]"},
      {"bare cr", "data: x\rdata: y\r\r", "[message|x\ny|]"},
      {"comment and blank", ": keep-alive\n\n\ndata: z\n\n", "[message|z|]"},
      {"no data no event", "event: ping\n\n", ""},
      {"unfinished dropped", "data: done\n\ndata: partial\n", "[message|done|]"},
      {"id persists", "id: 1\ndata: a\n\ndata: b\n\n", "[message|a|1][message|b|1]"},
      {"retry", "retry: 2500\ndata: r\n\n", "[message|r||r2500]"},
      {"bad retry ignored", "retry: soon\ndata: r\n\n", "[message|r|]"},
      {"bom", "\xEF\xBB\xBF" "data: bom\n\n", "[message|bom|]"},
      {"field without colon", "data\n\n", "[message||]"},
      {"one space stripped", "data:  two\n\n", "[message| two|]"},
  };
  for (const auto& c : cases) {
    // The whole input comes first, then small sizes, so each boundary, including one between "\r"
    // and "\n", falls mid-line in some run.
    for (size_t chunk : {c.in.size(), size_t{1}, size_t{2}, size_t{3}, size_t{7}}) {
      SCOPED_TRACE(std::string(c.name) + " chunk " + std::to_string(chunk));
      EXPECT_EQ(Describe(ParseAll(c.in, chunk)), c.want);
    }
  }
}

// The first event has a retry but no data. It is not delivered, yet its retry is kept, and the
// second event's id becomes last_event_id.
TEST(EventParser, KeepsTheReconnectionTimeOfEventsWithoutData) {
  EventParser p;
  std::vector<Event> out;
  ASSERT_TRUE(p.Feed("retry: 1500\n\nid: 7\ndata: x\n\n", &out));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(p.reconnection_time(), std::optional<int64_t>(1500));
  EXPECT_EQ(p.last_event_id(), "7");
  ASSERT_TRUE(p.Feed("retry: later\n\n", &out));
  EXPECT_EQ(p.reconnection_time(), std::optional<int64_t>(1500)) << "an unreadable retry changes nothing";
}

// With a 64-byte limit, one 106-byte line without a line end already fails. Repeated 17-byte data
// lines with no blank line between them must also fail within ten feeds.
TEST(EventParser, BoundsEventSize) {
  EventParser p(64);
  std::vector<Event> out;
  std::string line = "data: " + std::string(100, 'x');
  EXPECT_TRUE(base::Is(p.Feed(line, &out).error(), kErrEventTooLarge));
  EventParser q(64);
  base::Status st = base::Ok();
  for (int i = 0; i < 10 && st; ++i) st = q.Feed("data: 0123456789\n", &out);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), kErrEventTooLarge));
}

// Each challenge is rendered as its lower-cased scheme, then its parameters in braces with quotes
// and escapes removed, then any token68. One header may hold several challenges, and several
// headers are read in order.
TEST(WWWAuthenticate, ParsesChallenges) {
  struct Case {
    std::vector<std::string> in;
    std::string want;  // scheme{k=v,...}token68 per challenge
  } cases[] = {
      {{R"(Bearer realm="mcp", resource_metadata="https://x/.well-known/oauth-protected-resource")"},
       "bearer{realm=mcp,resource_metadata=https://x/.well-known/oauth-protected-resource}"},
      {{"Basic realm=simple"}, "basic{realm=simple}"},
      {{"Bearer"}, "bearer{}"},
      {{R"(BEARER Error="invalid_token", error_description="The \"token\" expired")"},
       R"(bearer{error=invalid_token,error_description=The "token" expired})"},
      {{R"(Basic realm="a", Bearer scope="read write")"}, "basic{realm=a}bearer{scope=read write}"},
      {{"Negotiate dGVzdA==, Bearer"}, "negotiate{}dGVzdA==bearer{}"},
      {{"Bearer", R"(Basic realm="b")"}, "bearer{}basic{realm=b}"},
      {{R"(Bearer scope="")"}, "bearer{scope=}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in[0]);
    auto got = ParseWWWAuthenticate(c.in);
    ASSERT_TRUE(got) << got.error().message();
    std::string s;
    for (const auto& ch : *got) {
      s += ch.scheme + "{";
      bool first = true;
      for (const auto& [k, v] : ch.params) {
        s += (first ? "" : ",") + k + "=" + v;
        first = false;
      }
      s += "}" + ch.token68;
    }
    EXPECT_EQ(s, c.want);
  }
  // An unclosed quote, a parameter with no scheme, and two parameters with no comma between them
  // must each be refused.
  for (const char* bad : {R"(Bearer realm="unterminated)", R"(="x")", "Bearer realm=\"a\" scope=\"b\""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(ParseWWWAuthenticate({bad}));
  }
}

// Validity keeps a margin. A token expiring exactly 10 seconds from now is already invalid, one
// expiring in 11 seconds is valid, and an empty access token is invalid even with no expiry.
TEST(Token, Validity) {
  base::Time now = base::FromUnix(1'800'000'000);
  struct Case {
    const char* name;
    Token t;
    bool valid;
  } cases[] = {
      {"no expiry", {.access_token = "a"}, true},
      {"empty", {.access_token = ""}, false},
      {"expires in 11s", {.access_token = "a", .expiry = now + std::chrono::seconds(11)}, true},
      {"expires in 10s", {.access_token = "a", .expiry = now + std::chrono::seconds(10)}, false},
      {"expired", {.access_token = "a", .expiry = now - std::chrono::seconds(1)}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.t.Valid(now), c.valid);
  }
  // A token type of "bearer" is written as "Bearer"; other types, such as "MAC", are used as
  // given.
  EXPECT_EQ((Token{.access_token = "x", .token_type = "bearer"}).AuthorizationValue(), "Bearer x");
  EXPECT_EQ((Token{.access_token = "x", .token_type = "MAC"}).AuthorizationValue(), "MAC x");
}

}  // namespace
}  // namespace orvik::http
