/*
 * Brings a text to one canonical spelling, so that later checks see the same string however the
 * text was encoded. CanonicalInto runs the steps in a fixed order. First come up to four rounds of
 * percent, HTML-reference and backslash-escape decoding, stopping when a round changes nothing.
 * For non-ASCII text it then repairs UTF-8, drops invisible characters and applies compatibility
 * normalisation. Path normalisation follows when the text shows backslashes, doubled slashes or
 * dot segments, and last, IP literals in URL hosts or a bare host are rewritten.
 */
#include "src/jsonscan/canonical.h"

#include <arpa/inet.h>
#include <utf8proc.h>

#include <algorithm>
#include <cctype>
#include <cstdint>
#include <cstdlib>
#include <optional>

#include "lib/base/strings.h"

namespace orvik::jsonscan {

namespace {

// Bounds the decoding loop. Each layer of encoding takes one round, for example "%252e" becomes
// "%2e" and then ".". Layers beyond the fourth stay encoded.
constexpr int kMaxDecodeRounds = 4;

// Returns false without using out when there is no '%'. Otherwise out holds the decoded text and
// is meaningful only when the result is true. Each '%' followed by two hex digits becomes that
// byte, and any other '%' is copied as it stands. For example "a%2Fb" becomes "a/b".
bool PercentDecode(std::string_view s, std::string& out) {
  if (s.find('%') == std::string_view::npos) return false;
  out.clear();
  out.reserve(s.size());
  bool changed = false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 2 < s.size()) {
      int h = base::HexDigitValue(s[i + 1]), l = base::HexDigitValue(s[i + 2]);
      if (h >= 0 && l >= 0) {
        out.push_back(static_cast<char>(h * 16 + l));
        i += 2;
        changed = true;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return changed;
}

// One named character reference: the name between '&' and ';' and the character it stands for.
struct NamedRef {
  std::string_view name;
  char32_t rune;
};

// The references that spell characters the checks look for; the rest of
// HTML's list names letters and symbols that no check reads.
constexpr NamedRef kNamedRefs[] = {
    {"lt", '<'},       {"gt", '>'},     {"amp", '&'},     {"quot", '"'},   {"apos", '\''},  {"sol", '/'},
    {"bsol", '\\'},    {"period", '.'}, {"colon", ':'},   {"semi", ';'},   {"verbar", '|'}, {"vert", '|'},
    {"grave", '`'},    {"dollar", '$'}, {"lpar", '('},    {"rpar", ')'},   {"num", '#'},    {"percnt", '%'},
    {"equals", '='},   {"nbsp", 0xA0},  {"Tab", '\t'},    {"NewLine", '\n'}, {"commat", '@'}, {"excl", '!'},
    {"ast", '*'},      {"plus", '+'},   {"comma", ','},   {"lowbar", '_'}, {"hyphen", '-'}, {"dash", '-'},
};

// Zero, surrogate halves and values above 0x10FFFF are rejected, so a reference or escape spelling
// them stays literal.
bool ValidScalar(uint32_t cp) { return cp > 0 && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF); }

// Decimal and hex numeric references take up to eight digits, and the ';' after them is optional.
// Named references need the ';' and must be in kNamedRefs. An '&' that starts nothing recognised
// is copied and scanning resumes at the next byte. For example "&#x2F;" and "&#47" both give '/',
// while "&foo;" stays unchanged. The return value and out follow PercentDecode's rule.
bool HTMLDecode(std::string_view s, std::string& out) {
  if (s.find('&') == std::string_view::npos) return false;
  out.clear();
  out.reserve(s.size());
  bool changed = false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '&') {
      out.push_back(s[i]);
      continue;
    }
    size_t j = i + 1;
    if (j < s.size() && s[j] == '#') {
      ++j;
      bool hex = j < s.size() && (s[j] == 'x' || s[j] == 'X');
      if (hex) ++j;
      uint32_t cp = 0;
      size_t digits = 0;
      // The eight-digit cap keeps cp within uint32_t: eight hex digits reach at most 0xFFFFFFFF,
      // and eight decimal digits stay below it.
      while (j < s.size() && digits < 8) {
        int d = hex ? base::HexDigitValue(s[j]) : (s[j] >= '0' && s[j] <= '9' ? s[j] - '0' : -1);
        if (d < 0) break;
        cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(d);
        ++j;
        ++digits;
      }
      if (digits > 0 && ValidScalar(cp)) {
        if (j < s.size() && s[j] == ';') ++j;
        base::AppendRune(out, static_cast<char32_t>(cp));
        // Set to j - 1 because the loop's ++i moves on to j, the first byte after the reference.
        i = j - 1;
        changed = true;
        continue;
      }
    } else {
      size_t k = j;
      while (k < s.size() && k - j < 8 && std::isalpha(static_cast<unsigned char>(s[k]))) ++k;
      // A name longer than eight letters stops the scan before the ';', so it is never looked up.
      if (k < s.size() && s[k] == ';') {
        std::string_view name = s.substr(j, k - j);
        bool found = false;
        for (const auto& r : kNamedRefs) {
          if (r.name == name) {
            base::AppendRune(out, r.rune);
            found = true;
            break;
          }
        }
        if (found) {
          i = k;
          changed = true;
          continue;
        }
      }
    }
    out.push_back('&');
  }
  return changed;
}

