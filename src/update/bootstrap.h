// Moving a system-wide install (/usr/local/bin/orvik, /usr/bin/orvik) onto
// the user-owned managed runtime: the bootstrap hands every command started
// from a system path over to the managed copy, and the legacy refresh
// replaces old full executables at the system paths with a small launcher
// that forwards to it.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "src/update/managed.h"

namespace orvik::config {
struct Config;
}

namespace orvik::update {

using ExecFunc = std::function<base::Error(const std::string& path, const std::vector<std::string>& argv,
                                           const std::vector<std::string>& env)>;
using ClassifyFunc = std::function<std::string(std::string_view path)>;

// BootstrapOptions are BootstrapUserInstall's input; empty fields take the
// defaults (managed runtime path, its bootstrap lock, RunSelfCheck,
// BinaryVersion, defaultExecProcess, ClassifyExecutablePath).
struct BootstrapOptions {
  std::string Executable;
  std::string ManagedPath;
  std::string CurrentVersion;
  std::vector<std::string> Args;
  std::vector<std::string> Env;
  std::string LockPath;
  SelfCheckFunc SelfCheck;
  VersionProbeFunc VersionProbe;
  ExecFunc Exec;
  ClassifyFunc Classify;
};

// MaybeBootstrapUserInstall hands a command started from a system install
// over to the managed runtime (installing it first when needed). It does
// nothing unless migration is enabled and ORVIK_BOOTSTRAP_IN_PROGRESS is not
// "1"; when it hands over it does not return.
base::Status MaybeBootstrapUserInstall(const base::Context& ctx, const config::Config* cfg,
                                       const std::string& version);
// BootstrapUserInstall is the bootstrap with every part injectable.
base::Status BootstrapUserInstall(const base::Context& ctx, BootstrapOptions opts);

// kManagedRuntimeLauncher is the script written over legacy system installs.
extern const char* const kManagedRuntimeLauncher;
bool isManagedRuntimeLauncher(const std::string& path);
// applyManagedRuntimeLauncher installs the launcher over target.
base::Status applyManagedRuntimeLauncher(const std::string& target);

// LegacyRefreshParts are refreshLegacySystemInstall's injectable parts;
// empty ones take the defaults. notice receives what the user should know
// about a target left alone (a package-owned executable).
struct LegacyRefreshParts {
  std::function<base::Result<std::string>()> executable;
  std::string managed_path;
  std::vector<std::string> targets;
  VersionProbeFunc probe;
  std::function<base::Status(const std::string& target)> apply;
  std::function<void(const std::string&)> notice;
};

// MaybeRefreshLegacySystemInstall replaces old full executables at the
// system paths with the launcher, when this process is a managed runtime of
// version 0.8.5 or later.
base::Status MaybeRefreshLegacySystemInstall(const base::Context& ctx, const config::Config* cfg,
                                             std::function<void(const std::string&)> notice = nullptr);
base::Status refreshLegacySystemInstall(const base::Context& ctx, const config::Config* cfg, LegacyRefreshParts parts);

}  // namespace orvik::update
