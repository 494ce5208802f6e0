// Child processes: start a program from an argv (never through a shell),
// talk to it over pipes, and end it together with everything it started.
//
// A child leads its own process group by default, so Signal, Terminate and
// the destructor reach its grandchildren too, and no member of the group
// outlives the Process that started it.
//
//   base::ProcessOptions opts;
//   opts.argv = {"git", "rev-parse", "HEAD"};
//   auto run = base::Run(ctx, opts, 10s);
//   if (!run) return base::Wrap(run.error(), "failed to read the commit");
//   if (!run->status.Success()) return base::Errorf("git: {}", run->status.String());
//   Use(run->stdout_data);
//
//   // A long-lived child with pipes:
//   opts.argv = {"/usr/bin/server", "--stdio"};
//   opts.stdin_mode = opts.stdout_mode = base::Stdio::kPipe;
//   auto proc = base::Process::Start(opts);
//   if (!proc) return proc.error();
//   write(proc->stdin_fd(), ...); read(proc->stdout_fd(), ...);
//   auto status = proc->Terminate(2s);  // TERM, then KILL, to the whole group
#pragma once

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/result.h"

namespace orvik::base {

// kErrExecutableNotFound is the cause of LookPath's (and Start's) failure to
// find a program: "executable file not found in $PATH".
extern const Error kErrExecutableNotFound;
// kErrExecDot is the cause when PATH found the program only through a
// relative entry (such as "." or an empty entry), which is refused:
// "cannot run executable found relative to current directory".
extern const Error kErrExecDot;
// kErrProcessDone is returned by Signal once the child has been reaped:
// "process already finished".
extern const Error kErrProcessDone;

// Stdio says what a child's standard stream is connected to.
enum class Stdio {
  kNull,     // /dev/null
  kInherit,  // the same file as this process's stream
  kPipe,     // a pipe whose other end the Process owns
};

// ProcessOptions describes a child to start.
struct ProcessOptions {
  // argv[0] names the program: with a slash it is used as is (relative to
  // `dir` when set), without one it is looked up in this process's PATH with
  // LookPath. Must not be empty.
  std::vector<std::string> argv;
  // env is the child's whole environment as "K=V" entries (a later entry
  // for the same key wins); nullopt inherits this process's environment
  // (so Start must not race with setenv in another thread).
  std::optional<std::vector<std::string>> env;
  // dir is the child's working directory; empty keeps this process's.
  std::string dir;
  // The standard streams default to /dev/null: inheriting stdin by accident
  // would let a child read this process's own input.
  Stdio stdin_mode = Stdio::kNull;
  Stdio stdout_mode = Stdio::kNull;
  Stdio stderr_mode = Stdio::kNull;
  // new_process_group makes the child the leader of a new process group, so
  // that signals reach everything it starts. A child in its own group that
  // reads an inherited terminal is stopped by SIGTTIN.
  bool new_process_group = true;
  // die_with_parent asks the kernel to SIGKILL the child when this process
  // dies, however it dies (a SIGKILLed parent cannot end its children
  // itself). Only the child is covered, not what it starts. Such children
  // are forked from one long-lived thread of this process, because the
  // kernel ties the signal to the thread that forked, not to the process.
  bool die_with_parent = false;
};

// ExitStatus is how a reaped child ended: with an exit code, or killed by a
// signal.
struct ExitStatus {
  int code = -1;   // the exit code when Exited(), else -1
  int signal = 0;  // the terminating signal when Signaled(), else 0

  bool Exited() const { return signal == 0; }
  bool Signaled() const { return signal != 0; }
  // Success reports a normal exit with code 0.
  bool Success() const { return signal == 0 && code == 0; }
  // String is "exit status 3" or "signal: killed".
  std::string String() const;
};

struct RunResult;

// Process is a started child. It owns the child, the parent's ends of its
// pipes, and (when the child leads one) its process group.
//
// The child gets only file descriptors 0, 1 and 2; every signal has its
// default action and none is blocked.
//
// Thread safety: Wait, TryWait, Signal and Terminate may be called from
// different threads at once (say, Terminate from a watchdog while another
// thread is blocked in Wait); every one of them sees the same ExitStatus.
// Moving, CloseStdin and destruction must not overlap any other call.
// Reading and writing the pipe descriptors is the caller's business.
class Process {
 public:
  // Start starts the child described by opts. It fails, starting nothing,
  // when argv is empty, the program cannot be found
  // ("exec: \"name\": executable file not found in $PATH"), `dir` is not a
  // directory ("chdir DIR: no such file or directory"), or exec fails
  // ("fork/exec PATH: permission denied").
  static Result<Process> Start(const ProcessOptions& opts);

  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;
  // ~Process kills (SIGKILL) and reaps a child that is still running,
  // together with its process group, then closes the pipes.
  ~Process();