// EscapeDecode undoes \uXXXX (with surrogate pairs), \xHH and \/ as
// JavaScript and JSON write them inside a text.
bool EscapeDecode(std::string_view s, std::string& out) {
  // Returns false when there is no backslash, and otherwise has the same contract as
  // PercentDecode. Other escapes such as \n are left as they are: the backslash is copied and the
  // next byte is handled on its own.
  if (s.find('\\') == std::string_view::npos) return false;
  out.clear();
  out.reserve(s.size());
  bool changed = false;
  auto hex_at = [&](size_t pos, size_t n) -> std::optional<uint32_t> {
    if (pos + n > s.size()) return std::nullopt;
    uint32_t v = 0;
    for (size_t k = 0; k < n; ++k) {
      int d = base::HexDigitValue(s[pos + k]);
      if (d < 0) return std::nullopt;
      v = v * 16 + static_cast<uint32_t>(d);
    }
    return v;
  };
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '\\' && i + 1 < s.size()) {
      char e = s[i + 1];
      if (e == 'u') {
        if (auto cp = hex_at(i + 2, 4)) {
          uint32_t c = *cp;
          size_t used = 6;
          if (c >= 0xD800 && c <= 0xDBFF && i + 12 <= s.size() && s[i + 6] == '\\' && s[i + 7] == 'u') {
            if (auto lo = hex_at(i + 8, 4); lo && *lo >= 0xDC00 && *lo <= 0xDFFF) {
              c = 0x10000 + ((c - 0xD800) << 10) + (*lo - 0xDC00);
              used = 12;
            }
          }
          if (ValidScalar(c)) {
            base::AppendRune(out, static_cast<char32_t>(c));
            // used - 1 plus the loop's ++i skips the 6 or 12 bytes of the escape.
            i += used - 1;
            changed = true;
            continue;
          }
        }
      } else if (e == 'x') {
        if (auto b = hex_at(i + 2, 2)) {
          // The byte is pushed raw and may not be valid UTF-8 on its own. CleanUTF8, which runs
          // after decoding, deals with it.
          out.push_back(static_cast<char>(*b));
          i += 3;
          changed = true;
          continue;
        }
      } else if (e == '/') {
        out.push_back('/');
        ++i;
        changed = true;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return changed;
}

// The set of characters treated as invisible. Both CleanUTF8 and NFKC drop them.
bool Invisible(char32_t r) {
  return r == 0x00AD || r == 0x034F || r == 0x061C || r == 0x115F || r == 0x1160 || r == 0x17B4 || r == 0x17B5 ||
         r == 0x180E || (r >= 0x200B && r <= 0x200F) || (r >= 0x202A && r <= 0x202E) ||
         (r >= 0x2060 && r <= 0x206F) || r == 0x3164 || r == 0xFEFF || r == 0xFFA0 || (r >= 0xFE00 && r <= 0xFE0F) ||
         (r >= 0xE0000 && r <= 0xE007F);
}

// CleanUTF8 decodes overlong forms to the character they spell, replaces
// other invalid bytes by U+FFFD and drops invisible characters.
std::string CleanUTF8(std::string_view s, bool& any_non_ascii) {
  std::string out;
  out.reserve(s.size());
  any_non_ascii = false;
  // True when position p exists and holds a UTF-8 continuation byte (10xxxxxx).
  auto cont = [&](size_t p) { return p < s.size() && (static_cast<unsigned char>(s[p]) & 0xC0) == 0x80; };
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      out.push_back(static_cast<char>(c));
      ++i;
      continue;
    }
    // The caller uses this flag to decide whether normalisation is needed at all.
    any_non_ascii = true;
    // Overlong two-, three- and four-byte spellings of a character that has
    // a shorter form.
    if ((c == 0xC0 || c == 0xC1) && cont(i + 1)) {
      // A C0 or C1 lead always spells a value below 0x80, which is pushed as one byte. For example
      // C0 AF gives (0 << 6) | 0x2F, which is '/'.
      out.push_back(static_cast<char>(((c & 0x1F) << 6) | (static_cast<unsigned char>(s[i + 1]) & 0x3F)));
      i += 2;
      continue;
    }
    // An E0 lead with a second byte below A0 is a three-byte spelling of a character below 0x800.
    // Its value comes from the two continuation bytes alone, and a zero value becomes U+FFFD.
    if (c == 0xE0 && cont(i + 1) && cont(i + 2) && static_cast<unsigned char>(s[i + 1]) < 0xA0) {
      char32_t r = ((static_cast<unsigned char>(s[i + 1]) & 0x3F) << 6) | (static_cast<unsigned char>(s[i + 2]) & 0x3F);
      if (!Invisible(r)) base::AppendRune(out, r ? r : 0xFFFD);
      i += 3;
      continue;
    }
    // An F0 lead with a second byte below 0x90 is a four-byte spelling of a character below
    // 0x10000, handled like the three-byte case.
    if (c == 0xF0 && cont(i + 1) && cont(i + 2) && cont(i + 3) && static_cast<unsigned char>(s[i + 1]) < 0x90) {
      char32_t r = ((static_cast<unsigned char>(s[i + 1]) & 0x3F) << 12) |
                   ((static_cast<unsigned char>(s[i + 2]) & 0x3F) << 6) | (static_cast<unsigned char>(s[i + 3]) & 0x3F);
      if (!Invisible(r)) base::AppendRune(out, r ? r : 0xFFFD);
      i += 4;
      continue;
    }
    base::Rune r = base::DecodeRune(s, i);
    if (!Invisible(r.value)) base::AppendRune(out, r.value);
    // Advancing by at least one byte guarantees progress even when DecodeRune reports a size of
    // zero.
    i += r.size ? r.size : 1;
  }
  return out;
}

