// The configuration decoder over arbitrary text: no crash, and a
// configuration that decodes is written as YAML that decodes again.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "lib/yaml/emit.h"
#include "src/config/codec.h"
#include "src/config/config.h"

using namespace orvik;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view text(reinterpret_cast<const char*>(data), size);
  config::Config cfg = config::DefaultConfig();
  if (!config::Unmarshal(text, cfg)) return 0;
  (void)cfg.Validate();  // refusing is fine; crashing is not
  (void)cfg.EnabledUpstreams();
  auto out = yaml::Emit(config::EncodeYAML(cfg));
  if (!out) std::abort();
  config::Config again = config::DefaultConfig();
  if (!config::Unmarshal(*out, again)) std::abort();
  return 0;
}
