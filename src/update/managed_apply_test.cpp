/*
 * Tests ApplyDownloadedManaged, which installs a downloaded executable as the managed runtime
 * under the data home's orvik/bin directory. Each test gets a fresh HOME and XDG_DATA_HOME through
 * ScopedEnv. Release writes a shell script that answers the self-check and `version --short`, so
 * the real checks run against it. When the suite runs as root, the fixture swaps the global
 * processIDs hook, and its destructor restores the saved one, including after tests that replace
 * the hook themselves. The cases cover refusal before anything is created, a first install,
 * rollback after failed checks, skipping an identical file, backup pruning, and linked or
 * foreign-owned runtime directories.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include "src/testing/temp_dir.h"
#include "src/update/managed.h"

namespace orvik::update {
namespace {

using testing_util::ReadText;
using testing_util::ScopedEnv;
using testing_util::TempDir;
using testing_util::WriteText;
using EnvVars = std::vector<std::pair<std::string, std::optional<std::string>>>;

// Release writes an executable that answers the self-check with exit code
// `selfcheck_code` and `version --short` with `version`.
std::string Release(const TempDir& dir, const std::string& name, const std::string& version, int selfcheck_code = 0) {
  // The script exits 9 unless ORVIK_BOOTSTRAP_IN_PROGRESS is 1, so a passing self-check also
  // proves the installer set that variable.
  std::string path = dir.Join(name);
  // The download is written with mode 0600; FirstInstallRunsTheRealChecks expects the installed
  // copy to end up at 0755.
  WriteText(path,
            "#!/bin/sh\n"
            "case \"$1\" in\n"
            "  _selfcheck) [ \"$ORVIK_BOOTSTRAP_IN_PROGRESS\" = 1 ] || exit 9; echo broken; exit " +
                std::to_string(selfcheck_code) +
                ";;\n"
                "  version) echo " +
                version + ";;\n"
                "esac\n",
            0600);
  return path;
}

class ManagedApplyTest : public ::testing::Test {
 public:
  ManagedApplyTest() : env_(EnvVars{{"HOME", home_.path()}, {"XDG_DATA_HOME", home_.Join("data")}}) {
    // saved_ids_ keeps the hook the destructor puts back; tests that assign processIDs depend on
    // this restore.
    saved_ids_ = processIDs;
    // The privilege refusal would stop every case when the suite runs as
    // root; ownership is still checked against the real effective id.
    if (::geteuid() == 0) processIDs = [] { return ProcessIDs{4242, 4242}; };
  }
  ~ManagedApplyTest() override { processIDs = saved_ids_; }

  // Mirrors the data/orvik/bin/orvik layout that ManagedRuntimePath derives from XDG_DATA_HOME.
  std::string Managed() const { return home_.Join("data/orvik/bin/orvik"); }
  std::vector<std::string> Backups() const {
    // A missing backups directory counts as no backups, so tests can check for empty before any
    // replacement has happened.
    if (!testing_util::Exists(home_.Join("data/orvik/bin/backups"))) return {};
    return testing_util::ListDir(home_.Join("data/orvik/bin/backups"));
  }

  // home_ must be declared before env_, because env_'s initializer reads home_.path() and members
  // are initialized in declaration order.
  TempDir home_, downloads_;
  ScopedEnv env_;
  std::function<ProcessIDs()> saved_ids_;
};

TEST_F(ManagedApplyTest, RefusesBeforeTouchingAnything) {
  std::string bin = Release(downloads_, "new", "1.5.0");
  struct Row {
    const char* name;
    ProcessIDs ids;
    std::string managed_path;
    std::string want;
  } rows[] = {
      {"root", {0, 0}, "", "managed install disabled for privileged process"},
      {"setuid", {1000, 1001}, "", "managed install disabled for uid/euid mismatch: uid=1000 euid=1001"},
      {"outside root", {4242, 4242}, home_.Join("elsewhere/orvik"),
       "managed runtime path " + home_.Join("elsewhere/orvik") + " is outside runtime root " + home_.Join("data/orvik")},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    // For the euid 4242 row, a non-root run keeps the real ids, so only the path check can refuse.
    // Under root, the row's 4242 ids are installed by the else branch.
    if (r.ids.euid == 4242 && ::geteuid() != 0) {
      processIDs = saved_ids_;
    } else {
      processIDs = [ids = r.ids] { return ids; };
    }
    ManagedApplyOptions o;
    o.ManagedPath = r.managed_path;
    auto st = ApplyDownloadedManaged(base::Context::Background(), bin, o);
    ASSERT_FALSE(st.has_value());
    EXPECT_EQ(st.error().message(), r.want);
    // The data directory must not exist afterwards, which shows each refusal happens before any
    // directory is made.
    EXPECT_FALSE(testing_util::Exists(home_.Join("data")));
  }
}

TEST_F(ManagedApplyTest, FirstInstallRunsTheRealChecks) {
  std::string bin = Release(downloads_, "new", "1.5.0");
  ManagedApplyOptions o;
  // The leading "v" differs from the script's "1.5.0" output; the install must still accept it as
  // the same version.
  o.ExpectedVersion = "v1.5.0";
  auto st = ApplyDownloadedManaged(base::Context::Background(), bin, o);
  ASSERT_TRUE(st.has_value()) << st.error().message();
  EXPECT_EQ(ReadText(Managed()), ReadText(bin));
  EXPECT_EQ(testing_util::ModeOf(Managed()), 0755u);
  EXPECT_EQ(testing_util::ModeOf(home_.Join("data/orvik/bin")), 0700u);
  EXPECT_TRUE(Backups().empty());
  // The lock file stays in bin after a successful install, and no backups directory is created on
  // a first install.
  EXPECT_TRUE(testing_util::Exists(bin));  // the caller removes the download
  EXPECT_THAT(testing_util::ListDir(home_.Join("data/orvik/bin")),
              ::testing::UnorderedElementsAre("orvik", ".orvik-update.lock"));
}

TEST_F(ManagedApplyTest, FailedChecksRollBack) {
  // A first install that fails its self-check is removed.
  auto st = ApplyDownloadedManaged(base::Context::Background(), Release(downloads_, "bad", "1.5.0", 3));
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "managed runtime self-check failed: run selfcheck: exit status 3: broken; removed invalid managed runtime");
  EXPECT_FALSE(testing_util::Exists(Managed()));

  // This good install becomes the previous runtime that the version-mismatch case below must
  // restore.
  std::string good = Release(downloads_, "good", "1.4.0");
  ASSERT_TRUE(ApplyDownloadedManaged(base::Context::Background(), good).has_value());

  // A version that does not match puts the previous executable back and
  // keeps its backup.
  ManagedApplyOptions o;
  o.ExpectedVersion = "1.5.0";
  st = ApplyDownloadedManaged(base::Context::Background(), Release(downloads_, "liar", "1.4.9"), o);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(),
            "managed runtime reports version \"1.4.9\" after installing \"1.5.0\"; restored previous managed runtime");
  EXPECT_EQ(ReadText(Managed()), ReadText(good));
  // The backup of the good runtime made before the failed swap is kept, not deleted during the
  // restore.
  EXPECT_THAT(Backups(), ::testing::SizeIs(1));
  EXPECT_THAT(testing_util::ListDir(home_.Join("data/orvik/bin")),
              ::testing::UnorderedElementsAre("orvik", "backups", ".orvik-update.lock"));
}

TEST_F(ManagedApplyTest, IdenticalFileSkipsEverything) {
  std::string bin = Release(downloads_, "new", "1.5.0");
  ASSERT_TRUE(ApplyDownloadedManaged(base::Context::Background(), bin).has_value());
  ::chmod(Managed().c_str(), 0700);
  int checks = 0;
  ManagedApplyOptions o;
  o.SelfCheck = [&](const base::Context&, const std::string&, const std::string&) -> base::Status {
    ++checks;
    return base::Ok();
  };
  ASSERT_TRUE(ApplyDownloadedManaged(base::Context::Background(), bin, o).has_value());
  // Matching contents skip the self-check entirely, leave the 0700 mode untouched and make no
  // backup.
  EXPECT_EQ(checks, 0);
  EXPECT_EQ(testing_util::ModeOf(Managed()), 0700u);
  EXPECT_TRUE(Backups().empty());
}

TEST_F(ManagedApplyTest, KeepsTheNewestThreeBackups) {
  testing_util::MakeDirs(home_.Join("data/orvik/bin/backups"));
  // A file that is not a runtime backup is left alone by pruning; it is still present among the
  // four entries below.
  WriteText(home_.Join("data/orvik/bin/backups/notes.txt"), "mine");
  std::vector<std::string> sources;
  for (int i = 0; i < 6; ++i) {
    std::string bin = Release(downloads_, "v" + std::to_string(i), "1." + std::to_string(i) + ".0");
    ManagedApplyOptions o;
    o.Source = "test";
    // The Source option reaches the self-check hook as its third argument.
    o.SelfCheck = [](const base::Context&, const std::string&, const std::string& source) -> base::Status {
      EXPECT_EQ(source, "test");
      return base::Ok();
    };
    ASSERT_TRUE(ApplyDownloadedManaged(base::Context::Background(), bin, o).has_value());
    sources.push_back(ReadText(bin));
  }
  auto backups = Backups();
  // The test assumes backup names sort in creation order, so index 1+i lines up with sources[2+i].
  // "notes.txt" sorts first because 'n' precedes 'o'.
  std::sort(backups.begin(), backups.end());
  ASSERT_EQ(backups.size(), 4u);
  EXPECT_EQ(backups.front(), "notes.txt");
  // Six installs leave five backups of the first five; the newest three stay.
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(backups[1 + i]);
    EXPECT_THAT(backups[1 + i], ::testing::StartsWith("orvik.backup."));
    EXPECT_EQ(ReadText(home_.Join("data/orvik/bin/backups/" + backups[1 + i])), sources[2 + i]);
  }
}

TEST_F(ManagedApplyTest, RefusesLinkedOrForeignRuntime) {
  TempDir real;
  ::symlink(real.path().c_str(), home_.Join("data").c_str());  // a linked data home is fine
  std::string bin = Release(downloads_, "new", "1.5.0");
  ASSERT_TRUE(ApplyDownloadedManaged(base::Context::Background(), bin).has_value());

  TempDir other;
  ScopedEnv linked_root(EnvVars{{"XDG_DATA_HOME", other.path()}});
  ::symlink(real.Join("orvik").c_str(), other.Join("orvik").c_str());
  auto st = ApplyDownloadedManaged(base::Context::Background(), bin);
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().message(), "managed runtime path " + other.Join("orvik") + " must not be a symlink");

  if (::geteuid() != 0) return;  // only root can hand a directory to another user
  ScopedEnv back(EnvVars{{"XDG_DATA_HOME", home_.Join("data")}});
  // Under root the fixture reports euid 4242, yet the message expects uid 0, showing that
  // ownership compares against the real effective id.
  ASSERT_EQ(::chown(real.Join("orvik/bin").c_str(), 4343, 4343), 0);
  st = ApplyDownloadedManaged(base::Context::Background(), Release(downloads_, "newer", "1.6.0"));
  ASSERT_FALSE(st.has_value());
  EXPECT_THAT(st.error().message(), ::testing::HasSubstr("owned by uid 4343, expected uid 0"));
}

// An existing bootstrap entry is overwritten in place, and ORVIK_PROFILE is replaced in place
// while ORVIK_PROFILES is kept. Missing entries are appended, bootstrap first. An empty profile
// adds no profile entry.
TEST(SelfCheckEnv, SetsBootstrapAndProfile) {
  EXPECT_THAT(selfCheckEnv({"A=1", "ORVIK_BOOTSTRAP_IN_PROGRESS=0"}, ""),
              ::testing::ElementsAre("A=1", "ORVIK_BOOTSTRAP_IN_PROGRESS=1"));
  EXPECT_THAT(selfCheckEnv({"ORVIK_PROFILE=old", "ORVIK_PROFILES=x"}, "work"),
              ::testing::ElementsAre("ORVIK_PROFILE=work", "ORVIK_PROFILES=x", "ORVIK_BOOTSTRAP_IN_PROGRESS=1"));
  EXPECT_THAT(selfCheckEnv({}, "work"), ::testing::ElementsAre("ORVIK_BOOTSTRAP_IN_PROGRESS=1", "ORVIK_PROFILE=work"));
}

}  // namespace
}  // namespace orvik::update
