// Finding and ending the agent's own copy of a server that was just moved
// under the gateway: the process an agent started from its old entry keeps
// talking to that server outside the gateway until the agent reloads.
//
// Only a process this user runs whose command line is exactly the server's
// counts, and none that belongs to a gateway: not this gateway's
// descendants, not a connector of any Orvik gateway process (its parent
// chain is walked), and not a server the user started by hand from an
// interactive shell. Each process is held by a pidfd between the check and
// the signal, so a recycled process id is never signalled.
#pragma once

#include <sys/types.h>

#include <string>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/base/time.h"

namespace orvik::clients {

// procEntry is one process as /proc shows it.
struct procEntry {
  pid_t pid = 0;
  pid_t ppid = 0;
  uid_t uid = 0;
  bool has_tty = false;
  unsigned long long start_time = 0;  // in clock ticks since boot
  std::string comm;
  std::vector<std::string> argv;
};

// readProcessTable reads every process of /proc that can still be read.
std::vector<procEntry> readProcessTable();

// bypassCandidates picks from a process table the bypasses of a server
// (command and arguments), as seen by the process self of user uid. A
// command `npx` also matches its running form, `npm exec` followed by the
// arguments or by its positional arguments alone. Command
// lines are compared after splitting at white space and re-joining with
// single blanks.
std::vector<pid_t> bypassCandidates(const std::vector<procEntry>& table, const std::string& command,
                                    const std::vector<std::string>& args, pid_t self, uid_t uid);

// `FindBypassProcessesByArgv` is bypassCandidates over the live table, in
// process-id order. An empty command or target gives no ids.
base::Result<std::vector<pid_t>> FindBypassProcessesByArgv(const base::Context& ctx, const std::string& command,
                                                          const std::vector<std::string>& args);

// `TerminateProcess` sends SIGTERM, waits up to grace for the process to
// end and then sends SIGKILL. A process already gone is a success. Errors:
// "find pid %d: %w", "SIGTERM pid %d: %w", "SIGKILL pid %d: %w".
base::Status TerminateProcess(pid_t pid, base::Duration grace);

// bypassOutcome is what terminateBypassProcesses did with one process.
struct bypassOutcome {
  pid_t pid = 0;
  std::optional<base::Error> err;  // absent: terminated
};

// terminateBypassProcesses finds the bypasses and ends each, holding it by
// a pidfd from the moment it is checked again (same start time, still a
// bypass) until its signals are sent. A look-up failure is the error.
base::Result<std::vector<bypassOutcome>> terminateBypassProcesses(const base::Context& ctx, const std::string& command,
                                                                  const std::vector<std::string>& args,
                                                                  base::Duration grace);

}  // namespace orvik::clients
