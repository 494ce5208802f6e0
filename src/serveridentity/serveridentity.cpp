/*
 * Computes a server identity from a connector entry. For an entry with a URL, the text is trimmed
 * and parsed, then rebuilt from the lower-cased scheme and host, with the scheme's default port
 * removed and the path re-escaped. If that result is longer than 1024 bytes, a SHA-256 digest
 * replaces it. For other entries, the `source` text is cleaned by `Sanitize`, and the fallback is
 * used when nothing is left. The helpers in the anonymous namespace handle white-space tests,
 * walking back over UTF-8 sequences, and the path escaping rules.
 */
#include "src/serveridentity/serveridentity.h"

#include "lib/base/crypto.h"
#include "lib/base/strings.h"
#include "lib/http/url.h"

namespace orvik::serveridentity {
namespace internal {
namespace {

// Code points treated as white space by TrimUnicodeSpace: the listed ones plus the whole range
// U+2000 to U+200A.
bool IsWhiteSpace(char32_t r) {
  switch (r) {
    case 0x09: case 0x0A: case 0x0B: case 0x0C: case 0x0D: case 0x20: case 0x85: case 0xA0:
    case 0x1680: case 0x2028: case 0x2029: case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// LastRuneStart finds where the code point that ends s begins.
size_t LastRuneStart(std::string_view s) {
  // Precondition: s is not empty, because size() - 1 would wrap around. TrimUnicodeSpace only
  // calls this inside a non-empty loop.
  size_t i = s.size() - 1;
  // Steps back over at most three continuation bytes (10xxxxxx). For "a€" (61 E2 82 AC), i goes 3,
  // 2, 1 and the function returns 1.
  for (size_t back = 0; back < 3 && i > 0 && (static_cast<unsigned char>(s[i]) & 0xC0) == 0x80; ++back) --i;
  return i;
}

bool Unreserved(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.' || c == '~';
}

// PathByteNeedsEscape is the rule for escaping a decoded path byte.
bool PathByteNeedsEscape(unsigned char c) {
  // Only unreserved bytes and the listed sub-delimiters stay raw. '%', space, quotes, brackets and
  // every byte of 0x80 or above are escaped.
  if (Unreserved(c)) return false;
  switch (c) {
    case '$': case '&': case '+': case ',': case '/': case ':': case ';': case '=': case '@':
      return false;
    default:
      return true;
  }
}

// ValidEscapedPathByte: a byte that may stand as it is in an escaped path.
bool ValidEscapedPathByte(unsigned char c) {
  // '%' is accepted so that existing escapes pass untouched. '!', '(' and similar bytes are
  // accepted here, yet PathByteNeedsEscape escapes them once decoded.
  switch (c) {
    case '!': case '$': case '&': case '\'': case '(': case ')': case '*': case '+': case ',': case ';':
    case '=': case ':': case '@': case '[': case ']': case '%':
      return true;
    default:
      return !PathByteNeedsEscape(c);
  }
}

// EscapedPath keeps a path that is already validly escaped as written and
// otherwise decodes it and escapes what needs escaping.
std::string EscapedPath(const std::string& raw) {
  // Fast path: when every byte is acceptable, the path is returned as written. This keeps "a%2Fb"
  // from becoming "a/b".
  bool valid = true;
  for (unsigned char c : raw) {
    if (!ValidEscapedPathByte(c)) {
      valid = false;
      break;
    }
  }
  if (valid) return raw;
  // Slow path: decode everything, then escape byte by byte in upper-case hex. For example, a space
  // 0x20 becomes '%', kHex[2], kHex[0], which is "%20".
  std::string decoded = base::PercentDecode(raw);
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : decoded) {
    if (PathByteNeedsEscape(c)) {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    } else {
      out.push_back(static_cast<char>(c));
    }
  }
  return out;
}

}  // namespace

std::string_view TrimUnicodeSpace(std::string_view s) {
  while (!s.empty()) {
    base::Rune r = base::DecodeRune(s, 0);
    // The r.size == 0 check stops the loop if decoding makes no progress.
    if (!IsWhiteSpace(r.value) || r.size == 0) break;
    s.remove_prefix(r.size);
  }
  while (!s.empty()) {
    size_t start = LastRuneStart(s);
    base::Rune r = base::DecodeRune(s, start);
    // If the last decoded character does not reach exactly to the end (a cut-off sequence),
    // trimming stops rather than removing a partial character.
    if (start + r.size != s.size() || !IsWhiteSpace(r.value)) break;
    s.remove_suffix(r.size);
  }
  // The result points into the caller's buffer, so that buffer must outlive it.
  return s;
}

std::string stripDefaultPort(std::string_view host, std::string_view scheme) {
  std::string_view h, port;
  if (!host.empty() && host.front() == '[') {
    size_t close = host.find(']');
    // No "]:" right after the bracket means there is no port, so the host is returned unchanged.
    if (close == std::string_view::npos || close + 1 >= host.size() || host[close + 1] != ':') return std::string(host);
    h = host.substr(1, close - 1);
    port = host.substr(close + 2);
  } else {
    size_t colon = host.rfind(':');
    // Only a host with exactly one colon is split. "a:b:443" has two colons and stays as it is.
    if (colon == std::string_view::npos || host.find(':') != colon) return std::string(host);
    h = host.substr(0, colon);
    port = host.substr(colon + 1);
  }
  // Ports are compared as text, so an empty port ("example.com:") never matches.
  if ((scheme == "http" && port == "80") || (scheme == "https" && port == "443")) {
    // A colon left in h means an IPv6 literal, so the brackets are put back. "[::1]:80" becomes h
    // = "::1" and then "[::1]".
    if (h.find(':') != std::string_view::npos) return "[" + std::string(h) + "]";
    return std::string(h);
  }
  return std::string(host);
}

std::string canonicalizeURL(std::string_view raw) {
  std::string_view trimmed = TrimUnicodeSpace(raw);
  if (trimmed.empty()) return "";
  auto u = http::ParseURL(trimmed);
  // A text without a host, such as "example.com/mcp" or "mailto:...", yields "". Userinfo, query
  // and fragment are never added to the result.
  if (!u || u->host.empty()) return "";
  std::string scheme = base::ToLowerASCII(u->scheme);
  std::string out = scheme + "://" + stripDefaultPort(base::ToLowerASCII(u->host), scheme);
  std::string path = EscapedPath(u->path);
  if (!path.empty() && path != "/") out += path;
  // The hashed form is always 75 bytes: 11 for the prefix plus 64 hex digits.
  if (out.size() > 1024) return "url-sha256:" + base::SHA256Hex(out);
  return out;
}

}  // namespace internal

std::string Sanitize(std::string_view text, size_t limit) {
  std::string mapped;
  mapped.reserve(text.size());
  for (size_t i = 0; i < text.size();) {
    base::Rune r = base::DecodeRune(text, i);
    i += r.size;
    char32_t c = r.value;
    // Tab through carriage return become blanks. The next branch drops the remaining C0
    // characters, DEL and C1, including NEL U+0085, so NEL never reaches the trim step.
    if (c >= 0x09 && c <= 0x0D) {
      mapped.push_back(' ');
    } else if (c <= 0x1F || c == 0x7F || (c >= 0x80 && c <= 0x9F)) {
      continue;
    } else {
      base::AppendRune(mapped, c);
    }
  }
  // Trimming runs after the mapping, so blanks made from tabs or newlines at either end are
  // removed too. s points into mapped, which lives until return.
  std::string_view s = internal::TrimUnicodeSpace(mapped);
  // limit counts bytes, not characters.
  if (s.size() <= limit) return std::string(s);
  std::string_view cut = base::TruncateUTF8(s, limit);
  while (!cut.empty() && cut.back() == ' ') cut.remove_suffix(1);
  return std::string(cut);
}

std::string CatalogValue(const config::UpstreamServer& server, std::string_view fallback) {
  // A non-empty URL always decides the result. If it cannot be canonicalized, the result is "" and
  // neither Source nor fallback is used.
  if (!server.URL.empty()) return internal::canonicalizeURL(server.URL);
  std::string source = Sanitize(server.Source, 256);
  if (!source.empty()) return source;
  return std::string(fallback);
}

std::string Value(const config::UpstreamServer& server) { return CatalogValue(server, ""); }

}  // namespace orvik::serveridentity
