// Where the user-owned managed copy of the executable lives, how any
// executable's location is classified, and the switch that turns the
// managed-runtime mechanism on.
#pragma once

#include <string>
#include <string_view>

#include "lib/base/result.h"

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
