// Collecting string values from arbitrary JSON text: no crash, the budget
// holds, and the text walk and the value walk agree when neither was cut
// short.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lib/json/json.h"
#include "src/jsonscan/jsonscan.h"

using namespace orvik;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 1) return 0;
  int64_t budget = 1 + int64_t{data[0]} * 64;
  std::string_view text(reinterpret_cast<const char*>(data + 1), size - 1);
  auto scanned = jsonscan::CollectJSONStringValues(text, budget);
  auto decoded = jsonscan::CollectJSON(text, budget);
  for (const auto* r : {&scanned, &decoded}) {
    if (!*r) continue;
    int64_t total = 0;
    for (const auto& s : (*r)->strings) total += static_cast<int64_t>(s.size());
    if (total > budget) std::abort();
  }
  auto v = json::Parse(text);
  if (v) {
    auto walked = jsonscan::Collect(*v, budget);
    if (!walked.partial && decoded && !decoded->partial && walked.strings != decoded->strings) std::abort();
  }
  return 0;
}
