/*
 * Checks that PathError formats "op path: errno text" and ties common errno values to their
 * sentinel errors, and that ReadFile and PathExists agree on a file before and after it is
 * removed.
 */
#include "lib/base/os.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstdio>
#include <fstream>

namespace orvik::base {
namespace {

TEST(OS, PathErrorsCarryTheirClass) {
  struct Case {
    int err;
    const Error* sentinel;
    const char* text;
  } cases[] = {
      {ENOENT, &kErrNotExist, "open /x: no such file or directory"},
      {EEXIST, &kErrExist, "open /x: file exists"},
      {EACCES, &kErrPermission, "open /x: permission denied"},
      {ECONNREFUSED, nullptr, "open /x: connection refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Error e = PathError("open", "/x", c.err);
    EXPECT_EQ(e.message(), c.text);
    // ECONNREFUSED has no sentinel, so only its message is checked.
    if (c.sentinel) {
      EXPECT_TRUE(Is(e, *c.sentinel));
    }
    // Only ENOENT may match kErrNotExist; for it the second operand is false, so the expression
    // stays false.
    EXPECT_FALSE(Is(e, kErrNotExist) && c.sentinel != &kErrNotExist);
  }
}

TEST(OS, ReadFile) {
  std::string path = ::testing::TempDir() + "/os_test_read.txt";
  {
    // The inner scope closes the stream so the text is flushed before ReadFile opens the file.
    std::ofstream f(path);
    f << "hello\n";
  }
  auto text = ReadFile(path);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text, "hello\n");
  EXPECT_TRUE(PathExists(path));
  std::remove(path.c_str());
  auto missing = ReadFile(path);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), kErrNotExist));
  EXPECT_FALSE(PathExists(path));
}

}  // namespace
}  // namespace orvik::base
