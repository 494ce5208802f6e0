// The strict JSON reader over arbitrary bytes: no crash, Valid agrees with
// Parse, and what parses writes out to text that parses to the same value
// and writes out the same again. Compact keeps valid text valid.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lib/json/json.h"

using namespace orvik;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto v = json::Parse(text);
  if (json::Valid(text) != v.has_value()) std::abort();
  auto compact = json::Compact(text);
  if (compact.has_value() != v.has_value()) std::abort();
  size_t used = 0;
  auto first = json::ParseFirst(text, &used);
  if (first && used > text.size()) std::abort();
  if (!v) return 0;
  if (!json::Valid(*compact)) std::abort();
  std::string once = json::Write(*v);
  auto back = json::Parse(once);
  if (!back) std::abort();
  if (json::Write(*back) != once) std::abort();
  std::string pretty = json::Write(*v, {.sort_keys = true, .escape_html = true, .indent = "  "});
  if (!json::Valid(pretty)) std::abort();
  return 0;
}