// Look-alikes of "/", "\" and "." that compatibility normalisation leaves.
char LookAlike(char32_t r) {
  switch (r) {
    case 0x2215: case 0x2044: case 0x29F8: case 0x1735: case 0x2571: case 0x27CB: case 0x3033:
      return '/';
    case 0x2216: case 0x29F5: case 0x29F9: case 0x2572: case 0x27CD: case 0xFE68: case 0xFF3C:
      return '\\';
    case 0x3002: case 0xFF61: case 0x2024: case 0xFE52: case 0x0701: case 0x0702: case 0xA4F8:
      return '.';
    default:
      return 0;
  }
}

// The flags ask utf8proc for NFKC. On failure the input is kept as it is. The buffer utf8proc
// allocates is released with free, which also accepts null. Afterwards one pass over the result
// maps look-alikes to ASCII and drops invisible characters.
std::string NFKC(const std::string& s) {
  utf8proc_uint8_t* out = nullptr;
  auto n = utf8proc_map(reinterpret_cast<const utf8proc_uint8_t*>(s.data()), static_cast<utf8proc_ssize_t>(s.size()),
                        &out, static_cast<utf8proc_option_t>(UTF8PROC_STABLE | UTF8PROC_COMPOSE | UTF8PROC_COMPAT));
  std::string r;
  if (n >= 0 && out) r.assign(reinterpret_cast<const char*>(out), static_cast<size_t>(n));
  else r = s;
  std::free(out);
  std::string mapped;
  mapped.reserve(r.size());
  for (size_t i = 0; i < r.size();) {
    base::Rune ru = base::DecodeRune(r, i);
    // Only characters at or above 0x80 are looked up, so ASCII bytes are copied unchanged.
    if (char c = ru.value >= 0x80 ? LookAlike(ru.value) : 0) {
      mapped.push_back(c);
    } else if (!Invisible(ru.value)) {
      mapped.append(r, i, ru.size);
    }
    i += ru.size ? ru.size : 1;
  }
  return mapped;
}

