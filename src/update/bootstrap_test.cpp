/*
 * Exercises the bootstrap and the legacy refresh against throwaway shell scripts in temporary
 * directories. BootstrapTest points HOME, XDG_DATA_HOME and TMPDIR at temporary directories, stubs
 * packageOwner, and stubs processIDs when running as root. Its Options record the exec instead of
 * replacing the test process, so each bootstrap call ends with the error "exec recorded".
 * LegacyRefreshTest writes a managed runtime of a chosen version and makes the refresh believe it
 * is running as that runtime. The last test runs kManagedRuntimeLauncher itself to check
 * forwarding, the missing-runtime message and, under root, the ownership refusal.
 */
#include "src/update/bootstrap.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "lib/base/process.h"
#include "src/config/config.h"
#include "src/testing/temp_dir.h"

namespace orvik::update {
namespace {

using ::testing::Contains;
using ::testing::HasSubstr;
using testing_util::ReadText;
using testing_util::ScopedEnv;
using testing_util::TempDir;
using testing_util::WriteText;
using EnvVars = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Fake binary: "_selfcheck" exits with selfcheck_code, "version" prints the version, and any other
// command prints "ran" and its arguments. A nonzero selfcheck_code makes the self-check fail.
std::string Script(const std::string& version, int selfcheck_code = 0) {
  return "#!/bin/sh\ncase \"$1\" in\n  _selfcheck) exit " + std::to_string(selfcheck_code) +
         ";;\n  version) echo " + version + ";;\n  *) echo ran \"$@\";;\nesac\n";
}

class BootstrapTest : public ::testing::Test {
 public:
  // The ScopedEnv member is built from home_ and tmp_, which are declared before it and so are
  // constructed first.
  BootstrapTest() : env_(EnvVars{{"HOME", home_.path()}, {"XDG_DATA_HOME", home_.Join("data")}, {"TMPDIR", tmp_.path()}}) {
    saved_ids_ = processIDs;
    // Under root, ensureUnprivilegedProcess would refuse every bootstrap, so the IDs report an
    // ordinary user. The original is saved here and restored in the destructor, like packageOwner.
    if (::geteuid() == 0) processIDs = [] { return ProcessIDs{4242, 4242}; };
    saved_owner_ = packageOwner;
    // No test target belongs to a package unless a test installs its own packageOwner.
    packageOwner = [](const std::string&) { return std::string(); };
    system_ = home_.Join("system-orvik");
    WriteText(system_, Script("1.4.0"), 0755);
  }
  ~BootstrapTest() override {
    processIDs = saved_ids_;
    packageOwner = saved_owner_;
  }

  // Matches the runtime path under XDG_DATA_HOME, which the fixture sets to home_/data.
  std::string Managed() const { return home_.Join("data/orvik/bin/orvik"); }

  // Options classify the fake system executable as a system install and
  // record the hand-over instead of replacing the test process.
  BootstrapOptions Options() {
    BootstrapOptions o;
    o.Executable = system_;
    o.ManagedPath = Managed();
    o.CurrentVersion = "1.4.0";
    o.Args = {"/usr/local/bin/orvik", "start", "--verbose"};
    o.Env = {"PATH=/usr/bin", "ORVIK_BOOTSTRAP_IN_PROGRESS=0"};
    o.Classify = [this](std::string_view p) { return std::string(p == system_ ? kClassSystem : kClassOther); };
    o.SelfCheck = [this](const base::Context& ctx, const std::string& exe, const std::string& source) {
      sources_.push_back(source);
      return RunSelfCheck(ctx, exe, source);
    };
    o.Exec = [this](const std::string& path, const std::vector<std::string>& argv, const std::vector<std::string>& env) {
      exec_path_ = path;
      exec_argv_ = argv;
      exec_env_ = env;
      // Returning an error stands for an exec that came back, so BootstrapUserInstall returns it
      // and the test can inspect what would have run.
      return base::New("exec recorded");
    };
    return o;
  }

