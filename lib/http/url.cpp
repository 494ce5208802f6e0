/*
 * Parses, prints and resolves URLs, keeping every part in its escaped text form. ParseURL peels
 * the text from the outside in: fragment, then scheme, then query, then authority and path. It
 * checks escapes and host syntax with the helpers in the anonymous namespace and reports failures
 * through ParseError, which redacts the input. String reassembles those fields, and Resolve
 * combines a reference with this URL, cleaning merged paths with RemoveDotSegments. RedactURL and
 * the escape functions work on plain text without parsing it.
 */
#include "lib/http/url.h"

#include <optional>
#include <vector>

#include "lib/base/strings.h"

namespace orvik::http {

namespace {

bool IsHex(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsAlpha(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

// The error text carries the input only after RedactURL has taken out user information, query
// values and the fragment.
base::Error ParseError(std::string_view raw, std::string_view what) {
  return base::Errorf("parse {}: {}", base::Quote(RedactURL(raw)), what);
}

// CheckEscapes verifies that every '%' starts a two-digit hex escape.
std::optional<std::string> CheckEscapes(std::string_view s) {
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '%') continue;
    // An escape needs two more characters after '%': "%4" at the end fails. The quoted text is up
    // to three characters from the '%', e.g. "%zz".
    if (i + 2 >= s.size() || !IsHex(s[i + 1]) || !IsHex(s[i + 2])) {
      std::string_view bad = s.substr(i, 3);
      return "invalid URL escape " + base::Quote(bad);
    }
    // Skips both hex digits, so in "%25" the digits are not scanned again as a possible '%'.
    i += 2;
  }
  return std::nullopt;
}

bool ValidHostChar(char c) {
  if (IsAlpha(c) || IsDigit(c)) return true;
  return std::string_view("-._~!$&'()*+,;=%").find(c) != std::string_view::npos;
}

std::optional<std::string> CheckHost(std::string_view host) {
  // Inside brackets nothing is checked. After ']' there must be nothing, or ':' followed only by
  // digits: "[::1]:80" passes, "[::1]x" fails.
  if (!host.empty() && host[0] == '[') {
    size_t close = host.find(']');
    if (close == std::string_view::npos) return std::string("missing ']' in host");
    std::string_view rest = host.substr(close + 1);
    if (!rest.empty()) {
      if (rest[0] != ':') return "invalid port " + base::Quote(rest) + " after host";
      for (char c : rest.substr(1)) {
        if (!IsDigit(c)) return "invalid port " + base::Quote(rest) + " after host";
      }
    }
    return std::nullopt;
  }
  // Without brackets the last colon starts the port. "h:8x" fails on the 'x', while "h:" gives an
  // empty port, which passes.
  size_t colon = host.rfind(':');
  std::string_view name = host;
  if (colon != std::string_view::npos) {
    std::string_view port = host.substr(colon);
    for (char c : port.substr(1)) {
      if (!IsDigit(c)) return "invalid port " + base::Quote(port) + " after host";
    }
    name = host.substr(0, colon);
  }
  for (char c : name) {
    if (!ValidHostChar(c)) return "invalid character " + base::Quote(std::string(1, c)) + " in host name";
  }
  // '%' is an allowed host character, so each one must also start a valid two-digit escape.
  if (auto e = CheckEscapes(name)) return e;
  return std::nullopt;
}

// Splits after a leading '/' and rebuilds from the kept segments. "/a/b/../c/." gives segments a,
// b, .., c and ".". The ".." pops b and the final "." marks a trailing slash, so the result is
// "/a/c/".
std::string RemoveDotSegments(std::string_view path) {
  std::vector<std::string_view> out;
  size_t i = 0;
  bool absolute = !path.empty() && path[0] == '/';
  std::vector<std::string_view> segs;
  std::string_view p = absolute ? path.substr(1) : path;
  while (true) {
    size_t slash = p.find('/', i);
    segs.push_back(p.substr(i, slash == std::string_view::npos ? std::string_view::npos : slash - i));
    if (slash == std::string_view::npos) break;
    i = slash + 1;
  }
  bool trailing = false;
  for (size_t k = 0; k < segs.size(); ++k) {
    std::string_view s = segs[k];
    bool last = k + 1 == segs.size();
    if (s == ".") {
      // A final "." or ".." names a directory, so the result keeps a trailing slash, but only if
      // some segment is left.
      trailing = last;
      continue;
    }
    if (s == "..") {
      // ".." with nothing to pop is dropped, so "/../a" becomes "/a" rather than climbing above
      // the root.
      if (!out.empty()) out.pop_back();
      trailing = last;
      continue;
    }
    out.push_back(s);
    trailing = false;
  }
  std::string res = absolute ? "/" : "";
  for (size_t k = 0; k < out.size(); ++k) {
    if (k) res += '/';
    res += out[k];
  }
  if (trailing && !out.empty()) res += '/';
  return res;
}

std::string Escape(std::string_view s, bool query) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  // Unreserved bytes pass through; any other byte becomes '%' and two upper-case hex digits, e.g.
  // byte 0xE9 gives "%E9". A space is "+" in a query and "%20" in a path.
  for (unsigned char c : s) {
    if (IsAlpha(static_cast<char>(c)) || IsDigit(static_cast<char>(c)) || c == '-' || c == '_' || c == '.' ||
        c == '~') {
      out += static_cast<char>(c);
    } else if (query && c == ' ') {
      out += '+';
    } else {
      out += '%';
      out += hex[c >> 4];
      out += hex[c & 15];
    }
  }
  return out;
}

}  // namespace