// NormalisePath turns backslashes into slashes, collapses repeated slashes
// (but keeps the two after a scheme's colon), drops "/./" segments and ends
// a trailing ".." segment with a slash, so that it reads as the climb it is.
std::string NormalisePath(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 1);
  for (char c : s) {
    if (c == '\\') c = '/';
    if (c == '/' && !out.empty()) {
      // A '.' counts as a segment of its own only at the start or right after '/'. In "../" the
      // byte before the last '.' is another '.', so ".." is never cut.
      if (out.back() == '.' && (out.size() == 1 || out[out.size() - 2] == '/')) {
        out.pop_back();  // "/./" or a leading "./"
        if (out.empty()) continue;
      }
      if (!out.empty() && out.back() == '/') {
        // The check for "//" runs only when the slash just kept follows ':', as in "http:/". That
        // lets the second slash through.
        bool scheme = out.size() >= 2 && out[out.size() - 2] == ':';
        if (!scheme) continue;
      }
    }
    out.push_back(c);
  }
  auto ends_with = [&](std::string_view tail) {
    return out.size() >= tail.size() && out.compare(out.size() - tail.size(), tail.size(), tail) == 0;
  };
  if (out == ".." || ends_with("/..")) {
    out.push_back('/');
  } else if (ends_with("/.")) {
    out.pop_back();
  }
  return out;
}

// ParseIPv4 reads the forms inet_aton accepts: one to four parts separated
// by dots, each decimal, octal (leading 0) or hex (0x), the last part
// filling the remaining bytes.
std::optional<uint32_t> ParseIPv4(std::string_view h) {
  // The 64-byte cap bounds the work, and a part that grows past 0xFFFFFFFF stops parsing early, so
  // v never overflows.
  if (h.empty() || h.size() > 64) return std::nullopt;
  uint64_t parts[4];
  size_t n = 0;
  size_t i = 0;
  while (true) {
    // This rejects a fifth part and also a trailing dot, because after a final '.' there is
    // nothing left to read.
    if (n == 4 || i >= h.size()) return std::nullopt;
    int base = 10;
    if (h[i] == '0' && i + 1 < h.size() && (h[i + 1] == 'x' || h[i + 1] == 'X')) {
      base = 16;
      i += 2;
    } else if (h[i] == '0' && i + 1 < h.size() && h[i + 1] != '.') {
      base = 8;
      ++i;
    }
    uint64_t v = 0;
    size_t digits = 0;
    while (i < h.size() && h[i] != '.') {
      int d = base::HexDigitValue(h[i]);
      // A digit outside the base is rejected, for example '8' in an octal part or 'a' in a decimal
      // one.
      if (d < 0 || d >= base) return std::nullopt;
      v = v * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
      if (v > 0xFFFFFFFFull) return std::nullopt;
      ++i;
      ++digits;
    }
    // An empty decimal part, as in "1..2", is rejected. A bare "0x" or "0" prefix counts as the
    // value zero.
    if (digits == 0 && base != 8 && base != 16) return std::nullopt;
    parts[n++] = v;
    if (i >= h.size()) break;
    ++i;  // the dot
  }
  uint32_t addr = 0;
  for (size_t k = 0; k + 1 < n; ++k) {
    if (parts[k] > 0xFF) return std::nullopt;
    addr |= static_cast<uint32_t>(parts[k]) << (24 - 8 * k);
  }
  // All parts but the last must fit one byte, and the last fills the remaining bytes: 32 bits for
  // one part, 24 for two, 16 for three, 8 for four.
  uint64_t last_max = n == 1 ? 0xFFFFFFFFull : n == 2 ? 0xFFFFFFull : n == 3 ? 0xFFFFull : 0xFFull;
  if (parts[n - 1] > last_max) return std::nullopt;
  addr |= static_cast<uint32_t>(parts[n - 1]);
  return addr;
}

