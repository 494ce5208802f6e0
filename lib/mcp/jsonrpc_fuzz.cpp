// Decoding JSON-RPC messages from arbitrary bytes: no crash, every failure
// says how to answer, and whatever decodes re-encodes to text that decodes
// to the same message.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lib/base/error.h"
#include "lib/mcp/jsonrpc.h"

using namespace orvik;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto m = mcp::DecodeMessage(text);
  if (!m) {
    const mcp::DecodeFailure* f = base::As<mcp::DecodeFailure>(m.error());
    if (!f) std::abort();
    if (f->code != mcp::kParseError && f->code != mcp::kInvalidRequest) std::abort();
    if (!f->id.IsNull() && !f->id.IsString() && !f->id.IsNumber()) std::abort();
    return 0;
  }
  std::string once = mcp::EncodeMessage(*m);
  auto again = mcp::DecodeMessage(once);
  if (!again) std::abort();
  if (again->kind != m->kind || mcp::IDKey(again->id) != mcp::IDKey(m->id)) std::abort();
  if (mcp::EncodeMessage(*again) != once) std::abort();
  return 0;
}
