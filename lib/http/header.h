// HTTP header fields and status texts.
//
//   http::Header h;
//   h.Set("content-type", "application/json");   // stored as "Content-Type"
//   h.Add("WWW-Authenticate", "Bearer realm=\"x\"");
//   h.Get("Content-Type");                         // "application/json"
//   http::StatusText(503);                         // "Service Unavailable"
//
// Names compare without regard to ASCII case and are stored in canonical
// form ("mcp-session-id" becomes "Mcp-Session-Id"); fields keep their order.
//
// Thread safety: plain values.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace orvik::http {

// CanonicalHeaderKey upper-cases the first letter and every letter after a
// hyphen and lower-cases the rest; a name holding a space or a character
// not allowed in header names is returned unchanged.
std::string CanonicalHeaderKey(std::string_view name);

class Header {
 public:
  using Field = std::pair<std::string, std::string>;

  // Set replaces every value of name with value.
  void Set(std::string_view name, std::string value);
  // Add appends one more value.
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);
  // Get returns the first value, or "".
  std::string Get(std::string_view name) const;
  std::vector<std::string> Values(std::string_view name) const;
  bool Has(std::string_view name) const;

  const std::vector<Field>& fields() const { return fields_; }
  bool empty() const { return fields_.empty(); }

 private:
  std::vector<Field> fields_;
};

// StatusText is the standard reason phrase of a status code, or "" for an
// unknown code.
std::string_view StatusText(int code);

}  // namespace orvik::http