base::Result<URL> ParseURL(std::string_view raw) {
  for (char c : raw) {
    // Bytes below 0x20 and DEL are refused anywhere in the text, including the fragment, before
    // any splitting.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7f) {
      return ParseError(raw, "net/url: invalid control character in URL");
    }
  }
  URL u;
  std::string_view rest = raw;
  // The fragment is cut off first, so a '?' or ':' inside it never affects the query or scheme.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    u.fragment = std::string(rest.substr(hash + 1));
    u.has_fragment = true;
    rest = rest.substr(0, hash);
    if (auto e = CheckEscapes(u.fragment)) return ParseError(raw, *e);
  }
  // Scheme.
  for (size_t i = 0; i < rest.size(); ++i) {
    // A scheme is letters, then letters, digits, '+', '-' or '.', ended by ':'. "ab:x" gives
    // scheme "ab". "1a:x" stops at once and gets no scheme, and "a b:x" stops at the space.
    char c = rest[i];
    if (IsAlpha(c)) continue;
    if (IsDigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return ParseError(raw, "missing protocol scheme");
      u.scheme = base::ToLowerASCII(rest.substr(0, i));
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    // Marks "x?" apart from "x", so String and RequestURI can put back the lone '?'.
    u.force_query = u.raw_query.empty();
    rest = rest.substr(0, q);
  }
  // A path without a leading '/' after a scheme is kept whole as opaque, e.g. "urn:a:b" gives
  // opaque "a:b". Without a scheme, a colon in the first segment is an error, so "1a:b" fails.
  if (rest.empty() || rest[0] != '/') {
    if (!u.scheme.empty()) {
      u.opaque = std::string(rest);
      return u;
    }
    size_t slash = rest.find('/');
    if (rest.substr(0, slash).find(':') != std::string_view::npos) {
      return ParseError(raw, "first path segment in URL cannot contain colon");
    }
  }
  if (base::HasPrefix(rest, "//")) {
    std::string_view auth = rest.substr(2);
    size_t slash = auth.find('/');
    // The authority ends at the first '/'. For "//h" nothing is left, so the path is empty.
    rest = slash == std::string_view::npos ? std::string_view() : auth.substr(slash);
    auth = auth.substr(0, slash);
    u.has_authority = true;
    // The last '@' splits off userinfo, so in "a@b@h" the userinfo is "a@b" and the host is "h".
    size_t at = auth.rfind('@');
    if (at != std::string_view::npos) {
      u.userinfo = std::string(auth.substr(0, at));
      auth = auth.substr(at + 1);
      if (auto e = CheckEscapes(u.userinfo)) return ParseError(raw, *e);
    }
    if (auto e = CheckHost(auth)) return ParseError(raw, *e);
    u.host = std::string(auth);
  }
  if (auto e = CheckEscapes(rest)) return ParseError(raw, *e);
  u.path = std::string(rest);
  return u;
}

// "[::1]:80" gives "::1" and "h:80" gives "h". A host without a colon comes back whole, because
// rfind yields npos and substr keeps everything.
std::string URL::Hostname() const {
  std::string_view h = host;
  if (!h.empty() && h[0] == '[') {
    size_t close = h.find(']');
    return std::string(h.substr(1, close - 1));
  }
  size_t colon = h.rfind(':');
  return std::string(h.substr(0, colon));
}

// The search for ':' starts at ']' when there is one, so colons inside an IPv6 literal are
// skipped: "[::1]:80" gives "80", "h" gives "".
std::string URL::Port() const {
  std::string_view h = host;
  size_t start = 0;
  if (!h.empty() && h[0] == '[') start = h.find(']');
  size_t colon = h.find(':', start == std::string_view::npos ? 0 : start);
  if (colon == std::string_view::npos) return "";
  return std::string(h.substr(colon + 1));
}

std::string URL::RequestURI() const {
  // An opaque URL sends its opaque text; otherwise an empty path is sent as "/".
  std::string out = opaque.empty() ? (path.empty() ? "/" : path) : opaque;
  if (!raw_query.empty() || force_query) out += "?" + raw_query;
  return out;
}

