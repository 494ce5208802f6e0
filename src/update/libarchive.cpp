/*
 * Resolves the listed libarchive functions from libarchive.so.13 into one static table on first
 * request; the static in LoadLibArchive then caches either that table or the wrapped load error.
 */
#include "src/update/libarchive.h"

#include "lib/base/dynlib.h"

namespace orvik::update {

namespace {

base::Result<const LibArchive*> Load() {
  static LibArchive lib;
#define ORVIK_LIBARCHIVE_SYMBOL(name) {#name, base::SymbolSlot(lib.name)},
  auto st = base::LoadSymbols("libarchive.so.13", {ORVIK_LIBARCHIVE_FUNCTIONS(ORVIK_LIBARCHIVE_SYMBOL)});
#undef ORVIK_LIBARCHIVE_SYMBOL
  if (!st) return base::Wrap(st.error(), "cannot read archives");
  return &lib;
}

}  // namespace

base::Result<const LibArchive*> LoadLibArchive() {
  static const base::Result<const LibArchive*> loaded = Load();
  return loaded;
}

}  // namespace orvik::update
