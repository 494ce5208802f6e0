// Query strings: parsing "a=1&b=x+y" into values and escaping components.
//
//   http::Values q = http::ParseQuery("b=2&a=1&a=%20");
//   q.Get("a");            // "1"
//   q.All("a");            // {"1", " "}
//
// ParseQuery splits at "&", then each pair at the first "="; names and
// values are query-unescaped ("+" is a space). A pair that does not decode
// (a bad percent escape, or a ";" in it) is left out; the rest is kept.
//
// Thread safety: plain values.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace orvik::http {

// Values maps each name to its values in the order they appeared.
class Values {
 public:
  // Get is the first value of name, or "".
  std::string Get(std::string_view name) const;
  // Has reports whether name appeared at all (even with an empty value).
  bool Has(std::string_view name) const;
  const std::vector<std::string>& All(std::string_view name) const;
  void Add(std::string name, std::string value);
  const std::map<std::string, std::vector<std::string>, std::less<>>& map() const { return m_; }
  bool empty() const { return m_.empty(); }

 private:
  std::map<std::string, std::vector<std::string>, std::less<>> m_;
};

Values ParseQuery(std::string_view raw);

// QueryUnescape undoes QueryEscape; nullopt for a bad escape.
std::optional<std::string> QueryUnescape(std::string_view s);
// PathUnescape is QueryUnescape without turning "+" into a space.
std::optional<std::string> PathUnescape(std::string_view s);

}  // namespace orvik::http
