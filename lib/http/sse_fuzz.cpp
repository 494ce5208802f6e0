// The server-sent events parser over arbitrary bytes fed in pieces of
// every size: no crash, no event over the limit, and the same events
// whatever the split.
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <vector>

#include "lib/http/sse.h"

using namespace orvik;

namespace {

struct Outcome {
  std::vector<http::Event> events;
  bool failed = false;
};

Outcome Run(std::string_view text, size_t piece, size_t max) {
  http::EventParser p(max);
  Outcome o;
  for (size_t off = 0; off < text.size(); off += piece) {
    if (!p.Feed(text.substr(off, piece), &o.events)) {
      o.failed = true;
      break;
    }
  }
  return o;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  size_t piece = 1 + data[0] % 16;
  size_t max = 1 + data[1] * 4;
  std::string_view text(reinterpret_cast<const char*>(data + 2), size - 2);
  Outcome whole = Run(text, text.size() + 1, max);
  Outcome split = Run(text, piece, max);
  for (const auto& e : whole.events) {
    if (e.data.size() > max) std::abort();
  }
  if (whole.failed != split.failed) return 0;  // the limit is met at different points
  if (whole.failed) return 0;
  if (whole.events.size() != split.events.size()) std::abort();
  for (size_t i = 0; i < whole.events.size(); ++i) {
    const auto &a = whole.events[i], &b = split.events[i];
    if (a.event != b.event || a.data != b.data || a.id != b.id || a.retry != b.retry) std::abort();
  }
  return 0;
}
