/*
 * Exercises `orvik update` end to end against a fake signed release server. Each test gets a
 * private home and temp directory holding version 1.0.0 as a shell-script executable, with the
 * updater's global hook functions swapped for test doubles and restored afterwards. The tests
 * cover a successful update, the prompt, check-only mode, and a table of failures that must leave
 * 1.0.0 intact. They also cover ordinary and package-owned installs, a SIGKILL during the rename,
 * and the background update-checker worker feeding the shutdown hand-off hooks of `start`.
 */
#include "src/modes/cli/commands/update.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include "lib/base/crypto.h"
#include "lib/base/process.h"
#include "lib/base/strings.h"
#include "src/config/config.h"
#include "src/modes/cli/commands/start.h"
#include "src/testing/temp_dir.h"
#include "src/update/managed.h"
#include "src/update/release_test_util.h"
#include "src/update/update.h"

namespace orvik::cli::commands {
namespace {

using ::testing::HasSubstr;
using testing_util::ReadText;
using testing_util::ScopedEnv;
using testing_util::TempDir;
using testing_util::WriteText;
using EnvVars = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Build is an executable of one version: `version --short` prints it and
// `_selfcheck` exits with selfcheck_code.
std::string Build(const std::string& version, int selfcheck_code = 0) {
  // The script switches on its first argument only, so `version --short` echoes the version and
  // `_selfcheck` exits with the given code; any other argument does nothing and exits 0.
  return "#!/bin/sh\ncase \"$1\" in\n  _selfcheck) exit " + std::to_string(selfcheck_code) + ";;\n  version) echo " +
         version + ";;\nesac\n";
}

std::string VersionOf(const std::string& exe) {
  // The path is single-quoted because it goes through a shell command line; the trailing newline
  // from echo is trimmed, so a good build yields exactly "1.0.0".
  return std::string(base::TrimSpace(update::Output("'" + exe + "' version --short")));
}

// UpdateCommandTest: a private HOME with version 1.0.0 installed as the
// managed runtime (the running executable, as far as the updater is
// concerned) and a release server offering 2.0.0.
class UpdateCommandTest : public ::testing::Test {
 public:
  // env_ is declared after home_, tmp_ and server_, and members initialize in declaration order,
  // so the paths and server URL read here already exist; unsetting ORVIK_NO_UPDATE_CHECK and
  // ORVIK_PROFILE keeps the caller's environment from changing what runUpdate does.
  UpdateCommandTest()
      : env_(EnvVars{{"HOME", home_.path()},
                     {"XDG_CONFIG_HOME", home_.Join(".config")},
                     {"XDG_DATA_HOME", home_.Join("data")},
                     {"TMPDIR", tmp_.path()},
                     {"ORVIK_CDN_BASE", server_.URL()},
                     {"ORVIK_NO_UPDATE_CHECK", std::nullopt},
                     {"ORVIK_PROFILE", std::nullopt}}) {
    // Every global hook replaced below is saved first and put back in the destructor, so one
    // test's doubles never reach the next test.
    saved_key_ = update::releasePublicKey;
    update::releasePublicKey = [this] { return key_.Public(); };
    saved_exe_ = update::currentExecutable;
    saved_ids_ = update::processIDs;
    // Only when the suite runs as root does the updater see the IDs 4242 instead of the real ones.
    if (::geteuid() == 0) update::processIDs = [] { return update::ProcessIDs{4242, 4242}; };
    saved_owner_ = update::packageOwner;
    // An empty owner means no package claims any path; the package-owner test overrides this for
    // one path.
    update::packageOwner = [](const std::string&) { return std::string(); };
    saved_refresh_ = refreshLegacyFunc;
    // The legacy refresh does nothing but count its calls into refreshes_, which tests compare
    // with the number of triggers they expect.
    refreshLegacyFunc = [this](const base::Context&, const config::Config&, std::function<void(const std::string&)>) {
      ++refreshes_;
      return base::Ok();
    };
    saved_read_ = updateReadLine;
    saved_interactive_ = updateInteractive;
    // With no terminal reported, runUpdate never offers sudo during a test.
    updateInteractive = [] { return false; };
    // Saved so rows that shrink the download limits, like the oversized-archive row, can restore
    // them.
    saved_limits_ = update::limits;
    testing_util::MakeDirs(home_.Join("data/orvik/bin"));
    exe_ = home_.Join("data/orvik/bin/orvik");
    WriteText(exe_, Build("1.0.0"), 0755);
    // The updater treats exe_ as the running executable; the lambda reads the member at call time,
    // so a test can point exe_ elsewhere after construction, as the in-place and package-owner
    // tests do.
    update::currentExecutable = [this]() -> base::Result<std::string> { return exe_; };
    server_.Put("/VERSION", "v2.0.0\n");
    // The server announces v2.0.0 and serves a 2.0.0 archive signed with key_, the key
    // releasePublicKey now returns.
    server_.Release(key_, "2.0.0", update::TarGz({{"orvik", Build("2.0.0")}}));
  }
  ~UpdateCommandTest() override {
    update::releasePublicKey = saved_key_;
    update::currentExecutable = saved_exe_;
    update::processIDs = saved_ids_;
    update::packageOwner = saved_owner_;
    update::limits = saved_limits_;
    refreshLegacyFunc = saved_refresh_;
    updateReadLine = saved_read_;
    updateInteractive = saved_interactive_;
  }

