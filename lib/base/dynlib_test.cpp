/*
 * Checks LoadSymbols against libc: a found function is callable through its slot, a missing name
 * gives the exact "<soname> has no <name>" text, and an unknown library gives an error that names
 * it.
 */
#include "lib/base/dynlib.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstring>

namespace orvik::base {
namespace {

TEST(LoadSymbols, FillsEverySlotOrSaysWhatIsMissing) {
  size_t (*strlen_fn)(const char*) = nullptr;
  ASSERT_TRUE(LoadSymbols("libc.so.6", {{"strlen", SymbolSlot(strlen_fn)}}));
  ASSERT_NE(strlen_fn, nullptr);
  EXPECT_EQ(strlen_fn("orvik"), 5u);

  void (*missing)() = nullptr;
  // strlen is found and filled again; only the second name fails the call.
  auto st = LoadSymbols("libc.so.6", {{"strlen", SymbolSlot(strlen_fn)}, {"orvik_no_such_function", SymbolSlot(missing)}});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "libc.so.6 has no orvik_no_such_function");

  st = LoadSymbols("liborvik-no-such-library.so.0", {});
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), ::testing::HasSubstr("liborvik-no-such-library.so.0"));
}

}  // namespace
}  // namespace orvik::base
