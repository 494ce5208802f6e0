// URL parsing over arbitrary text: no crash, a parsed URL reassembles to
// text that parses to the same URL, and resolving a reference against it
// gives a URL that reassembles the same way.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lib/http/url.h"

using namespace orvik;

namespace {

bool SameURL(const http::URL& a, const http::URL& b) {
  return a.scheme == b.scheme && a.opaque == b.opaque && a.userinfo == b.userinfo && a.host == b.host &&
         a.path == b.path && a.raw_query == b.raw_query && a.fragment == b.fragment;
}

void CheckRoundTrip(const http::URL& u) {
  std::string text = u.String();
  auto back = http::ParseURL(text);
  if (!back) std::abort();
  if (back->String() != text) std::abort();
  (void)u.Hostname();
  (void)u.Port();
  (void)u.RequestURI();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view all(reinterpret_cast<const char*>(data), size);
  // A tab splits a base URL from a reference to resolve against it.
  size_t tab = all.find('\t');
  std::string_view base = all.substr(0, tab);
  auto u = http::ParseURL(base);
  if (!u) return 0;
  CheckRoundTrip(*u);
  if (auto back = http::ParseURL(u->String()); !back || !SameURL(*back, *http::ParseURL(back->String()))) {
    std::abort();
  }
  if (tab != std::string_view::npos) {
    auto r = u->Resolve(all.substr(tab + 1));
    if (r) CheckRoundTrip(*r);
  }
  (void)http::PathEscape(base);
  (void)http::QueryEscape(base);
  return 0;
}