std::string URL::String() const {
  std::string out;
  if (!scheme.empty()) out += scheme + ":";
  if (!opaque.empty()) {
    out += opaque;
  } else {
    if (has_authority || !host.empty() || !userinfo.empty()) {
      out += "//";
      if (!userinfo.empty()) out += userinfo + "@";
      out += host;
    }
    bool authority = has_authority || !host.empty() || !userinfo.empty();
    // With an authority, a relative path such as "p" must gain a '/', giving "//h/p" rather than
    // "//hp".
    if (!path.empty() && path[0] != '/' && authority) out += '/';
    // Keep the text reading back as the same URL: without an authority a
    // path starting with "//" would read as one, and in a relative
    // reference a colon in the first segment would read as a scheme.
    if (!authority && path.compare(0, 2, "//") == 0) out += "/.";
    if (!authority && scheme.empty() && path.substr(0, path.find('/')).find(':') != std::string::npos) out += "./";
    out += path;
  }
  if (!raw_query.empty() || force_query) out += "?" + raw_query;
  if (has_fragment) out += "#" + fragment;
  return out;
}

base::Result<URL> URL::Resolve(std::string_view ref_text) const {
  auto parsed = ParseURL(ref_text);
  if (!parsed) return parsed.error();
  URL ref = std::move(*parsed);
  URL t;
  // A reference with its own scheme replaces everything, and only its path is cleaned of dot
  // segments.
  if (!ref.scheme.empty()) {
    t = ref;
    t.path = RemoveDotSegments(ref.path);
    return t;
  }
  t.scheme = scheme;
  if (ref.has_authority) {
    t.userinfo = ref.userinfo;
    t.host = ref.host;
    t.has_authority = true;
    t.path = RemoveDotSegments(ref.path);
    t.raw_query = ref.raw_query;
    t.force_query = ref.force_query;
  } else {
    t.userinfo = userinfo;
    t.host = host;
    t.has_authority = has_authority;
    // An empty reference path keeps the base path, and also the base query unless the reference
    // brings its own query.
    if (ref.path.empty()) {
      t.path = path;
      if (!ref.raw_query.empty() || ref.force_query) {
        t.raw_query = ref.raw_query;
        t.force_query = ref.force_query;
      } else {
        t.raw_query = raw_query;
        t.force_query = force_query;
      }
    } else {
      if (ref.path[0] == '/') {
        t.path = RemoveDotSegments(ref.path);
      } else {
        std::string merged;
        if ((has_authority || !host.empty()) && path.empty()) {
          merged = "/" + ref.path;
        } else {
          size_t slash = path.rfind('/');
          merged = (slash == std::string::npos ? std::string() : path.substr(0, slash + 1)) + ref.path;
        }
        t.path = RemoveDotSegments(merged);
      }
      t.raw_query = ref.raw_query;
      t.force_query = ref.force_query;
    }
  }
  t.fragment = ref.fragment;
  t.has_fragment = ref.has_fragment;
  return t;
}

std::string PathEscape(std::string_view s) { return Escape(s, false); }
std::string QueryEscape(std::string_view s) { return Escape(s, true); }

std::string RedactURL(std::string_view raw) {
  std::string_view rest = raw.substr(0, raw.find('#'));
  size_t q = rest.find('?');
  std::string_view before = rest.substr(0, q);
  std::string out;
  // The authority starts after "//" (with or without a scheme before it).
  size_t slashes = before.find("//");
  // "//" starts an authority only if no '/' comes before it, so "/a//b" stays a plain path.
  if (slashes != std::string_view::npos && before.substr(0, slashes).find('/') == std::string_view::npos) {
    size_t start = slashes + 2;
    size_t end = before.find('/', start);
    if (end == std::string_view::npos) end = before.size();
    std::string_view authority = before.substr(start, end - start);
    size_t at = authority.rfind('@');
    out.append(before.substr(0, start));
    out.append(at == std::string_view::npos ? authority : authority.substr(at + 1));
    out.append(before.substr(end));
  } else {
    out.append(before);
  }
  if (q == std::string_view::npos) return out;
  out.push_back('?');
  std::string_view query = rest.substr(q + 1);
  bool first = true;
  while (true) {
    size_t amp = query.find('&');
    std::string_view item = query.substr(0, amp);
    if (!first) out.push_back('&');
    first = false;
    // Each non-empty item keeps its name and '=' while its value is replaced, and empty items stay
    // empty. "a=1&&b" becomes "a=[REDACTED]&&[REDACTED]".
    if (!item.empty()) {
      size_t eq = item.find('=');
      if (eq != std::string_view::npos) out.append(item.substr(0, eq + 1));
      out.append("[REDACTED]");
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

}  // namespace orvik::http
