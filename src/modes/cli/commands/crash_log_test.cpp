/*
 * Tests the crash log and goSafe against real files in a per-test temporary directory. CaptureLog
 * swaps the default logger for a JSON handler whose sink appends to a string. The cases cover a
 * worker fault (record format, stack, log entry, mode 0600) and a normal return. They also cover a
 * missing logger, exit-record quoting, appending to an existing file, a crash path that cannot be
 * opened, concurrent faults from eight threads, and logErr's stderr fallback. CaptureLog restores
 * the previous default in its destructor, so it must outlive every call whose output is checked.
 */
#include "src/modes/cli/commands/crash_log.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <thread>

namespace orvik::cli::commands {
namespace {

using ::testing::HasSubstr;
using ::testing::MatchesRegex;
using ::testing::StartsWith;

// CaptureLog collects the default logger's lines.
struct CaptureLog {
  struct Sink : log::Sink {
    std::string* out;
    base::Status Write(std::string_view b) override {
      *out += b;
      return base::Ok();
    }
  };
  std::string lines;
  // Member initialisers run before the constructor body, so saved holds the logger that was
  // installed before the swap.
  log::Logger saved = log::Default();
  CaptureLog() {
    auto s = std::make_shared<Sink>();
    s->out = &lines;
    log::SetDefault(log::Logger(log::NewJSONHandler(s)));
  }
  ~CaptureLog() { log::SetDefault(saved); }
};

class CrashLogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The name joins the process id and the test name, so separate processes and separate tests
    // never share a directory.
    dir_ = std::filesystem::temp_directory_path() / ("orvik-crash-" + std::to_string(::getpid()) + "-" +
                                                     ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override {
    // Permissions are reset first, so remove_all can descend even when a test changed the
    // directory's mode.
    std::filesystem::permissions(dir_, std::filesystem::perms::owner_all);
    std::filesystem::remove_all(dir_);
  }
  std::string Read(const std::string& name) {
    std::ifstream f(dir_ / name);
    std::stringstream ss;
    ss << f.rdbuf();
    return ss.str();
  }
  std::filesystem::path dir_;
};

TEST_F(CrashLogTest, WorkerFaultRecordsAndCancels) {
  CaptureLog logs;
  crashLogger logger((dir_ / "crash.log").string(), "1.2.3", "g-1");
  std::atomic<bool> panicked{false};
  int cancels = 0;
  // The body runs on its own thread, showing that goSafe contains the exception there; uncaught,
  // it would terminate the process.
  std::thread worker([&] {
    goSafe("drift-watcher", &logger, [&] { ++cancels; }, &panicked, [] { throw std::runtime_error("boom"); });
  });
  worker.join();
  EXPECT_TRUE(panicked.load());
  EXPECT_EQ(cancels, 1);
  std::string text = Read("crash.log");
  std::string first = text.substr(0, text.find('\n'));
  // The first line is the bracketed timestamp, ending in Z or a ±hh:mm offset, followed by the
  // fields in fixed order.
  EXPECT_THAT(first, MatchesRegex(R"(\[[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}(Z|[+-][0-9]{2}:[0-9]{2})\] )"
                                  R"(panic version=1\.2\.3 gateway=g-1 goroutine=drift-watcher panic=boom)"));
  // The stack text ends with its own newline and the format adds one more, so the file ends in an
  // empty line.
  EXPECT_THAT(text, testing::EndsWith("\n\n")) << "stack, then an empty line";
  EXPECT_GT(std::count(text.begin(), text.end(), '\n'), 3) << "a stack follows the first line";
  EXPECT_THAT(logs.lines, HasSubstr("\"msg\":\"goroutine panic\""));
  EXPECT_THAT(logs.lines, HasSubstr("\"goroutine\":\"drift-watcher\""));
  struct stat st;
  ASSERT_EQ(::stat((dir_ / "crash.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST_F(CrashLogTest, NormalReturnPassesThrough) {
  crashLogger logger((dir_ / "crash.log").string(), "v", "");
  std::atomic<bool> panicked{false};
  bool ran = false, cancelled = false;
  goSafe("hub-sync", &logger, [&] { cancelled = true; }, &panicked, [&] { ran = true; });
  EXPECT_TRUE(ran);
  EXPECT_FALSE(cancelled);
  EXPECT_FALSE(panicked.load());
  // With no fault, the crash file is never opened, so it is not created.
  EXPECT_FALSE(std::filesystem::exists(dir_ / "crash.log"));
}

TEST_F(CrashLogTest, NoLoggerStillFlagsAndCancels) {
  CaptureLog logs;
  std::atomic<bool> panicked{false};
  bool cancelled = false;
  // Throwing an int takes the catch-all branch, which records "unknown exception".
  goSafe("update-checker", nullptr, [&] { cancelled = true; }, &panicked, [] { throw 42; });
  EXPECT_TRUE(panicked.load());
  EXPECT_TRUE(cancelled);
  EXPECT_THAT(logs.lines, HasSubstr("goroutine panic (no crash logger)"));
  // Absent flag and cancel are allowed.
  goSafe("x", nullptr, nullptr, nullptr, [] { throw std::logic_error("y"); });
}

TEST_F(CrashLogTest, ExitRecordEscapesAndStaysOneLine) {
  CaptureLog logs;
  crashLogger logger((dir_ / "crash.log").string(), "dev", "");
  logger.logExit(base::New("read \"stdin\":\nbroken"));
  std::string text = Read("crash.log");
  // The quotes and newline of the message come out escaped, so the only raw newline is the one
  // ending the record.
  EXPECT_THAT(text, MatchesRegex(R"(\[[^]]+\] exit_error version=dev gateway= error="read \\"stdin\\":\\nbroken"
)"));
  EXPECT_THAT(logs.lines, HasSubstr("\"msg\":\"unexpected exit\""));
}

TEST_F(CrashLogTest, ExistingFileKeepsModeAndRecords) {
  std::string path = (dir_ / "crash.log").string();
  {
    std::ofstream f(path);
    f << "earlier\n";
  }
  ::chmod(path.c_str(), 0640);
  crashLogger logger(path, "v", "g");
  logger.appendCrashLog("later\n");
  EXPECT_EQ(Read("crash.log"), "earlier\nlater\n");
  struct stat st;
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
}

TEST_F(CrashLogTest, UnwritableStateDirStillFlagsAndCancels) {
  if (::geteuid() == 0) {
    // root ignores directory permissions; use a path under a file instead.
  }
  CaptureLog logs;
  // A plain file sits where a directory is needed, so opening blocker/crash.log fails whatever the
  // user's privileges. The fault must still set the flag and cancel.
  std::string blocker = (dir_ / "file").string();
  std::ofstream(blocker) << "x";
  crashLogger logger(blocker + "/crash.log", "v", "g");
  std::atomic<bool> panicked{false};
  bool cancelled = false;
  goSafe("seed-auth-sweep", &logger, [&] { cancelled = true; }, &panicked, [] { throw std::runtime_error("z"); });
  EXPECT_TRUE(panicked.load());
  EXPECT_TRUE(cancelled);
  EXPECT_THAT(logs.lines, HasSubstr("crash.log open failed"));
}

TEST_F(CrashLogTest, ConcurrentFaultsDoNotInterleave) {
  crashLogger logger((dir_ / "crash.log").string(), "v", "g");
  std::atomic<bool> panicked{false};
  std::vector<std::thread> threads;
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&, i] {
      // Each thread throws a 200-character run of its own letter. Finding every run intact and
      // newline-terminated shows that no two records were mixed.
      goSafe("w" + std::to_string(i), &logger, nullptr, &panicked,
             [i] { throw std::runtime_error(std::string(200, static_cast<char>('a' + i))); });
    });
  }
  for (auto& t : threads) t.join();
  std::string text = Read("crash.log");
  for (int i = 0; i < 8; ++i) {
    std::string run(200, static_cast<char>('a' + i));
    EXPECT_THAT(text, HasSubstr("goroutine=w" + std::to_string(i) + " panic=" + run + "\n"));
  }
}

TEST(LogErr, FallsBackToStderrWhenLoggingThrows) {
  // A handler whose Handle throws forces logErr into its fallback. The integer stack attribute
  // then appears as plain 3.
  struct Throwing : log::Handler {
    bool Enabled(const base::Context&, log::Level) const override { return true; }
    void Handle(const base::Context&, const log::Record&) override { throw std::runtime_error("sink gone"); }
    std::shared_ptr<log::Handler> WithAttrs(log::Attrs) const override { return nullptr; }
    std::shared_ptr<log::Handler> WithGroup(std::string) const override { return nullptr; }
  };
  log::Logger saved = log::Default();
  log::SetDefault(log::Logger(std::make_shared<Throwing>()));
  ::testing::internal::CaptureStderr();
  logErr("auto-link diagnostics panic", {{"panic", "x"}, {"stack", 3}});
  std::string err = ::testing::internal::GetCapturedStderr();
  // The previous default is restored right after the call, so nothing else logs through the
  // throwing handler.
  log::SetDefault(saved);
  EXPECT_EQ(err, "auto-link diagnostics panic [panic x stack 3]\n");
}

}  // namespace
}  // namespace orvik::cli::commands
