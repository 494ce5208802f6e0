/*
 * Table tests that fix the exact identity texts for URL and command connectors, the default-port
 * rule, and Sanitize's mapping, trimming and byte-limited truncation.
 */
#include "src/serveridentity/serveridentity.h"

#include <gtest/gtest.h>

namespace orvik::serveridentity {
namespace {

// Builds an entry whose only set field is the URL.
config::UpstreamServer URLEntry(std::string url) {
  config::UpstreamServer s;
  s.URL = std::move(url);
  return s;
}

// These identities are how the Hub recognises one server across devices:
// the expected texts are fixed, byte for byte.
TEST(CatalogValue, CanonicalURLs) {
  struct Case {
    std::string url;
    std::string want;
  };
  // long_base is 20 bytes, so the first long case is exactly 1024 bytes and is kept verbatim. The
  // second is 1025 bytes and gets hashed.
  const std::string long_base = "https://example.com/";
  // A port is removed only when it is its own scheme's default, and never for "ws". Userinfo,
  // query and fragment are dropped, and escapes are kept as written. Hosts with spaces,
  // non-numeric ports and bad escapes are all expected to give "".
  const Case cases[] = {
      {"HTTPS://EXAMPLE.COM:443/", "https://example.com"},
      {"https://Example.com", "https://example.com"},
      {"https://example.com:8443/Path/To/", "https://example.com:8443/Path/To/"},
      {"http://example.com:443/x", "http://example.com:443/x"},
      {"https://example.com:80", "https://example.com:80"},
      {"http://example.com:80/mcp", "http://example.com/mcp"},
      {"ws://example.com:80/mcp", "ws://example.com:80/mcp"},
      {"https://user:pw@example.com/mcp?token=1#frag", "https://example.com/mcp"},
      {"https://example.com/mcp?x=1", "https://example.com/mcp"},
      {"http://[::1]:80/mcp", "http://[::1]/mcp"},
      {"https://[2001:DB8::1]:443", "https://[2001:db8::1]"},
      {"http://[::1]:8080/mcp", "http://[::1]:8080/mcp"},
      {"http://[::1]/mcp", "http://[::1]/mcp"},
      {"  https://example.com/mcp \t", "https://example.com/mcp"},
      {"https://example.com/a%2Fb", "https://example.com/a%2Fb"},
      {"https://example.com/a%20b", "https://example.com/a%20b"},
      {"https://example.com/~user/(x)!", "https://example.com/~user/(x)!"},
      {"https://mcp.example.com/v1/sse", "https://mcp.example.com/v1/sse"},
      // No host: a host name without a scheme, a bare word, a broken URL.
      {"example.com/mcp", ""},
      {"mcp", ""},
      {"   ", ""},
      {"https://exa mple.com/", ""},
      {"http://example.com:8x/", ""},
      {"https://example.com/%zz", ""},
      {"mailto:someone@example.com", ""},
      {long_base + std::string(1024 - long_base.size(), 'a'), long_base + std::string(1024 - long_base.size(), 'a')},
      {long_base + std::string(1025 - long_base.size(), 'a'),
       "url-sha256:872d80f005199125c14ad61c2178ecbbca76e813c20a659489542470c7ac168b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    config::UpstreamServer e = URLEntry(c.url);
    e.Source = "@scope/pkg";  // never used for a URL connector
    // "fallback" is never returned for a URL entry, including when the URL is broken.
    EXPECT_EQ(CatalogValue(e, "fallback"), c.want);
  }
  // 75 is the 11-byte "url-sha256:" prefix plus 64 hex digits.
  EXPECT_EQ(CatalogValue(URLEntry(long_base + std::string(1025 - long_base.size(), 'a')), "").size(), 75u);
}

// With URL empty, Source wins over the fallback.
TEST(CatalogValue, EmptyURLIsACommandConnector) {
  config::UpstreamServer e;
  e.Source = "@scope/pkg";
  EXPECT_EQ(CatalogValue(e, "fb"), "@scope/pkg");
}

TEST(CatalogValue, CommandConnectors) {
  struct Case {
    std::string source;
    std::string fallback;
    std::string want;
  };
  // The cases cover trimming of surrounding blanks, a tab becoming a blank, a source of only
  // controls and white space that sanitizes to "" and falls back, and an empty source with an
  // empty fallback giving "".
  const Case cases[] = {
      {"  @modelcontextprotocol/server-filesystem@1.2.3  ", "", "@modelcontextprotocol/server-filesystem@1.2.3"},
      {"npm:pkg\tname", "fb", "npm:pkg name"},
      {"\t\x07 \r\n", "fb", "fb"},
      {"", "abc123", "abc123"},
      {"", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.source);
    config::UpstreamServer e;
    // Command and Args are set to show they have no effect on the identity.
    e.Command = "npx";
    e.Args = {"-y", "x"};
    e.Source = c.source;
    EXPECT_EQ(CatalogValue(e, c.fallback), c.want);
    // Value passes an empty fallback, so it is compared only in those rows.
    if (c.fallback.empty()) {
      EXPECT_EQ(Value(e), c.want);
    }
  }
}

TEST(StripDefaultPort, Table) {
  struct Case {
    std::string host, scheme, want;
  };
  // "example.com:" has an empty port and "a:b:443" has two colons, so both stay unchanged. A
  // bracketed host without a port also stays unchanged.
  const Case cases[] = {
      {"example.com:80", "http", "example.com"},     {"example.com:443", "https", "example.com"},
      {"example.com:443", "http", "example.com:443"}, {"example.com:80", "https", "example.com:80"},
      {"example.com", "https", "example.com"},       {"[::1]:443", "https", "[::1]"},
      {"[::1]", "https", "[::1]"},                   {"[::1]:8443", "https", "[::1]:8443"},
      {"example.com:", "https", "example.com:"},     {"a:b:443", "https", "a:b:443"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + " " + c.scheme);
    EXPECT_EQ(internal::stripDefaultPort(c.host, c.scheme), c.want);
  }
}

TEST(Sanitize, Table) {
  struct Case {
    std::string in;
    size_t limit;
    std::string want;
  };
  std::string two_byte;
  // é is 2 bytes, so limit 256 falls on a character boundary and the first 256 bytes are kept.
  for (int i = 0; i < 150; ++i) two_byte += "\xc3\xa9";  // 300 bytes
  std::string three_byte;
  // € is 3 bytes. 256 = 85 × 3 + 1, so the cut lands inside the 86th character and 255 bytes
  // remain.
  for (int i = 0; i < 100; ++i) three_byte += "\xe2\x82\xac";  // 300 bytes; byte 256 is inside a character
  // These rows check that NEL and U+009F are dropped as C1, 0xFF becomes U+FFFD, no-break and
  // ideographic spaces are trimmed, inner double blanks are kept, blanks left at a cut end are
  // removed, and two 3-byte characters under limit 4 keep only one.
  const Case cases[] = {
      {"a\tb\nc", 256, "a b c"},
      {"a\x0b" "b\x0c" "c\rd", 256, "a b c d"},
      {"x\x07y\xc2\x85z\x7f", 256, "xyz"},
      {"\xc2\x9f" "ok", 256, "ok"},
      {"\xff" "a", 256, "\xef\xbf\xbd" "a"},
      {"  \xc2\xa0\xe3\x80\x80 padded \xe3\x80\x80", 256, "padded"},
      {"a  b", 256, "a  b"},
      {two_byte, 256, two_byte.substr(0, 256)},
      {three_byte, 256, three_byte.substr(0, 255)},
      {std::string(250, 'a') + "      " + std::string(10, 'b'), 256, std::string(250, 'a')},
      {"\xef\xbf\xbd\xef\xbf\xbd", 4, "\xef\xbf\xbd"},
      {"", 10, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    std::string got = Sanitize(c.in, c.limit);
    EXPECT_EQ(got, c.want);
    // Every result must fit within the limit in bytes.
    EXPECT_LE(got.size(), c.limit);
  }
  EXPECT_EQ(Sanitize(two_byte, 256).size(), 256u);
}

}  // namespace
}  // namespace orvik::serveridentity
