// URLs and URI references.
//
//   auto u = http::ParseURL("https://user:pw@example.com:8443/mcp?x=1#top");
//   u->scheme;        // "https"
//   u->Hostname();    // "example.com"
//   u->Port();        // "8443"
//   u->userinfo = u->raw_query = u->fragment = "";
//   u->String();      // "https://example.com:8443/mcp"
//   auto next = u->Resolve("/message?sessionId=7");   // same origin, new path and query
//
// ParseURL accepts what a URI reference may be (absolute or relative) and
// keeps every part in its escaped form, so String() of an unchanged URL
// gives back the input. It refuses control characters, bad percent escapes,
// a first path segment with a colon in a relative reference, bad ports and
// characters not allowed in a host name; errors read
// `parse "TEXT": invalid URL escape "%zz"`.
//
// Thread safety: plain values.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/result.h"

namespace orvik::http {

struct URL {
  std::string scheme;     // lower-cased
  std::string opaque;     // "mailto:x" style: everything after "scheme:"
  std::string userinfo;   // escaped, without "@"
  std::string host;       // host or host:port, "[::1]:80" for IPv6
  bool has_authority = false;
  std::string path;       // escaped
  std::string raw_query;  // without "?"
  bool force_query = false;  // "?" present with nothing after it
  std::string fragment;   // escaped, without "#"
  bool has_fragment = false;

  // Hostname is the host without port and IPv6 brackets; Port the port or "".
  std::string Hostname() const;
  std::string Port() const;
  // RequestURI is the path (or "/") and query, as sent in a request line.
  std::string RequestURI() const;
  // String reassembles the URL.
  std::string String() const;
  // Resolve resolves a reference against this URL (RFC 3986, section 5).
  base::Result<URL> Resolve(std::string_view ref) const;
  bool IsAbsolute() const { return !scheme.empty(); }
};

base::Result<URL> ParseURL(std::string_view raw);

// RedactURL is raw as error texts and logs may show it: without user
// information, with every query value (and every query item without a
// value) replaced by "[REDACTED]", and without a fragment:
//   RedactURL("https://u:pw@h/p?token=abc&x")  // "https://h/p?token=[REDACTED]&[REDACTED]"
// It works on the text, so a reference that does not parse is redacted too.
std::string RedactURL(std::string_view raw);

// PathEscape escapes s for use as one path segment; QueryEscape for a query
// component (spaces as "+").
std::string PathEscape(std::string_view s);
std::string QueryEscape(std::string_view s);

}  // namespace orvik::http
