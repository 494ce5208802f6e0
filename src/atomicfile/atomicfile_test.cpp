/*
 * Tests WriteFile on real temporary directories: the mode a file ends with under various
 * file-creation masks, which permission bits PreserveMode carries over, how symbolic links are
 * followed or replaced, and the exact error text of each failing step. Failures are staged with
 * the file system itself: a missing directory, a file where a directory must be, a directory where
 * the target is, a file-size limit, or an unreadable directory. Several failure tests also list
 * the directory afterwards to show that no temporary file was left and that the target was not
 * touched.
 */
#include "src/atomicfile/atomicfile.h"

#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <string>

#include <gtest/gtest.h>

#include "lib/base/os.h"
#include "src/testing/temp_dir.h"

namespace orvik::atomicfile {
namespace {

using testing_util::Exists;
using testing_util::ListDir;
using testing_util::ModeOf;
using testing_util::ReadText;
using testing_util::TempDir;
using testing_util::WriteText;

// UmaskScope sets the process's file-creation mask for one test.
class UmaskScope {
 public:
  // umask returns the previous mask, so one call both installs the new mask and keeps the old one
  // for the destructor to put back.
  explicit UmaskScope(mode_t m) : old_(::umask(m)) {}
  ~UmaskScope() { ::umask(old_); }

 private:
  mode_t old_;
};

// A mask of 0777 would strip every bit from a file created through open, yet the expected mode is
// still 0600; this shows the mode is set explicitly and not filtered by the mask. Empty options
// give the Options default of 0600.
TEST(WriteFile, NewFileGetsTheModeWhateverTheMask) {
  struct Case {
    mode_t umask;
    std::vector<Option> options;
    mode_t want;
  } cases[] = {
      {022, {}, 0600},
      {077, {}, 0600},
      {0777, {}, 0600},
      {077, {Mode(0644)}, 0644},
      {0, {Mode(0640)}, 0640},
      {077, {PreserveMode(0600)}, 0600},
  };
  // Each case gets a fresh TempDir, so the target never exists beforehand and PreserveMode(0600)
  // falls back to 0600.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.umask);
    TempDir dir;
    UmaskScope mask(c.umask);
    std::string p = dir.Join("f.txt");
    auto st = WriteFile(p, "data", c.options);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(ReadText(p), "data");
    EXPECT_EQ(ModeOf(p), c.want);
  }
}

// Only the 0777 part of an existing mode is kept: after chmod 04755 the new file reads 0755.
// Options apply in order, so PreserveMode followed by Mode ends with preserving off and mode 0600.
TEST(WriteFile, PreserveModeKeepsOnlyPermissionBits) {
  TempDir dir;
  std::string p = dir.Join("a");
  WriteText(p, "old", 0644);
  ASSERT_TRUE(WriteFile(p, "new", {PreserveMode(0600)}));
  EXPECT_EQ(ModeOf(p), 0644u);
  ASSERT_EQ(::chmod(p.c_str(), 04755), 0);
  ASSERT_TRUE(WriteFile(p, "newer", {PreserveMode(0600)}));
  EXPECT_EQ(ModeOf(p), 0755u);  // the set-user-id bit is not carried over
  // A later Mode option turns preserving off again.
  ASSERT_TRUE(WriteFile(p, "x", {PreserveMode(0600), Mode(0600)}));
  EXPECT_EQ(ModeOf(p), 0600u);
}

// With ResolveSymlinks the data goes through a.json into real/a.json and a.json stays a link.
// Without it, the rename replaces the link itself with a regular file, and real/a.json keeps
// "through".
TEST(WriteFile, SymlinksAreReplacedUnlessResolved) {
  TempDir dir;
  testing_util::MakeDirs(dir.Join("real"));
  WriteText(dir.Join("real/a.json"), "old");
  ASSERT_EQ(::symlink("real/a.json", dir.Join("a.json").c_str()), 0);

  ASSERT_TRUE(WriteFile(dir.Join("a.json"), "through", {ResolveSymlinks(), PreserveMode(0600)}));
  EXPECT_EQ(ReadText(dir.Join("real/a.json")), "through");
  struct stat st;
  ASSERT_EQ(::lstat(dir.Join("a.json").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));

  ASSERT_TRUE(WriteFile(dir.Join("a.json"), "replaced"));
  ASSERT_EQ(::lstat(dir.Join("a.json").c_str(), &st), 0);
  EXPECT_TRUE(S_ISREG(st.st_mode));
  EXPECT_EQ(ReadText(dir.Join("a.json")), "replaced");
  EXPECT_EQ(ReadText(dir.Join("real/a.json")), "through");
}

// The link text "b.json" is relative and names no file, so full resolution fails; the text is then
// taken against the link's directory d, and the write creates d/b.json while d/a.json stays a
// link.
TEST(WriteFile, DanglingRelativeLinkWritesBesideTheLink) {
  TempDir dir;
  testing_util::MakeDirs(dir.Join("d"));
  ASSERT_EQ(::symlink("b.json", dir.Join("d/a.json").c_str()), 0);
  ASSERT_TRUE(WriteFile(dir.Join("d/a.json"), "x", {ResolveSymlinks()}));
  EXPECT_EQ(ReadText(dir.Join("d/b.json")), "x");
  struct stat st;
  ASSERT_EQ(::lstat(dir.Join("d/a.json").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
}

// l2 points to l1 by a relative name and l1 to target by an absolute one; the chain is followed to
// the end. A path that does not exist resolves to itself.
TEST(WriteFile, LinkChainsAndAbsoluteLinks) {
  TempDir dir;
  WriteText(dir.Join("target"), "old");
  ASSERT_EQ(::symlink(dir.Join("target").c_str(), dir.Join("l1").c_str()), 0);
  ASSERT_EQ(::symlink("l1", dir.Join("l2").c_str()), 0);
  ASSERT_TRUE(WriteFile(dir.Join("l2"), "new", {ResolveSymlinks()}));
  EXPECT_EQ(ReadText(dir.Join("target")), "new");
  auto r = ResolveTarget(dir.Join("missing"));
  ASSERT_TRUE(r);
  EXPECT_EQ(*r, dir.Join("missing"));
}

// Without DirMode no directory is created, so opening the temporary file fails. Only the prefix up
// to ".z.yaml.tmp." is compared, because random digits follow it.
TEST(WriteFile, MissingDirectory) {
  TempDir dir;
  std::string p = dir.Join("x/y/z.yaml");
  auto st = WriteFile(p, "a");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("failed to create temp file: open " + dir.Join("x/y/.z.yaml.tmp."), 0), 0u)
      << st.error().message();
  EXPECT_TRUE(base::Is(st.error(), base::kErrNotExist));

  // A mask of 022 would otherwise leave 0700 unchanged, but the check still shows that both the
  // parent x and x/y get exactly 0700, while the file gets the default 0600.
  UmaskScope mask(022);
  ASSERT_TRUE(WriteFile(p, "a", {DirMode(0700)}));
  EXPECT_EQ(ModeOf(dir.Join("x")), 0700u);
  EXPECT_EQ(ModeOf(dir.Join("x/y")), 0700u);
  EXPECT_EQ(ModeOf(p), 0600u);
}

// MkdirAll meets the regular file "file" where a directory must be. The cause names that path, not
// the deeper file/sub.
TEST(WriteFile, DirectoryFailure) {
  TempDir dir;
  WriteText(dir.Join("file"), "");
  auto st = WriteFile(dir.Join("file/sub/a"), "x", {DirMode(0700)});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "failed to create directory: mkdir " + dir.Join("file") + ": not a directory");
}

// The target is a non-empty directory, so the rename over it fails. The listing then holds only
// "target", which shows the temporary file was removed.
TEST(WriteFile, FailedRenameLeavesTargetAndNoTemp) {
  TempDir dir;
  testing_util::MakeDirs(dir.Join("target/inner"));
  auto st = WriteFile(dir.Join("target"), "x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("failed to rename temp file: rename ", 0), 0u) << st.error().message();
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"target"});
}

