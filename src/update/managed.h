// Where the user-owned managed copy of the executable lives, how any
// executable's location is classified, and the switch that turns the
// managed-runtime mechanism on.
#pragma once

#include <sys/types.h>

#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.h"
#include "src/update/update.h"

namespace orvik::config {
struct Config;
}

namespace orvik::update {

// managedRuntimeRootDir is `orvik` under XDG_DATA_HOME, else
// ~/.local/share/orvik; it fails when the home directory cannot be found.
base::Result<std::string> managedRuntimeRootDir();
// ManagedRuntimeDir is the runtime root's `bin`; ManagedRuntimePath the
// managed executable `orvik` in it. Both are shared by every profile.
base::Result<std::string> ManagedRuntimeDir();
base::Result<std::string> ManagedRuntimePath();

// cleanPath removes redundant separators and "." and ".." elements;
// samePath compares two paths after cleaning.
std::string cleanPath(std::string_view path);
bool samePath(std::string_view a, std::string_view b);

// Install-location classes of ClassifyExecutablePath.
inline constexpr std::string_view kClassManagedRuntime = "managed_runtime";
inline constexpr std::string_view kClassHomebrew = "homebrew";
inline constexpr std::string_view kClassDev = "dev";
inline constexpr std::string_view kClassSystem = "system";
inline constexpr std::string_view kClassOther = "other";

// ClassifyExecutablePath says what kind of install path is: the managed
// runtime, a Homebrew install, a development build (inside a source
// checkout or a CMake build tree), one of the two system paths, or other.
std::string ClassifyExecutablePath(std::string_view path);
bool isHomebrewPath(std::string_view cleaned);
bool isDevPath(std::string_view cleaned);
// isInGitWorkTree reports whether dir or one of its ancestors holds ".git".
bool isInGitWorkTree(std::string_view dir);

// ManagedRuntimeMigrationEnabled is the one switch of the managed runtime:
// false without a configuration, false when ORVIK_NO_UPDATE_CHECK is "1",
// else the update section's `enabled`.
bool ManagedRuntimeMigrationEnabled(const config::Config* cfg);

// ShouldApplyManagedUpdate: migration is on and the running executable
// (links resolved when possible) is the managed runtime or a system install.
bool ShouldApplyManagedUpdate(const config::Config* cfg);

// sameVersion: equal after trimming white space and one leading "v", and
// not empty. sameOrNewerVersion: sameVersion, or a reference that is not a
// version, or a valid candidate newer than the reference.
bool sameVersion(std::string_view a, std::string_view b);
bool sameOrNewerVersion(std::string_view candidate, std::string_view reference);

}  // namespace orvik::update

#include <chrono>
#include <functional>
#include <optional>

#include "lib/base/context.h"

namespace orvik::update {

using SelfCheckFunc =
    std::function<base::Status(const base::Context&, const std::string& executable, const std::string& source)>;
using VersionProbeFunc = std::function<base::Result<std::string>(const base::Context&, const std::string& executable)>;

// ManagedApplyOptions are ApplyDownloadedManaged's options; empty fields
// take the defaults (the managed runtime's own paths, RunSelfCheck with
// source "post-update", no version probe unless ExpectedVersion is set).
struct ManagedApplyOptions {
  std::string ManagedPath;
  std::string BackupDir;
  std::string LockPath;
  SelfCheckFunc SelfCheck;
  std::string Source;
  std::string ExpectedVersion;
  VersionProbeFunc VersionProbe;
  std::string OS;
  RenameFunc Rename;
};

// ApplyDownloadedManaged installs a downloaded executable as the managed
// runtime under the update lock: backup of the old one, staged copy renamed
// into place, self-check and (with ExpectedVersion) version probe, rolling
// back to the backup (or removing a first install) when either fails. It
// never removes the downloaded file.
base::Status ApplyDownloadedManaged(const base::Context& ctx, const std::string& downloaded,
                                    ManagedApplyOptions opts = {});

// installManagedBinary is the installation itself (backup, staged copy,
// swap, self-check, optional version probe, rollback), without the lock or
// the safety checks; every field of o must be filled in (ManagedPath,
// BackupDir, SelfCheck, Source, and VersionProbe when ExpectedVersion is
// set).
base::Status installManagedBinary(const base::Context& ctx, const std::string& downloaded,
                                  const ManagedApplyOptions& o);

// RunSelfCheck runs `<executable> _selfcheck --source <source>` (10 s limit).
base::Status RunSelfCheck(const base::Context& ctx, const std::string& executable, const std::string& source);
// BinaryVersion runs `<executable> version --short` (10 s limit).
base::Result<std::string> BinaryVersion(const base::Context& ctx, const std::string& executable);
// selfCheckEnv is env with ORVIK_BOOTSTRAP_IN_PROGRESS=1 and, when a profile
// is selected, ORVIK_PROFILE set to it.
std::vector<std::string> selfCheckEnv(std::vector<std::string> env, const std::string& profile);

// processIDs gives the real and effective user ids that the privilege
// refusal looks at (tests that run as root replace it).
struct ProcessIDs {
  uid_t uid, euid;
};
extern std::function<ProcessIDs()> processIDs;

base::Status ensureUnprivilegedProcess();
bool pathWithinRoot(std::string_view root, std::string_view path);
base::Status ensureOwnedPathRange(const std::string& path, const std::string& root);
base::Status ensureManagedRuntimeWriteAllowed(const std::string& path);
base::Status ensureManagedRuntimeExecAllowed(const std::string& path);
base::Status withFileLock(const std::string& lock_path, const std::function<base::Status()>& body);
base::Status pruneManagedBackups(const std::string& dir, size_t keep);

}  // namespace orvik::update