  TempDir home_, tmp_;
  ScopedEnv env_;
  std::string system_;
  std::vector<std::string> sources_;
  std::string exec_path_;
  std::vector<std::string> exec_argv_, exec_env_;
  std::function<ProcessIDs()> saved_ids_;
  std::function<std::string(const std::string&)> saved_owner_;
};

TEST_F(BootstrapTest, FirstRunInstallsSelfChecksAndHandsOver) {
  auto st = BootstrapUserInstall(base::Context::Background(), Options());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "exec recorded");
  EXPECT_EQ(ReadText(Managed()), Script("1.4.0"));
  EXPECT_EQ(testing_util::ModeOf(Managed()), 0755u);
  // The seeded bin directory is private to the user.
  EXPECT_EQ(testing_util::ModeOf(home_.Join("data/orvik/bin")), 0700u);
  // Only the installer's self-check ran; there was no existing runtime to check first.
  EXPECT_EQ(sources_, std::vector<std::string>{"bootstrap"});
  EXPECT_EQ(exec_path_, Managed());
  EXPECT_EQ(exec_argv_, (std::vector<std::string>{Managed(), "start", "--verbose"}));
  // The incoming "=0" marker is rewritten in place, not duplicated.
  EXPECT_EQ(exec_env_, (std::vector<std::string>{"PATH=/usr/bin", "ORVIK_BOOTSTRAP_IN_PROGRESS=1"}));
}

TEST_F(BootstrapTest, ExistingRuntimeIsKeptWhenNewerAndReplacedWhenOlder) {
  struct Row {
    const char* name;
    std::string managed_version, current;
    bool replaced;
  } rows[] = {
      {"newer runtime is used untouched", "1.5.0", "1.4.0", false},
      {"same version is used untouched", "1.4.0", "1.4.0", false},
      {"dev system build hands over to any runtime", "1.0.0", "dev", false},
      {"older runtime is replaced first", "1.3.0", "1.4.0", true},
  };
  // The fixture is shared across rows, so each row rewrites the runtime, deletes the backups and
  // clears the recorded sources before running.
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    testing_util::MakeDirs(home_.Join("data/orvik/bin"));
    WriteText(Managed(), Script(r.managed_version), 0755);
    std::filesystem::remove_all(home_.Join("data/orvik/bin/backups"));
    sources_.clear();
    auto o = Options();
    o.CurrentVersion = r.current;
    auto st = BootstrapUserInstall(base::Context::Background(), o);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), "exec recorded");
    EXPECT_EQ(ReadText(Managed()), r.replaced ? Script("1.4.0") : Script(r.managed_version));
    // A backup directory appears only when an older runtime was replaced.
    EXPECT_EQ(testing_util::Exists(home_.Join("data/orvik/bin/backups")), r.replaced);
    // Every row self-checks the existing runtime first, whatever happens after.
    EXPECT_EQ(sources_.front(), "bootstrap-existing");
  }
}

TEST_F(BootstrapTest, NothingHappensOutsideSystemInstallsOrWhenSwitchedOff) {
  auto o = Options();
  // A path the classifier does not call a system install gives success without creating the
  // runtime.
  o.Executable = home_.Join("elsewhere/orvik");
  EXPECT_TRUE(BootstrapUserInstall(base::Context::Background(), o));
  EXPECT_FALSE(testing_util::Exists(Managed()));

  config::Config cfg = config::DefaultConfig();
  {
    // Either ORVIK_NO_UPDATE_CHECK=1 or cfg.Update.Enabled = false must make
    // MaybeBootstrapUserInstall do nothing.
    ScopedEnv off(EnvVars{{"ORVIK_NO_UPDATE_CHECK", "1"}});
    EXPECT_TRUE(MaybeBootstrapUserInstall(base::Context::Background(), &cfg, "1.4.0"));
  }
  cfg.Update.Enabled = false;
  EXPECT_TRUE(MaybeBootstrapUserInstall(base::Context::Background(), &cfg, "1.4.0"));
  EXPECT_FALSE(testing_util::Exists(Managed()));
}

TEST_F(BootstrapTest, PrivilegedProcessIsRefused) {
  // Overrides the fixture's stub so the process looks like root.
  processIDs = [] { return ProcessIDs{0, 0}; };
  auto st = BootstrapUserInstall(base::Context::Background(), Options());
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "managed install disabled for privileged process");
  EXPECT_FALSE(testing_util::Exists(Managed()));
}

TEST_F(BootstrapTest, FailingSelfCheckRemovesTheSeededRuntime) {
  // Exit code 3 from "_selfcheck" makes the freshly installed copy fail. The runtime must then be
  // removed and no exec recorded.
  WriteText(system_, Script("1.4.0", 3), 0755);
  auto st = BootstrapUserInstall(base::Context::Background(), Options());
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(), HasSubstr("seed managed runtime: managed runtime self-check failed"));
  EXPECT_THAT(st.error().message(), HasSubstr("; removed invalid managed runtime"));
  EXPECT_FALSE(testing_util::Exists(Managed()));
  EXPECT_TRUE(exec_path_.empty());
}

class LegacyRefreshTest : public BootstrapTest {
 public:
  LegacyRefreshParts Parts(const std::string& managed_version) {
    testing_util::MakeDirs(home_.Join("data/orvik/bin"));
    WriteText(Managed(), Script(managed_version), 0755);
    LegacyRefreshParts p;
    // The refresh compares this against managed_path, so returning Managed() makes it act as the
    // managed runtime.
    p.executable = [this]() -> base::Result<std::string> { return Managed(); };
    p.managed_path = Managed();
    p.notice = [this](const std::string& text) { notices_.push_back(text); };
    return p;
  }
  std::vector<std::string> notices_;
};

