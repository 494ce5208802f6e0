// Loading a system library when it is first needed, for libraries that are
// costly to load (their dependencies, their start-up work) and used by few
// runs of the program.
#pragma once

#include <initializer_list>

#include "lib/base/result.h"

namespace orvik::base {

// Symbol names one function of the library and the pointer to fill.
struct Symbol {
  const char* name;
  void** slot;
};

// SymbolSlot is the slot of a function pointer, for Symbol.
template <class Fn>
void** SymbolSlot(Fn*& fn) {
  return reinterpret_cast<void**>(&fn);
}

// LoadSymbols opens soname (it stays loaded for the life of the process)
// and fills every slot. It fails with the loader's reason, or with
// "<soname> has no <name>" when a function is missing.
Status LoadSymbols(const char* soname, std::initializer_list<Symbol> symbols);

}  // namespace orvik::base
