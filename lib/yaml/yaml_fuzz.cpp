// The YAML reader over arbitrary bytes: no crash, no endless expansion,
// and a document that parses is emitted to text that parses again.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lib/yaml/codec.h"
#include "lib/yaml/emit.h"
#include "lib/yaml/json.h"
#include "lib/yaml/parse.h"

using namespace orvik;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  auto stream = yaml::ParseStream(text);
  auto doc = yaml::Parse(text);
  if (!doc) return 0;
  if (!stream) std::abort();  // one document is also a stream
  if (!doc->children.empty()) {
    if (!yaml::internal::CheckExpansion(doc->children[0])) return 0;
    auto j = yaml::ToJSON(doc->children[0]);
    (void)j;
  }
  auto out = yaml::Emit(*doc);
  if (!out) return 0;
  auto back = yaml::Parse(*out);
  if (!back) std::abort();
  return 0;
}
