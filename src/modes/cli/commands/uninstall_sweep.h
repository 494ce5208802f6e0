// Finding and stopping the user's own gateway processes before and after
// `uninstall` removes files. Only processes of the current user whose whole
// resolved executable is one of the trusted ones are touched, never the
// running process, and each one is held by a pidfd from before its identity
// is checked until the last signal, so a reused process id is never hit.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/result.h"

namespace orvik::cli::commands {

// errProcessNoLongerExists: the process's /proc entry or exe link is gone.
extern const base::Error errProcessNoLongerExists;

struct orvikProcessCandidate {
  int PID = 0;
  std::string Executable;  // the exe link's target as read
  bool SameUser = false;
};

// trustedOrvikExecutablePaths is the running executable, the managed
// runtime path (even when no file is there) and the system launchers that
// exist, normalised and without duplicates.
base::Result<std::vector<std::string>> trustedOrvikExecutablePaths();

// normalizeExecutablePath drops a " (deleted)" suffix, trims, makes the path
// absolute, resolves links where it can and cleans it; empty for no path.
std::string normalizeExecutablePath(const std::string& path);
std::vector<std::string> normalizeExecutablePaths(const std::vector<std::string>& paths);

std::vector<int> filterOrvikProcessCandidates(const std::vector<orvikProcessCandidate>& candidates,
                                              const std::vector<std::string>& trusted, int current_pid);

// linuxProcessCandidates lists the process directories of proc_dir; entries
// whose identity cannot be read are skipped.
base::Result<std::vector<orvikProcessCandidate>> linuxProcessCandidates(const std::string& proc_dir, uid_t uid);
base::Result<orvikProcessCandidate> linuxProcessIdentity(const std::string& proc_dir, int pid, uid_t uid);

using processIdentityProbe = std::function<base::Result<orvikProcessCandidate>()>;

// revalidateOrvikProcess succeeds when the process is gone or still passes
// the filter.
base::Status revalidateOrvikProcess(int pid, const std::vector<std::string>& trusted, int current_pid,
                                    const processIdentityProbe& probe);

base::Result<std::vector<int>> findOrvikProcessIDs(const base::Context& ctx, const std::vector<std::string>& trusted,
                                                   int current_pid);

// terminateOrvikProcess sends SIGTERM, waits up to grace for the end, then
// checks the identity again and sends SIGKILL.
base::Status terminateOrvikProcess(const base::Context& ctx, int pid, const std::vector<std::string>& trusted,
                                   int current_pid, std::chrono::milliseconds grace);

// terminateOrvikProcessIn is terminateOrvikProcess over another process
// table directory (the identity checks read it) for the given user.
base::Status terminateOrvikProcessIn(const std::string& proc_dir, uid_t uid, int pid,
                                     const std::vector<std::string>& trusted, int current_pid,
                                     std::chrono::milliseconds grace);

}  // namespace orvik::cli::commands
