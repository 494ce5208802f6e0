/*
 * Splits a URL query string into names, each with its values in the order they appear, and undoes
 * percent-escapes. ParseQuery cuts the raw string at each "&", decodes both halves with
 * QueryUnescape and passes them to Values::Add. Pairs that are empty, contain ";" or hold a bad
 * escape are skipped silently rather than reported.
 */
#include "lib/http/query.h"

#include "lib/base/strings.h"

namespace orvik::http {
namespace {

// A "%" needs two hex digits after it, so "%4" at the end or "%zz" makes the whole string fail.
// "%41" becomes the byte 4*16+1 = 65, which is 'A'. Only query decoding turns "+" into a space.
std::optional<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      if (i + 2 >= s.size()) return std::nullopt;
      int hi = base::HexDigitValue(s[i + 1]), lo = base::HexDigitValue(s[i + 2]);
      if (hi < 0 || lo < 0) return std::nullopt;
      out += static_cast<char>(hi * 16 + lo);
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out += ' ';
    } else {
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string Values::Get(std::string_view name) const {
  auto it = m_.find(name);
  if (it == m_.end() || it->second.empty()) return "";
  return it->second.front();
}

bool Values::Has(std::string_view name) const { return m_.find(name) != m_.end(); }

const std::vector<std::string>& Values::All(std::string_view name) const {
  // A missing name gets a reference to a shared empty vector, so no entry is created for it.
  static const std::vector<std::string> kNone;
  auto it = m_.find(name);
  return it == m_.end() ? kNone : it->second;
}

void Values::Add(std::string name, std::string value) {
  auto it = m_.find(name);
  if (it == m_.end()) it = m_.emplace(std::move(name), std::vector<std::string>{}).first;
  it->second.push_back(std::move(value));
}

Values ParseQuery(std::string_view raw) {
  Values v;
  while (!raw.empty()) {
    size_t amp = raw.find('&');
    std::string_view pair = raw.substr(0, amp);
    raw = amp == std::string_view::npos ? std::string_view() : raw.substr(amp + 1);
    if (pair.empty()) continue;
    // A ";" once separated pairs too; such a pair is ambiguous and dropped.
    if (pair.find(';') != std::string_view::npos) continue;
    // A pair with no "=" gets an empty value: "a=1&flag" yields a with "1" and flag with "".
    size_t eq = pair.find('=');
    auto name = QueryUnescape(pair.substr(0, eq));
    auto value = QueryUnescape(eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1));
    if (!name || !value) continue;
    v.Add(std::move(*name), std::move(*value));
  }
  return v;
}

std::optional<std::string> QueryUnescape(std::string_view s) { return Unescape(s, true); }
std::optional<std::string> PathUnescape(std::string_view s) { return Unescape(s, false); }

}  // namespace orvik::http
