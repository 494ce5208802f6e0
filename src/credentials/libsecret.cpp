#include "src/credentials/libsecret.h"

#include <dlfcn.h>

#include <string>

namespace orvik::credentials {

namespace {

constexpr const char* kLibrary = "libsecret-1.so.0";

base::Result<const LibSecret*> Load() {
  // RTLD_NODELETE: glib's types and threads outlive any use, so the library
  // is never unloaded.
  void* handle = dlopen(kLibrary, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!handle) {
    const char* why = dlerror();
    return base::New(std::string("keyring: libsecret is not available: ") + (why ? why : kLibrary));
  }
  static LibSecret lib;
  // The glib functions are found through libsecret's own dependencies.
#define ORVIK_LIBSECRET_LOAD(name)                                                         \
  lib.name = reinterpret_cast<decltype(lib.name)>(dlsym(handle, #name));                   \
  if (!lib.name) return base::New(std::string("keyring: ") + kLibrary + " has no " #name);
  ORVIK_LIBSECRET_FUNCTIONS(ORVIK_LIBSECRET_LOAD)
#undef ORVIK_LIBSECRET_LOAD
  return &lib;
}

}  // namespace

base::Result<const LibSecret*> LoadLibSecret() {
  static const base::Result<const LibSecret*> loaded = Load();
  return loaded;
}

}  // namespace orvik::credentials
