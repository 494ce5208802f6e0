// The TOML and YAML edits of agent files over arbitrary text. The first byte
// picks the format; the rest is the current file, then, after a NUL byte,
// a backup. An edit may refuse, never crash; a result without the gateway
// entry is the input itself; a result with it no longer holds it.
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "src/clients/native_edit.h"

using namespace orvik::clients;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  std::string_view text(reinterpret_cast<const char*>(data) + 1, size - 1);
  const bool toml = (data[0] & 1) == 0;
  nativeEditSpec spec{toml ? nativeFormat::kTOML : nativeFormat::kYAML,
                      toml ? nativeEditParams{"mcp_servers", "command"} : nativeEditParams{"extensions", "cmd"}};
  std::string_view current = text;
  nativeBackups backups;
  if (size_t nul = text.find('\0'); nul != std::string_view::npos) {
    current = text.substr(0, nul);
    backups.push_back(text.substr(nul + 1));
  }
  auto edit = editNative(spec, current, backups);
  if (!edit) return 0;
  if (!edit->HadOrvik) {
    if (edit->Data != current) std::abort();
    return 0;
  }
  auto again = editNative(spec, edit->Data, {});
  if (!again || again->HadOrvik) std::abort();
  return 0;
}
