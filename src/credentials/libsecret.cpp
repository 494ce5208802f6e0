#include "src/credentials/libsecret.h"

#include "lib/base/dynlib.h"

namespace orvik::credentials {

namespace {

base::Result<const LibSecret*> Load() {
  static LibSecret lib;
#define ORVIK_LIBSECRET_SYMBOL(name) {#name, base::SymbolSlot(lib.name)},
  auto st = base::LoadSymbols("libsecret-1.so.0", {ORVIK_LIBSECRET_FUNCTIONS(ORVIK_LIBSECRET_SYMBOL)});
#undef ORVIK_LIBSECRET_SYMBOL
  if (!st) return base::Wrap(st.error(), "keyring: libsecret is not available");
  return &lib;
}

}  // namespace

base::Result<const LibSecret*> LoadLibSecret() {
  static const base::Result<const LibSecret*> loaded = Load();
  return loaded;
}

}  // namespace orvik::credentials
