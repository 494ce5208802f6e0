/*
 * Tests the rotating writer in a real temporary directory. An injected clock is moved to chosen
 * instants to cross slot boundaries, step back, or fill the file limit. Helpers read files, list
 * directory names in sorted order and read permission bits, so assertions compare exact file sets,
 * contents and modes.
 */
#include "src/logging/rotating_writer.h"

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "src/logging/slot.h"

namespace orvik::logging {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;

base::Time At(std::string_view compact, int64_t millis = 0) {
  // Parses a compact UTC stamp and adds milliseconds; the dereference assumes the stamp is valid.
  return *base::ParseCompactUTC(compact) + std::chrono::milliseconds(millis);
}

class TempDir {
 public:
  TempDir() {
    // mkdtemp replaces the trailing XXXXXX in place and creates the directory; the destructor
    // removes it with everything inside.
    std::string tmpl = (fs::temp_directory_path() / "orvik-logging-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

std::string Read(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::vector<std::string> List(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // Sorted, so comparisons with expected vectors do not depend on directory order.
  std::sort(out.begin(), out.end());
  return out;
}

mode_t Mode(const std::string& path) {
  struct stat st;
  // A failed stat is reported as a test failure that names the path.
  EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
  return st.st_mode & 0777;
}

struct Clock {
  base::Time now;
  base::NowFunc Func() {
    // The lambda captures this, so the Clock must outlive the writer's use of it; assigning now
    // moves time forward or back for the next Write.
    return [this] { return now; };
  }
};

TEST(RotatingWriter, FirstWriteOpensTheSlotFilePrivately) {
  TempDir tmp;
  std::string dir = tmp.path() + "/state/logs";
  auto w = NewRotatingWriter(dir, "app", kSlotInterval, 144);
  ASSERT_TRUE(w) << w.error().message();
  EXPECT_TRUE(List(dir).empty());  // nothing opened yet
  EXPECT_EQ(Mode(dir), 0700u);
  // 10:07:31.250 falls in the five-minute slot that starts at 10:05, and that slot names the file.
  Clock clock{At("20261214T100731Z", 250)};
  (*w)->SetNowFunc(clock.Func());
  ASSERT_TRUE((*w)->Write("one\n"));
  EXPECT_EQ(List(dir), std::vector<std::string>{"orvik.app.20261214T100500Z.log"});
  EXPECT_EQ(Mode(dir + "/orvik.app.20261214T100500Z.log"), 0600u);
  EXPECT_EQ(Read(dir + "/orvik.app.20261214T100500Z.log"), "one\n");
}

TEST(RotatingWriter, RotatesAtTheSlotBoundaryAndBack) {
  TempDir tmp;
  auto w = NewRotatingWriter(tmp.path(), "service", kSlotInterval, 144);
  ASSERT_TRUE(w);
  // The last millisecond of the 10:05 slot comes first, then exactly 10:10, then 10:09; the third
  // write returns to the first file and appends after "a".
  Clock clock{At("20261214T100959Z", 999)};
  (*w)->SetNowFunc(clock.Func());
  ASSERT_TRUE((*w)->Write("a\n"));
  clock.now = At("20261214T101000Z");
  ASSERT_TRUE((*w)->Write("b\n"));
  // A clock that steps back reopens the earlier slot's file for appending.
  clock.now = At("20261214T100900Z");
  ASSERT_TRUE((*w)->Write("c\n"));
  EXPECT_EQ(List(tmp.path()),
            (std::vector<std::string>{"orvik.service.20261214T100500Z.log", "orvik.service.20261214T101000Z.log"}));
  EXPECT_EQ(Read(tmp.path() + "/orvik.service.20261214T100500Z.log"), "a\nc\n");
  EXPECT_EQ(Read(tmp.path() + "/orvik.service.20261214T101000Z.log"), "b\n");
}

TEST(RotatingWriter, NamesStayUTCInAnotherZone) {
  // Under a non-UTC zone the file name must still show the UTC slot start of 23:55, not a local
  // hour.
  const char* old = std::getenv("TZ");
  std::string saved = old ? old : "";
  ::setenv("TZ", "XYZ-5:30", 1);
  ::tzset();
  TempDir tmp;
  auto w = NewRotatingWriter(tmp.path(), "app", kSlotInterval, 144);
  ASSERT_TRUE(w);
  Clock clock{At("20261214T235800Z")};
  (*w)->SetNowFunc(clock.Func());
  ASSERT_TRUE((*w)->Write("x\n"));
  EXPECT_EQ(List(tmp.path()), std::vector<std::string>{"orvik.app.20261214T235500Z.log"});
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

TEST(RotatingWriter, KeepsTheNewestFilesOfItsStreamOnly) {
  TempDir tmp;
  // Files of the other stream, older than everything below.
  for (int i = 0; i < 3; ++i) {
    std::ofstream(tmp.path() + "/" + LogFileName("service", At("20261213T000000Z") + std::chrono::minutes(5 * i)))
        << "s\n";
  }
  auto w = NewRotatingWriter(tmp.path(), "app", kSlotInterval, 144);
  ASSERT_TRUE(w);
  Clock clock{At("20261214T000000Z")};
  (*w)->SetNowFunc(clock.Func());
  // 144 writes five minutes apart open 144 app files, from 00:00 to 11:55, which is exactly the
  // limit, so nothing is removed yet.
  for (int i = 0; i < 144; ++i) {
    clock.now = At("20261214T000000Z") + std::chrono::minutes(5 * i);
    ASSERT_TRUE((*w)->Write("line\n"));
  }
  EXPECT_EQ(List(tmp.path()).size(), 144u + 3u);
  EXPECT_TRUE(fs::exists(tmp.path() + "/orvik.app.20261214T000000Z.log"));
  // The 145th file of the stream pushes out the oldest one.
  clock.now = At("20261214T000000Z") + std::chrono::minutes(5 * 144);
  ASSERT_TRUE((*w)->Write("line\n"));
  auto names = List(tmp.path());
  // The count stays at 147: the new 12:00 file replaced the 00:00 one, 00:05 is now the oldest
  // kept, and the other stream's three files are untouched.
  EXPECT_EQ(names.size(), 144u + 3u);
  EXPECT_FALSE(fs::exists(tmp.path() + "/orvik.app.20261214T000000Z.log"));
  EXPECT_TRUE(fs::exists(tmp.path() + "/orvik.app.20261214T000500Z.log"));
  EXPECT_TRUE(fs::exists(tmp.path() + "/orvik.app.20261214T120000Z.log"));
  for (int i = 0; i < 3; ++i) {
    EXPECT_TRUE(fs::exists(tmp.path() + "/" + LogFileName("service", At("20261213T000000Z") + std::chrono::minutes(5 * i))));
  }
}

TEST(RotatingWriter, CleanUpNeverRemovesTheOpenFile) {
  TempDir tmp;
  // A limit of 2 makes a single step back enough to exceed it.
  auto w = NewRotatingWriter(tmp.path(), "app", kSlotInterval, 2);
  ASSERT_TRUE(w);
  Clock clock{At("20261214T101000Z")};
  (*w)->SetNowFunc(clock.Func());
  ASSERT_TRUE((*w)->Write("10:10\n"));
  clock.now = At("20261214T101500Z");
  ASSERT_TRUE((*w)->Write("10:15\n"));
  // The clock steps back to a slot older than both kept files.
  clock.now = At("20261214T100000Z");
  // Opening 10:00 gives a total of 3 and an excess of 1. 10:00 is current and skipped, so 10:10,
  // the oldest of the others, is removed.
  ASSERT_TRUE((*w)->Write("10:00\n"));
  // The same slot does not rotate, so this line is appended to the file that is already open.
  ASSERT_TRUE((*w)->Write("10:00 again\n"));
  EXPECT_EQ(List(tmp.path()),
            (std::vector<std::string>{"orvik.app.20261214T100000Z.log", "orvik.app.20261214T101500Z.log"}));
  EXPECT_EQ(Read(tmp.path() + "/orvik.app.20261214T100000Z.log"), "10:00\n10:00 again\n");
}

TEST(RotatingWriter, CloseAndWriteAfterClose) {
  TempDir tmp;
  auto w = NewRotatingWriter(tmp.path(), "app", kSlotInterval, 144);
  ASSERT_TRUE(w);
  // No clock is injected here, so the real clock picks the slot; a second Close succeeds, and a
  // later Write fails with the closed message.
  ASSERT_TRUE((*w)->Write("x\n"));
  EXPECT_TRUE((*w)->Close());
  EXPECT_TRUE((*w)->Close());
  auto st = (*w)->Write("y\n");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "write to closed RotatingWriter");
}

TEST(RotatingWriter, UnopenableSlotFileFailsAndIsRetried) {
  TempDir tmp;
  auto w = NewRotatingWriter(tmp.path(), "app", kSlotInterval, 144);
  ASSERT_TRUE(w);
  Clock clock{At("20261214T100000Z")};
  (*w)->SetNowFunc(clock.Func());
  std::string blocker = tmp.path() + "/orvik.app.20261214T100000Z.log";
  // A directory at the slot file's path makes open fail with "is a directory".
  fs::create_directory(blocker);
  auto st = (*w)->Write("x\n");
  ASSERT_FALSE(st);
  // The message stacks the wrappers from Write, Rotate and SysError, in that order.
  EXPECT_EQ(st.error().message(), "rotating log file: opening log file orvik.app.20261214T100000Z.log: open " +
                                      blocker + ": is a directory");
  fs::remove(blocker);
  // After the blocker is removed, fd_ is still -1, so this write retries the rotation and creates
  // the file at that path.
  ASSERT_TRUE((*w)->Write("x\n"));
  EXPECT_EQ(Read(blocker), "x\n");
}

TEST(RotatingWriter, TightensAnExistingFileAndDirectory) {
  TempDir tmp;
  std::string dir = tmp.path() + "/logs";
  fs::create_directory(dir);
  ::chmod(dir.c_str(), 0755);
  std::string path = dir + "/orvik.app.20261214T100000Z.log";
  std::ofstream(path) << "old\n";
  ::chmod(path.c_str(), 0644);
  auto w = NewRotatingWriter(dir, "app", kSlotInterval, 144);
  ASSERT_TRUE(w);
  EXPECT_EQ(Mode(dir), 0700u);
  Clock clock{At("20261214T100100Z")};
  (*w)->SetNowFunc(clock.Func());
  ASSERT_TRUE((*w)->Write("new\n"));
  EXPECT_EQ(Mode(path), 0600u);
  EXPECT_EQ(Read(path), "old\nnew\n");
}

TEST(RotatingWriter, DirectoryNotCreatable) {
  TempDir tmp;
  std::string file = tmp.path() + "/plain";
  std::ofstream(file) << "x";
  // A plain file sits where a parent directory should be: MkdirAll recurses up to it, stat finds a
  // non-directory, and the error names that path with ENOTDIR.
  auto w = NewRotatingWriter(file + "/logs", "app", kSlotInterval, 144);
  ASSERT_FALSE(w);
  EXPECT_THAT(w.error().message(), HasSubstr("creating log directory: mkdir " + file + ": not a directory"));
}

TEST(RotatingWriter, RotationWarningsGoThroughTheDefaultLoggerWithoutDeadlock) {
  TempDir tmp;
  // Limit 1, so the old entry counts as excess once the new slot file opens.
  auto w = NewRotatingWriter(tmp.path(), "app", kSlotInterval, 1);
  ASSERT_TRUE(w);
  // An old "file" that cannot be removed: a directory with that name.
  std::string stuck = tmp.path() + "/orvik.app.20000101T000000Z.log";
  fs::create_directory(stuck);
  std::ofstream(stuck + "/inner") << "x";
  Clock clock{At("20261214T100000Z")};
  (*w)->SetNowFunc(clock.Func());
  log::Logger saved = log::Default();
  // The default logger writes through the very writer that is rotating.
  log::SetDefault(log::Logger(log::NewJSONHandler(*w)));
  // The default logger writes the warning through this same writer. Because warnings are sent
  // after the lock is released, that nested Write takes the lock, finds the same slot, and appends
  // the warning after "line".
  auto st = (*w)->Write("line\n");
  // The previous default logger is restored before any assertion, so a failure cannot leave it
  // pointing at this writer.
  log::SetDefault(saved);
  ASSERT_TRUE(st);
  std::string content = Read(tmp.path() + "/orvik.app.20261214T100000Z.log");
  EXPECT_THAT(content, HasSubstr("line\n"));
  EXPECT_THAT(content, HasSubstr(R"("level":"WARN","msg":"removing old log file","error":"remove )" + stuck));
  EXPECT_THAT(content, HasSubstr(R"("path":")" + stuck + "\""));
}

}  // namespace
}  // namespace orvik::logging
