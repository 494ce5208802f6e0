// Package serveridentity: the name of the MCP server behind a connector that
// is the same on every device and in every configuration (the server
// identity), and the cleaner used for every free text that goes into an
// identity or into the Hub's tool catalogue.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "src/config/config.h"

namespace orvik::serveridentity {

// `CatalogValue` is the connector's server identity: for an entry with a URL
// its canonical URL (lower-case scheme and host, the scheme's default port
// dropped, the escaped path unless empty or "/", no user information, query
// or fragment; "url-sha256:" and the hex SHA-256 of it when longer than 1024
// bytes), empty when the URL does not parse or has no host; otherwise the
// entry's `source` cleaned by `Sanitize` to 256 bytes, and when that is empty
// the fallback as given. No other field of the entry plays a part.
std::string CatalogValue(const config::UpstreamServer& server, std::string_view fallback);

// `Value` is `CatalogValue` with an empty fallback.
std::string Value(const config::UpstreamServer& server);

// `Sanitize` turns tab, line feed, vertical tab, form feed and carriage
// return into blanks, drops every other control character (C0, DEL, C1),
// replaces invalid UTF-8 with U+FFFD, trims Unicode white space at both ends
// and, when the result is longer than limit bytes, cuts it at a character
// boundary within limit bytes and drops the blanks that then end it.
std::string Sanitize(std::string_view text, size_t limit);

namespace internal {
// canonicalizeURL is the identity of a URL text (see CatalogValue).
std::string canonicalizeURL(std::string_view raw);
// stripDefaultPort removes ":80" for "http" and ":443" for "https" from a
// host with an optional port; anything else is returned unchanged.
std::string stripDefaultPort(std::string_view host, std::string_view scheme);
// TrimUnicodeSpace removes characters with the Unicode White_Space property
// from both ends.
std::string_view TrimUnicodeSpace(std::string_view s);
}  // namespace internal

}  // namespace orvik::serveridentity