  // pid is the child's process id (-1 for a moved-from Process). While the
  // child leads a group, the group's id is the same number.
  pid_t pid() const;
  // stdin_fd, stdout_fd and stderr_fd are the parent's ends of the pipes,
  // -1 when that stream is not kPipe (or after CloseStdin). They are
  // blocking and close-on-exec, and stay owned by the Process.
  int stdin_fd() const;
  int stdout_fd() const;
  int stderr_fd() const;
  // CloseStdin closes the parent's end of the stdin pipe, so the child reads
  // end-of-file. Does nothing when there is none.
  void CloseStdin();

  // Wait blocks until the child exits, then ends whatever is left of its
  // process group (SIGKILL) and reaps it. Returns the same status on every
  // later call. Errors only if the operating system refuses to wait.
  Result<ExitStatus> Wait();
  // TryWait is Wait without blocking: nullopt while the child runs.
  Result<std::optional<ExitStatus>> TryWait();
  // Signal sends sig to the child's process group when the child leads one,
  // else to the child alone. Returns kErrProcessDone once reaped.
  Status Signal(int sig);
  // Terminate sends SIGTERM to the group, waits up to `grace` for the child
  // to exit, then sends SIGKILL to the group and reaps the child. Returns
  // how the child ended (the status already known, when it was reaped).
  Result<ExitStatus> Terminate(std::chrono::nanoseconds grace);

 private:
  struct State;
  friend Result<RunResult> Run(const Context&, const ProcessOptions&, std::chrono::nanoseconds,
                               std::string);
  explicit Process(std::unique_ptr<State> s);
  void Destroy();
  std::unique_ptr<State> s_;
};

// RunResult is what Run collected from a child that ran to its end.
struct RunResult {
  ExitStatus status;
  std::string stdout_data;
  std::string stderr_data;
};

// Run starts the child described by opts, writes stdin_data to its stdin
// (then closes it; empty data gives /dev/null), collects its stdout and
// stderr whole, and waits for it to exit. opts' three Stdio fields are
// ignored. A nonzero exit is not an error: check RunResult::status.
//
// When `limit` (if positive) passes or ctx is done first, Run ends the whole
// process group (SIGTERM, then SIGKILL after a short grace) and returns an
// error whose chain holds kErrDeadlineExceeded (for the limit) or ctx's
// error, and whose RunResult payload (As<RunResult>) has what was collected.
// Start's errors are returned as is. A child that exits while something
// outside its group still holds its pipes is given a short while to close
// them; what was read by then is the output.
//
// Thread safety: Run may be called from several threads at once. It blocks
// SIGPIPE in the calling thread while it writes stdin_data, so a child that
// does not read its input cannot kill this process.
Result<RunResult> Run(const Context& ctx, const ProcessOptions& opts,
                      std::chrono::nanoseconds limit, std::string stdin_data = "");

// LookPath finds the program `name` the way a shell would: a name with a
// slash is checked as is, any other is searched in the directories of PATH.
// The file must be a regular file that this process may execute.
// Errors: `exec: "NAME": executable file not found in $PATH`
// (kErrExecutableNotFound); `exec: "NAME": permission denied`;
// `exec: "NAME": stat NAME: no such file or directory`; kErrExecDot when the
// only match is under a relative PATH entry.
Result<std::string> LookPath(const std::string& name);

// Environ returns this process's environment as "K=V" entries. Getenv
// returns the value of `name`, or nullopt when it is unset (an empty value
// is a value). Neither may race with setenv/putenv in another thread.
std::vector<std::string> Environ();
std::optional<std::string> Getenv(const std::string& name);

}  // namespace orvik::base