TEST_F(LegacyRefreshTest, ReplacesOnlyOldFullExecutables) {
  testing_util::MakeDirs(home_.Join("sys"));
  std::string old_full = home_.Join("sys/old"), newer = home_.Join("sys/newer"), launcher = home_.Join("sys/launcher"),
              packaged = home_.Join("sys/packaged"), missing = home_.Join("sys/missing");
  WriteText(old_full, Script("0.8.0"), 0755);
  WriteText(newer, Script("9.0.0"), 0755);
  WriteText(launcher, kManagedRuntimeLauncher, 0755);
  WriteText(packaged, Script("0.8.0"), 0755);
  packageOwner = [packaged](const std::string& p) { return p == packaged ? std::string("orvik") : std::string(); };
  config::Config cfg = config::DefaultConfig();

  // 0.8.4 is below the 0.8.5 minimum, so even an old full executable stays as it is.
  auto p = Parts("0.8.4");
  p.targets = {old_full};
  ASSERT_TRUE(refreshLegacySystemInstall(base::Context::Background(), &cfg, p));
  EXPECT_EQ(ReadText(old_full), Script("0.8.0"));

  p = Parts("0.8.5");
  // One target per skip rule plus one that must be replaced: a missing path, an existing launcher,
  // a newer version, a package-owned file and an old full executable.
  p.targets = {missing, launcher, newer, packaged, old_full};
  ASSERT_TRUE(refreshLegacySystemInstall(base::Context::Background(), &cfg, p));
  EXPECT_TRUE(isManagedRuntimeLauncher(old_full));
  EXPECT_EQ(testing_util::ModeOf(old_full), 0755u);
  EXPECT_EQ(ReadText(newer), Script("9.0.0"));
  EXPECT_EQ(ReadText(packaged), Script("0.8.0"));
  EXPECT_FALSE(testing_util::Exists(missing));
  EXPECT_THAT(notices_, Contains(packaged + " belongs to the package orvik; update it with your package manager "
                                            "(sudo apt-get install --only-upgrade orvik)"));
  // The temporary launcher copies must all be cleaned up.
  EXPECT_THAT(testing_util::ListDir(tmp_.path()), ::testing::IsEmpty());
}

TEST_F(LegacyRefreshTest, OnlyTheManagedRuntimeRefreshes) {
  testing_util::MakeDirs(home_.Join("sys"));
  std::string target = home_.Join("sys/old");
  WriteText(target, Script("0.8.0"), 0755);
  config::Config cfg = config::DefaultConfig();
  auto p = Parts("1.0.0");
  p.targets = {target};
  // The process is the system executable, not the runtime, so nothing is refreshed.
  p.executable = [this]() -> base::Result<std::string> { return system_; };
  ASSERT_TRUE(refreshLegacySystemInstall(base::Context::Background(), &cfg, p));
  EXPECT_EQ(ReadText(target), Script("0.8.0"));
}

// RunLauncher runs the launcher with a private HOME and returns its exit
// code and standard error.
std::pair<int, std::string> RunLauncher(const std::string& launcher, const std::string& home) {
  base::ProcessOptions o;
  o.argv = {launcher, "start", "a b"};
  // No XDG_DATA_HOME is passed, so on Linux the launcher looks under $HOME/.local/share.
  o.env = std::vector<std::string>{"HOME=" + home, "PATH=/usr/bin:/bin"};
  o.stdout_mode = o.stderr_mode = base::Stdio::kPipe;
  auto r = base::Run(base::Context::Background(), o, std::chrono::seconds(10));
  if (!r) return {-1, r.error().message()};
  // Standard error comes first, so expected texts read stderr, then stdout.
  return {r->status.code, r->stderr_data + r->stdout_data};
}

TEST_F(LegacyRefreshTest, LauncherForwardsOrExplains) {
  std::string launcher = home_.Join("launcher");
  WriteText(launcher, kManagedRuntimeLauncher, 0755);
  // A HOME without a runtime gives exit code 127 and the two-line message.
  auto [code, out] = RunLauncher(launcher, home_.path() + "/nobody");
  EXPECT_EQ(code, 127);
  EXPECT_EQ(out, "Orvik managed runtime not found at: " + home_.path() + "/nobody/.local/share/orvik/bin/orvik\n"
                 "Run the Orvik installer again.\n");

  std::string runtime = home_.Join(".local/share/orvik/bin/orvik");
  testing_util::MakeDirs(home_.Join(".local/share/orvik/bin"));
  WriteText(runtime, Script("1.0.0"), 0755);
  std::tie(code, out) = RunLauncher(launcher, home_.path());
  EXPECT_EQ(code, 0);
  EXPECT_EQ(out, "ran start a b\n");

  if (::geteuid() == 0) {
    // Root must not run what another user could have written.
    ASSERT_EQ(::chown(runtime.c_str(), 4242, 4242), 0);
    std::tie(code, out) = RunLauncher(launcher, home_.path());
    // 126 is the launcher's refusal code, distinct from 127 for a missing runtime.
    EXPECT_EQ(code, 126);
    EXPECT_THAT(out, HasSubstr("is not owned by root"));
  }
}

}  // namespace
}  // namespace orvik::update