std::string Dotted(uint32_t a) {
  return std::to_string(a >> 24) + "." + std::to_string((a >> 16) & 0xFF) + "." + std::to_string((a >> 8) & 0xFF) +
         "." + std::to_string(a & 0xFF);
}

// A quick filter: every byte of an IP literal in either notation passes it, and any other letter
// rules the host out before parsing.
bool HostChar(char c) {
  return std::isxdigit(static_cast<unsigned char>(c)) || c == '.' || c == ':' || c == 'x' || c == 'X';
}

// CanonicalHost rewrites one host (no brackets, no port) to its dotted or
// compressed IPv6 form; nullopt when it is not an IP literal.
std::optional<std::string> CanonicalHost(std::string_view h) {
  if (h.empty() || h.size() > 64) return std::nullopt;
  for (char c : h) {
    if (!HostChar(c)) return std::nullopt;
  }
  if (h.find(':') != std::string_view::npos) {
    std::string text(h);
    in6_addr a6{};
    if (inet_pton(AF_INET6, text.c_str(), &a6) != 1) return std::nullopt;
    const uint8_t* b = a6.s6_addr;
    bool mapped = true, compat = true;
    for (int k = 0; k < 10; ++k) mapped = mapped && b[k] == 0, compat = compat && b[k] == 0;
    mapped = mapped && b[10] == 0xFF && b[11] == 0xFF;
    compat = compat && b[10] == 0 && b[11] == 0 && (b[12] | b[13]) != 0;
    if (mapped || compat) {
      return Dotted((uint32_t(b[12]) << 24) | (uint32_t(b[13]) << 16) | (uint32_t(b[14]) << 8) | b[15]);
    }
    char buf[INET6_ADDRSTRLEN];
    if (!inet_ntop(AF_INET6, &a6, buf, sizeof buf)) return std::nullopt;
    // inet_ntop writes the compressed form, so "0:0:0:0:0:0:0:1" becomes "::1".
    return std::string(buf);
  }
  // A plain decimal word is only a host where a host stands; callers pass
  // only such positions.
  auto a4 = ParseIPv4(h);
  if (!a4) return std::nullopt;
  return Dotted(*a4);
}

// RewriteHosts rewrites the IP literals of every "scheme://[user@]host" in
// the text, and the whole text when it is a host by itself.
std::string RewriteHosts(std::string_view s) {
  // A bare word is rewritten only when it is written as an address in
  // another notation (hex, IPv6, four dotted parts); a plain number or a
  // version such as 1.5 stays as it is.
  if (auto whole = CanonicalHost(s)) {
    size_t dots = static_cast<size_t>(std::count(s.begin(), s.end(), '.'));
    bool notation = s.find("0x") != std::string_view::npos || s.find("0X") != std::string_view::npos ||
                    s.find(':') != std::string_view::npos || dots == 3;
    if (notation) return *whole;
  }
  // Without "://" there is no URL host to rewrite, so the text comes back unchanged.
  if (s.find("://") == std::string_view::npos) return std::string(s);
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    size_t p = s.find("://", i);
    if (p == std::string_view::npos) {
      out.append(s.substr(i));
      break;
    }
    size_t host_start = p + 3;
    out.append(s.substr(i, host_start - i));
    size_t end = host_start;
    // The authority runs until '/', '?', '#', white space or a quote, whichever comes first.
    while (end < s.size() && s[end] != '/' && s[end] != '?' && s[end] != '#' && !std::isspace(static_cast<unsigned char>(s[end])) &&
           s[end] != '"' && s[end] != '\'') {
      ++end;
    }
    std::string_view authority = s.substr(host_start, end - host_start);
    // The last '@' ends the userinfo, which is copied unchanged in front of the host.
    size_t at = authority.rfind('@');
    std::string_view userinfo = at == std::string_view::npos ? std::string_view() : authority.substr(0, at + 1);
    std::string_view hostport = at == std::string_view::npos ? authority : authority.substr(at + 1);
    std::string_view host = hostport, port;
    // A '[' with no ']' leaves host as it is. The '[' then fails HostChar, so the authority is
    // copied unchanged.
    if (!hostport.empty() && hostport[0] == '[') {
      size_t close = hostport.find(']');
      if (close != std::string_view::npos) {
        host = hostport.substr(1, close - 1);
        port = hostport.substr(close + 1);
      }
    } else if (size_t colon = hostport.rfind(':');
               colon != std::string_view::npos && hostport.find(':') == colon) {
      host = hostport.substr(0, colon);
      port = hostport.substr(colon);
    }
    out.append(userinfo);
    auto canon = CanonicalHost(host);
    if (canon) {
      bool v6 = canon->find(':') != std::string::npos;
      out.append(v6 ? "[" + *canon + "]" : *canon);
      out.append(port);
    } else {
      out.append(hostport);
    }
    i = end;
  }
  return out;
}

}  // namespace

