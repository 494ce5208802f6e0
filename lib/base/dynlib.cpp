/*
 * Opens a shared library by name and fills each caller-supplied function pointer slot by looking
 * its name up there, stopping at the first name that is missing.
 */
#include "lib/base/dynlib.h"

#include <dlfcn.h>

#include <string>

namespace orvik::base {

Status LoadSymbols(const char* soname, std::initializer_list<Symbol> symbols) {
  void* handle = dlopen(soname, RTLD_NOW | RTLD_LOCAL | RTLD_NODELETE);
  if (!handle) {
    const char* why = dlerror();
    // dlerror can return null, so the fallback message still names the library.
    return New(why ? std::string(why) : std::string("cannot load ") + soname);
  }
  for (const Symbol& s : symbols) {
    // Functions are found through the library's own dependencies too.
    *s.slot = dlsym(handle, s.name);
    // Slots filled before the missing name keep their pointers.
    if (!*s.slot) return New(std::string(soname) + " has no " + s.name);
  }
  return Ok();
}

}  // namespace orvik::base
