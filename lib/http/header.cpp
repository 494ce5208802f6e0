/*
 * Keeps HTTP header fields as an ordered list of name/value pairs matched by ASCII
 * case-insensitive comparison, and maps status codes to reason phrases. Set and Add canonicalize
 * the name on the way in, so stored names read like "Content-Type". Del, Get, Values and Has
 * compare the given name as it is, so callers may use any case. Every lookup is a linear scan of
 * the list.
 */
#include "lib/http/header.h"

#include <algorithm>

#include "lib/base/strings.h"

namespace orvik::http {

namespace {

// Accepts ASCII letters, digits and the listed punctuation; space, colon and bytes above 127 are
// rejected.
bool TokenChar(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

}  // namespace

std::string CanonicalHeaderKey(std::string_view name) {
  // One character outside the token set leaves the whole name untouched, so "a b" comes back as "a
  // b"; an empty name passes and returns empty.
  for (char c : name) {
    if (!TokenChar(c)) return std::string(name);
  }
  std::string out(name);
  bool upper = true;
  for (char& c : out) {
    if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
    if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
    // The flag comes from the character just written, so only the first character or one right
    // after a hyphen is upper-cased: "mcp-session-id" gives M, then S, then I. Digits pass through
    // unchanged but still clear the flag.
    upper = c == '-';
  }
  return out;
}

void Header::Set(std::string_view name, std::string value) {
  std::string key = CanonicalHeaderKey(name);
  bool placed = false;
  // The loop compacts the vector in place. out trails it and receives every kept field, so the
  // first match is overwritten where it stands. Later matches are skipped without being copied and
  // are then cut off by the erase. With Accept:a, X-One:1, ACCEPT:b, Set("accept","c") leaves
  // Accept:c, X-One:1.
  auto out = fields_.begin();
  for (auto it = fields_.begin(); it != fields_.end(); ++it) {
    if (base::EqualFold(it->first, key)) {
      if (placed) continue;
      it->first = key;
      it->second = std::move(value);
      placed = true;
    }
    if (out != it) *out = std::move(*it);
    ++out;
  }
  fields_.erase(out, fields_.end());
  // No field matched, so the name goes to the end, as with Add.
  if (!placed) fields_.emplace_back(std::move(key), std::move(value));
}

void Header::Add(std::string_view name, std::string value) {
  fields_.emplace_back(CanonicalHeaderKey(name), std::move(value));
}

// Removes every matching field and keeps the order of the rest.
void Header::Del(std::string_view name) {
  fields_.erase(std::remove_if(fields_.begin(), fields_.end(),
                               [&](const Field& f) { return base::EqualFold(f.first, name); }),
                fields_.end());
}

// A missing name and an empty value both give "", so use Has to tell them apart.
std::string Header::Get(std::string_view name) const {
  for (const auto& f : fields_) {
    if (base::EqualFold(f.first, name)) return f.second;
  }
  return "";
}

std::vector<std::string> Header::Values(std::string_view name) const {
  std::vector<std::string> out;
  for (const auto& f : fields_) {
    if (base::EqualFold(f.first, name)) out.push_back(f.second);
  }
  return out;
}

bool Header::Has(std::string_view name) const {
  for (const auto& f : fields_) {
    if (base::EqualFold(f.first, name)) return true;
  }
  return false;
}

// Unlisted codes such as 299 give an empty view. The views point at string literals and stay valid
// for the whole program.
std::string_view StatusText(int code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

}  // namespace orvik::http