TEST(WriteFile, FailedWriteLeavesOldContentAndNoTemp) {
  TempDir dir;
  std::string p = dir.Join("cfg");
  WriteText(p, "old content", 0600);
  // A file-size limit makes the write itself fail (EFBIG).
  struct sigaction ignore {}, old_action {};
  // Exceeding the file-size limit raises SIGXFSZ, which by default ends the process. With the
  // signal ignored, write instead returns EFBIG.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGXFSZ, &ignore, &old_action);
  struct rlimit old_limit;
  ::getrlimit(RLIMIT_FSIZE, &old_limit);
  struct rlimit small = old_limit;
  // A limit of 4 bytes is below the 25-byte new content. The old 11-byte content was written
  // before the limit took effect.
  small.rlim_cur = 4;
  ::setrlimit(RLIMIT_FSIZE, &small);
  // The limit and the signal handler are put back right after the call, before any ASSERT can
  // leave the test early with them still in force.
  auto st = WriteFile(p, "a much longer new content");
  ::setrlimit(RLIMIT_FSIZE, &old_limit);
  ::sigaction(SIGXFSZ, &old_action, nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message().rfind("failed to write temp file: write ", 0), 0u) << st.error().message();
  EXPECT_EQ(ReadText(p), "old content");
  EXPECT_EQ(ListDir(dir.path()), std::vector<std::string>{"cfg"});
}

// A directory with mode 0 denies search, so the lstat done while resolving fails with permission
// denied. That cause is wrapped as "failed to resolve <path>: ".
TEST(WriteFile, ResolveFailure) {
  if (::geteuid() == 0) {
    // root reads any directory; the permission failure cannot be staged.
    GTEST_SKIP() << "running as root";
  }
  TempDir dir;
  testing_util::MakeDirs(dir.Join("locked"));
  ::chmod(dir.Join("locked").c_str(), 0);
  auto st = WriteFile(dir.Join("locked/a"), "x", {ResolveSymlinks()});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "failed to resolve " + dir.Join("locked/a") + ": lstat " +
                                      dir.Join("locked/a") + ": permission denied");
}

// config.yaml is made a non-empty directory so that the rename fails and its message shows the
// temporary name.
TEST(WriteFile, TempNameFollowsThePattern) {
  // The only way to see the name is a failing rename, which reports it.
  TempDir dir;
  testing_util::MakeDirs(dir.Join("config.yaml/x"));
  auto st = WriteFile(dir.Join("config.yaml"), "x");
  ASSERT_FALSE(st);
  std::string msg = st.error().message();
  std::string prefix = "failed to rename temp file: rename " + dir.Join(".config.yaml.tmp.");
  ASSERT_EQ(msg.rfind(prefix, 0), 0u) << msg;
  // After the prefix, the name must continue with at least one digit. The first non-digit must be
  // a space, which ends the temporary name in the rename message.
  size_t i = prefix.size();
  size_t digits = 0;
  while (i < msg.size() && isdigit(static_cast<unsigned char>(msg[i]))) ++i, ++digits;
  EXPECT_GT(digits, 0u);
  EXPECT_EQ(msg[i], ' ');
}

}  // namespace
}  // namespace orvik::atomicfile