// Returns true and sets out only when the result differs from text. Otherwise out is left
// untouched.
bool CanonicalInto(std::string_view text, std::string& out) {
  // The text is copied only once a step changes it: most texts are plain
  // ASCII without encodings, path oddities or addresses, and each step
  // first checks cheaply whether it has anything to do.
  std::string cur, next;
  bool owned = false;
  auto view = [&]() -> std::string_view { return owned ? std::string_view(cur) : text; };
  auto take = [&](std::string&& s) {
    cur = std::move(s);
    owned = true;
  };
  // Each round applies all three decoders in order, so mixed layers unwind across rounds. For
  // example "&#37;41" gives "%41" from the HTML step, and the next round's percent step gives "A".
  for (int round = 0; round < kMaxDecodeRounds; ++round) {
    bool changed = false;
    if (PercentDecode(view(), next)) take(std::move(next)), changed = true;
    if (HTMLDecode(view(), next)) take(std::move(next)), changed = true;
    if (EscapeDecode(view(), next)) take(std::move(next)), changed = true;
    if (!changed) break;
  }
  // The Unicode steps run only for non-ASCII text, and after decoding, so bytes produced by %HH or
  // \xHH are repaired too.
  if (!base::IsASCII(view())) {
    bool non_ascii = false;
    take(CleanUTF8(view(), non_ascii));
    if (non_ascii) take(NFKC(cur));
  }
  auto ends_with = [&](std::string_view tail) {
    std::string_view v = view();
    return v.size() >= tail.size() && v.substr(v.size() - tail.size()) == tail;
  };
  {
    // Normalisation runs only when one of these signs is present. "../" shows none of them and
    // stays as it is.
    std::string_view v = view();
    if (v.find('\\') != std::string_view::npos || v.find("//") != std::string_view::npos ||
        v.find("/.") != std::string_view::npos || v == ".." || v.substr(0, 2) == "./" || ends_with("/..")) {
      take(NormalisePath(v));
    }
  }
  // Host rewriting is tried only on texts of at most 64 bytes, the most CanonicalHost accepts for
  // a bare host, or on texts that contain a URL.
  if (view().size() <= 64 || view().find("://") != std::string_view::npos) {
    std::string hosts = RewriteHosts(view());
    if (hosts != view()) take(std::move(hosts));
  }
  // This also returns false when steps changed the text and later ones restored it exactly.
  if (!owned || cur == text) return false;
  out = std::move(cur);
  return true;
}

// Returns the canonical text, or an unchanged copy when no step changes anything.
std::string Canonical(std::string_view text) {
  std::string out;
  return CanonicalInto(text, out) ? out : std::string(text);
}

std::string FoldCase(std::string_view text) { return base::ToLowerASCII(text); }

}  // namespace orvik::jsonscan
