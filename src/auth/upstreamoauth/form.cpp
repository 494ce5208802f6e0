/*
 * Encodes and decodes URL-encoded form text. EncodeForm writes keys in map order with each value
 * as its own pair. ParseForm splits on "&" and undoes escaping with QueryUnescape, collecting
 * repeated keys into one list in arrival order.
 */
#include "src/auth/upstreamoauth/form.h"

#include "lib/base/strings.h"
#include "lib/http/url.h"

namespace orvik::upstreamoauth {

// A key whose list is empty writes nothing, and an empty map gives "".
std::string EncodeForm(const FormValues& values) {
  std::string out;
  for (const auto& [key, list] : values) {
    for (const auto& v : list) {
      if (!out.empty()) out += '&';
      out += http::QueryEscape(key);
      out += '=';
      out += http::QueryEscape(v);
    }
  }
  return out;
}

// "%41" becomes "A" and "+" a space. A "%" without two hex digits after it fails, quoting up to
// three characters from the "%", e.g. "a%2" fails on "%2".
base::Result<std::string> QueryUnescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '+') {
      out += ' ';
    } else if (c == '%') {
      if (i + 2 >= s.size() || base::HexDigitValue(s[i + 1]) < 0 || base::HexDigitValue(s[i + 2]) < 0) {
        std::string bad(s.substr(i, std::min<size_t>(3, s.size() - i)));
        return base::Errorf("invalid URL escape {}", base::Quote(bad));
      }
      out += static_cast<char>(base::HexDigitValue(s[i + 1]) * 16 + base::HexDigitValue(s[i + 2]));
      i += 2;
    } else {
      out += c;
    }
  }
  return out;
}

// "a=1&b=2&a=3" gives a:{"1","3"}, b:{"2"}. Only the first "=" splits a piece, so "k=a=b" has
// value "a=b", and "k" alone has value "".
base::Result<FormValues> ParseForm(std::string_view text) {
  FormValues values;
  for (const auto& piece : base::Split(text, "&")) {
    if (piece.empty()) continue;
    if (piece.find(';') != std::string::npos) return base::New("invalid semicolon separator in query");
    size_t eq = piece.find('=');
    std::string_view raw_key = std::string_view(piece).substr(0, eq);
    std::string_view raw_value = eq == std::string::npos ? std::string_view() : std::string_view(piece).substr(eq + 1);
    auto key = QueryUnescape(raw_key);
    if (!key) return key.error();
    auto value = QueryUnescape(raw_value);
    if (!value) return value.error();
    values[*key].push_back(*value);
  }
  return values;
}

}  // namespace orvik::upstreamoauth