  int Run(bool check_only, bool yes) {
    ::testing::internal::CaptureStderr();
    // stderr is captured around the whole run because runUpdate writes all progress lines and
    // errors there; the running version is always 1.0.0.
    int code = runUpdate("1.0.0", check_only, yes);
    err_ = ::testing::internal::GetCapturedStderr();
    return code;
  }
  void ExpectOldWorking() {
    EXPECT_EQ(VersionOf(exe_), "1.0.0");
    EXPECT_EQ(ReadText(exe_), Build("1.0.0"));
    // An empty TMPDIR shows that no download or staging file was left behind.
    EXPECT_THAT(testing_util::ListDir(tmp_.path()), ::testing::IsEmpty());
  }

  TempDir home_, tmp_;
  update::FakeReleaseServer server_;
  update::SigningKey key_, other_key_;
  ScopedEnv env_;
  std::string exe_, err_;
  int refreshes_ = 0;
  std::function<std::string()> saved_key_;
  std::function<base::Result<std::string>()> saved_exe_;
  std::function<update::ProcessIDs()> saved_ids_;
  std::function<std::string(const std::string&)> saved_owner_;
  decltype(refreshLegacyFunc) saved_refresh_;
  decltype(updateReadLine) saved_read_;
  decltype(updateInteractive) saved_interactive_;
  update::Limits saved_limits_;
};

TEST_F(UpdateCommandTest, UpdatesTheManagedRuntimeFromAToB) {
  ASSERT_EQ(Run(false, true), 0) << err_;
  EXPECT_EQ(VersionOf(exe_), "2.0.0");
  EXPECT_THAT(err_, HasSubstr("Checking for updates...\n"));
  EXPECT_THAT(err_, HasSubstr("Update available:  v1.0.0 → v2.0.0"));
  EXPECT_THAT(err_, HasSubstr("Downloading and installing...\nUpdated to v2.0.0. Restart any running Orvik instances.\n"));
  // The one entry in backups is the replaced 1.0.0 of the managed runtime.
  EXPECT_EQ(testing_util::ListDir(home_.Join("data/orvik/bin/backups")).size(), 1u);
  EXPECT_EQ(refreshes_, 2);  // "update" before, "update-post-apply" after
  EXPECT_THAT(testing_util::ListDir(tmp_.path()), ::testing::IsEmpty());
}

TEST_F(UpdateCommandTest, PromptAnswers) {
  struct Row {
    std::optional<std::string> answer;
    bool installs;
  } rows[] = {{"n", false}, {" No ", false}, {"later", false}, {"Y", true}};
  for (const auto& r : rows) {
    SCOPED_TRACE(r.answer.value_or("<eof>"));
    // The executable is rewritten so each row starts from 1.0.0, whatever an earlier row
    // installed.
    WriteText(exe_, Build("1.0.0"), 0755);
    updateReadLine = [&] { return r.answer; };
    ASSERT_EQ(Run(false, false), 0) << err_;
    EXPECT_THAT(err_, HasSubstr("Install update? [Y/n] "));
    EXPECT_EQ(VersionOf(exe_), r.installs ? "2.0.0" : "1.0.0");
    if (!r.installs) {
      EXPECT_THAT(err_, HasSubstr("Update skipped.\n"));
    }
  }
}

TEST_F(UpdateCommandTest, CheckOnlyWritesOnlyTheCache) {
  ASSERT_EQ(Run(true, false), 0);
  EXPECT_THAT(err_, HasSubstr("Run `orvik update` to install.\n"));
  // Zero refreshes: a check-only run reaches neither legacy-refresh trigger.
  EXPECT_EQ(refreshes_, 0);
  ExpectOldWorking();
  // The cached result written here is what PrintUpdateNotification later reads.
  EXPECT_TRUE(testing_util::Exists(home_.Join(".config/orvik/update-check.json")));
}

TEST_F(UpdateCommandTest, EveryFailedUpdateLeavesTheOldExecutableWorking) {
  struct Row {
    const char* name;
    std::function<void(UpdateCommandTest&)> setup;
    std::string want;
  } rows[] = {
      {"tampered archive",
       [](UpdateCommandTest& t) {
         // The archive is replaced after signing, so its bytes no longer match the signed checksum
         // list.
         t.server_.Put("/v2.0.0/orvik_2.0.0_linux_amd64.tar.gz", update::TarGz({{"orvik", "#!/bin/sh\necho evil\n"}}));
       },
       "Update failed: checksum mismatch: expected "},
      {"wrong signature",
       [](UpdateCommandTest& t) { t.server_.Release(t.other_key_, "2.0.0", update::TarGz({{"orvik", Build("2.0.0")}})); },
       "Update failed: fetch checksums: signature verification failed"},
      {"http base",
       [](UpdateCommandTest&) { ::setenv("ORVIK_CDN_BASE", "http://releases.example.com", 1); },
       "Update check failed: create request: release server address \"http://releases.example.com\" is not https"},
      {"oversized archive", [](UpdateCommandTest&) { update::limits.archive_bytes = 64; },
       "Update failed: checksum mismatch: expected "},
      {"failing self-check",
       [](UpdateCommandTest& t) { t.server_.Release(t.key_, "2.0.0", update::TarGz({{"orvik", Build("2.0.0", 1)}})); },
       "; restored previous managed runtime"},
      {"version that is not the one announced",
       [](UpdateCommandTest& t) { t.server_.Release(t.key_, "2.0.0", update::TarGz({{"orvik", Build("1.9.0")}})); },
       "Update failed: managed runtime reports version \"1.9.0\" after installing \"v2.0.0\"; restored previous managed runtime"},
  };
  // Each row first restores the good server address, the signed 2.0.0 release and the default
  // limits, so one row's setup never leaks into the next; the ScopedEnv also undoes the setenv of
  // the http row.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    ScopedEnv keep(EnvVars{{"ORVIK_CDN_BASE", server_.URL()}});
    server_.Release(key_, "2.0.0", update::TarGz({{"orvik", Build("2.0.0")}}));
    update::limits = saved_limits_;
    r.setup(*this);
    // Every failure, whether during the check or the install, gives exit code 1 and must leave
    // 1.0.0 in place with TMPDIR empty.
    EXPECT_EQ(Run(false, true), 1);
    EXPECT_THAT(err_, HasSubstr(r.want));
    ExpectOldWorking();
  }
}

TEST_F(UpdateCommandTest, InPlaceUpdateOfAnOrdinaryInstall) {
  testing_util::MakeDirs(home_.Join("tools"));
  exe_ = home_.Join("tools/orvik");
  // Mode 0750 instead of 0755 shows that the in-place replacement keeps the original permissions.
  WriteText(exe_, Build("1.0.0"), 0750);
  ASSERT_EQ(Run(false, true), 0) << err_;
  EXPECT_EQ(VersionOf(exe_), "2.0.0");
  EXPECT_EQ(testing_util::ModeOf(exe_), 0750u);
  // An install outside the managed runtime directory gets no backups directory.
  EXPECT_FALSE(testing_util::Exists(home_.Join("data/orvik/bin/backups")));
}

TEST_F(UpdateCommandTest, PackageOwnedExecutableIsLeftToThePackageManager) {
  testing_util::MakeDirs(home_.Join("tools"));
  exe_ = home_.Join("tools/orvik");
  WriteText(exe_, Build("1.0.0"), 0755);
  // Only exe_ is reported as owned by the package "orvik", so the update must refuse and point to
  // the package manager.
  update::packageOwner = [this](const std::string& p) { return p == exe_ ? std::string("orvik") : std::string(); };
  EXPECT_EQ(Run(false, true), 1);
  EXPECT_THAT(err_, HasSubstr("Update failed: " + exe_ +
                              " belongs to the package orvik; update it with your package manager "
                              "(sudo apt-get install --only-upgrade orvik)"));
  ExpectOldWorking();
}

// The kill test runs the update in a child copy of this test binary, which
// stops right before the new executable would be renamed into place.
TEST_F(UpdateCommandTest, KillHelper) {
  // The child finds the parent's executable and data directory through these two variables; run
  // directly, the test is skipped.
  if (!std::getenv("ORVIK_KILL_HELPER_EXE")) GTEST_SKIP() << "runs only as the child of the kill test";
  // The parent's installation; the release comes from this process's own
  // server.
  exe_ = std::getenv("ORVIK_KILL_HELPER_EXE");
  ::setenv("XDG_DATA_HOME", std::getenv("ORVIK_KILL_HELPER_DATA"), 1);
  // The rename hook announces itself on stdout and then blocks in pause() until a signal, so the
  // parent can kill the child at exactly the step before the new file would replace the old one.
  update::replaceRename = [](const std::string&, const std::string&) -> base::Status {
    std::fputs("renaming\n", stdout);
    std::fflush(stdout);
    ::pause();
    return base::Ok();
  };
  // The result is ignored because the parent kills the process before runUpdate can return.
  runUpdate("1.0.0", false, true);
}

TEST_F(UpdateCommandTest, KillDuringReplacementLeavesTheOldExecutableWorking) {
  base::ProcessOptions o;
  // The child is this same test binary, found through /proc/self/exe, limited to the helper test.
  o.argv = {std::filesystem::read_symlink("/proc/self/exe").string(),
            "--gtest_filter=UpdateCommandTest.KillHelper"};
  auto env = base::Environ();
  env.push_back("ORVIK_KILL_HELPER_EXE=" + exe_);
  env.push_back("ORVIK_KILL_HELPER_DATA=" + home_.Join("data"));
  o.env = env;
  o.stdout_mode = base::Stdio::kPipe;
  auto child = base::Process::Start(o);
  ASSERT_TRUE(child.has_value());
  std::string seen;
  char buf[256];
  // Reads the child's stdout until the marker appears; a read of zero or less means the child
  // exited or failed before the rename, and the test fails showing what it printed.
  while (seen.find("renaming\n") == std::string::npos) {
    ssize_t n = ::read(child->stdout_fd(), buf, sizeof buf);
    ASSERT_GT(n, 0) << seen;
    seen.append(buf, static_cast<size_t>(n));
  }
  ASSERT_TRUE(child->Signal(SIGKILL));
  auto status = child->Wait();
  ASSERT_TRUE(status.has_value());
  // The wait confirms the child died from SIGKILL rather than exiting, so none of its own cleanup
  // ran.
  EXPECT_EQ(status->signal, SIGKILL);
  EXPECT_EQ(VersionOf(exe_), "1.0.0");
  EXPECT_EQ(ReadText(exe_), Build("1.0.0"));
}

TEST_F(UpdateCommandTest, WorkerRecordsAndDownloadsEachReleaseOnce) {
  UpdateCheckerTiming saved = updateCheckerTiming;
  // No first delay and a 20 ms interval let three checks happen quickly.
  updateCheckerTiming.first_delay = std::chrono::milliseconds(0);
  config::Config cfg = config::DefaultConfig();
  cfg.Update.CheckInterval = "20ms";
  pendingUpdateState state;
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ::testing::internal::CaptureStderr();
  std::thread worker([&, ctx = ctx] { runUpdateChecker(ctx, "1.0.0", cfg, state); });
  // Three checks or more, one download.
  while (server_.Hits("/VERSION") < 3) ctx.WaitFor(std::chrono::milliseconds(5));
  cancel();
  worker.join();
  std::string err = ::testing::internal::GetCapturedStderr();
  updateCheckerTiming = saved;
  EXPECT_EQ(err, "");
  // One archive fetch across three or more checks shows the downloader reusing the verified file
  // when the same version is found again.
  EXPECT_EQ(server_.Hits("/v2.0.0/orvik_2.0.0_linux_amd64.tar.gz"), 1);
  ASSERT_TRUE(state.result.has_value());
  EXPECT_EQ(state.result->LatestVersion, "v2.0.0");
  ASSERT_FALSE(state.binaryPath.empty());

  // The shutdown's managed hand-off through the real hooks.
  StartHooks hooks;
  InstallUpdateStartHooks(hooks);
  // With the default config the managed update applies, and installing the recorded download with
  // the expected version must turn exe_ into 2.0.0.
  ASSERT_TRUE(hooks.ShouldApplyManagedUpdate(cfg));
  ASSERT_TRUE(hooks.ApplyDownloadedManaged(base::Context::Background(), state.binaryPath, "v2.0.0"));
  EXPECT_EQ(VersionOf(exe_), "2.0.0");
  // The download outlives the worker, so the test removes it itself before checking that TMPDIR is
  // empty.
  removeDownloadedUpdateBinary(state.binaryPath, nullptr);
  EXPECT_THAT(testing_util::ListDir(tmp_.path()), ::testing::IsEmpty());
}

TEST_F(UpdateCommandTest, WorkerReportsFailuresAndNeverChecksEarly) {
  config::Config cfg = config::DefaultConfig();
  pendingUpdateState state;
  {
    // Cancelled before the first 30 s are up: no contact at all.
    auto [ctx, cancel] = base::WithCancel(base::Context::Background());
    cancel();
    // With the context already cancelled, the default 30 s first delay ends at once and the worker
    // returns without any request.
    runUpdateChecker(ctx, "1.0.0", cfg, state);
    EXPECT_EQ(server_.Hits("/VERSION"), 0);
  }
  UpdateCheckerTiming saved = updateCheckerTiming;
  updateCheckerTiming.first_delay = std::chrono::milliseconds(0);
  // Removing the archive makes the version check succeed but the download answer 404.
  server_.Remove("/v2.0.0/orvik_2.0.0_linux_amd64.tar.gz");
  std::mutex mu;
  std::condition_variable cv;
  bool checked = false;
  updateCheckerTiming.checked = [&] {
    std::lock_guard lock(mu);
    checked = true;
    cv.notify_all();
  };
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  ::testing::internal::CaptureStderr();
  std::thread worker([&, ctx = ctx] { runUpdateChecker(ctx, "1.0.0", cfg, state); });
  {
    // Cancelled only once the first check has reported: a check cut short
    // by the cancellation would stay quiet.
    std::unique_lock lock(mu);
    // Waiting for the checked callback before cancelling ensures the error was printed, since
    // errors from a check cut short by cancellation stay silent.
    cv.wait(lock, [&] { return checked; });
  }
  EXPECT_EQ(server_.Hits("/v2.0.0/orvik_2.0.0_linux_amd64.tar.gz"), 1);
  // The check interval is a day, so nothing more happens until cancelled.
  cancel();
  worker.join();
  std::string err = ::testing::internal::GetCapturedStderr();
  updateCheckerTiming = saved;
  EXPECT_THAT(err, HasSubstr("Update download error: download archive: HTTP 404"));
  ASSERT_TRUE(state.result.has_value());
  // The result is recorded before the download starts, so it is present even though binaryPath
  // stays empty after the failed download.
  EXPECT_TRUE(state.binaryPath.empty());
}

}  // namespace
}  // namespace orvik::cli::commands
