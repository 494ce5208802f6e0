/*
 * Table tests for the path and policy helpers of the managed runtime. They check that runtime
 * locations follow XDG_DATA_HOME and fall back to HOME/.local/share when it is empty, and that
 * cleanPath normalizes paths lexically. Other tables cover how ClassifyExecutablePath sorts
 * executables into managed, system, Homebrew, dev and other; how config and ORVIK_NO_UPDATE_CHECK
 * gate migration; and how version strings compare. Each row runs under SCOPED_TRACE so a failure
 * names its input.
 */
#include "src/update/managed.h"

#include <gtest/gtest.h>

#include "src/config/config.h"
#include "src/testing/temp_dir.h"

namespace orvik::update {
namespace {

using testing_util::ScopedEnv;
using testing_util::TempDir;

using EnvVars = std::vector<std::pair<std::string, std::optional<std::string>>>;

TEST(ManagedRuntime, PathsFollowTheDataHome) {
  TempDir home;
  {
    ScopedEnv env(EnvVars{{"HOME", home.path()}, {"XDG_DATA_HOME", home.Join("data")}});
    EXPECT_EQ(*ManagedRuntimeDir(), home.Join("data/orvik/bin"));
    EXPECT_EQ(*ManagedRuntimePath(), home.Join("data/orvik/bin/orvik"));
  }
  // An empty XDG_DATA_HOME is treated like an unset one, so the path falls back to
  // HOME/.local/share.
  ScopedEnv env(EnvVars{{"HOME", home.path()}, {"XDG_DATA_HOME", std::string()}});
  EXPECT_EQ(*ManagedRuntimePath(), home.Join(".local/share/orvik/bin/orvik"));
}

// Examples from the rows: "/../x" becomes "/x" because ".." cannot climb above root, while
// "a/../../b" keeps one "../" since a relative path can. An empty input gives ".".
TEST(CleanPath, Table) {
  struct Row {
    const char* in;
    const char* want;
  } rows[] = {
      {"", "."},         {"/", "/"},          {"//usr//bin/", "/usr/bin"}, {"/usr/./bin/../bin/orvik", "/usr/bin/orvik"},
      {"/../x", "/x"},   {"a/../../b", "../b"}, {"./a", "a"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.in);
    EXPECT_EQ(cleanPath(r.in), r.want);
  }
}

TEST(ClassifyExecutablePath, Table) {
  TempDir home, checkout, plain;
  // checkout has a .git directory and worktree has a .git file pointing elsewhere; both kinds mark
  // a development tree. plain has neither, so only its build/CMakeFiles path counts as dev.
  testing_util::MakeDirs(checkout.Join("src/.git"));
  testing_util::MakeDirs(checkout.Join("src/out/bin"));
  testing_util::MakeDirs(home.Join("worktree"));
  testing_util::WriteText(home.Join("worktree/.git"), "gitdir: elsewhere\n");
  ScopedEnv env(EnvVars{{"HOME", home.path()}, {"XDG_DATA_HOME", home.Join("data")}});
  // Managed and system paths are classified after cleaning, so doubled slashes and "./" still
  // match; "orvik-other" falls to other because the file name differs.
  struct Row {
    std::string path;
    std::string_view want;
  } rows[] = {
      {home.Join("data/orvik/bin/orvik"), kClassManagedRuntime},
      {home.Join("data//orvik/./bin/orvik"), kClassManagedRuntime},
      {"/usr/local/bin/orvik", kClassSystem},
      {"/usr//bin/./orvik", kClassSystem},
      {"/opt/homebrew/bin/orvik", kClassHomebrew},
      {"/usr/local/Cellar/orvik/1.5.0/bin/orvik", kClassHomebrew},
      {checkout.Join("src/out/bin/orvik"), kClassDev},
      {home.Join("worktree/orvik"), kClassDev},
      {plain.Join("build/CMakeFiles/x/orvik"), kClassDev},
      {plain.Join("bin/orvik"), kClassOther},
      {"/usr/local/bin/orvik-other", kClassOther},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.path);
    EXPECT_EQ(ClassifyExecutablePath(r.path), r.want);
  }
}

TEST(ManagedRuntimeMigrationEnabled, OneSwitchForTheWholeMechanism) {
  config::Config on, off;
  off.Update.Enabled = false;
  struct Row {
    const config::Config* cfg;
    std::optional<std::string> env;
    bool want;
  } rows[] = {
      {nullptr, std::nullopt, false}, {&on, std::nullopt, true}, {&on, "1", false},
      {&on, "0", true},               {&on, "true", true},       {&off, std::nullopt, false},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.env.value_or("<unset>"));
    // ORVIK_NO_UPDATE_CHECK disables migration only for "1" among these rows; "0" and "true" leave
    // it on. A null config or Update.Enabled false always gives false.
    ScopedEnv env(EnvVars{{"ORVIK_NO_UPDATE_CHECK", r.env}});
    EXPECT_EQ(ManagedRuntimeMigrationEnabled(r.cfg), r.want);
    if (!r.want) {
      // Whenever migration is off, applying a managed update must be off too.
      EXPECT_FALSE(ShouldApplyManagedUpdate(r.cfg));
    }
  }
  // This test program lives in a build tree, neither managed nor system.
  ScopedEnv env(EnvVars{{"ORVIK_NO_UPDATE_CHECK", std::nullopt}});
  // Migration is on here, but the test binary sits in a build tree, so no managed update applies.
  EXPECT_FALSE(ShouldApplyManagedUpdate(&on));
}

// Rows show that a leading "v" and surrounding whitespace are ignored. Two empty strings are not
// the same but count as same-or-newer. A numbered version counts as newer than "dev", but not the
// reverse.
TEST(VersionTests, SameAndSameOrNewer) {
  struct Row {
    const char* a;
    const char* b;
    bool same, same_or_newer;
  } rows[] = {
      {"v1.5.0", "1.5.0", true, true},  {" 1.5.0\n", "v1.5.0", true, true}, {"", "", false, true},
      {"1.6.0", "1.5.0", false, true},  {"1.4.0", "1.5.0", false, false},   {"1.2.3", "dev", false, true},
      {"dev", "1.2.3", false, false},   {"dev", "dev", true, true},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(std::string(r.a) + " / " + r.b);
    EXPECT_EQ(sameVersion(r.a, r.b), r.same);
    EXPECT_EQ(sameOrNewerVersion(r.a, r.b), r.same_or_newer);
  }
}

}  // namespace
}  // namespace orvik::update
