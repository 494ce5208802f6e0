// Stdio transports: one JSON message per line.
//
//   // A server talking to the agent on this process's stdin and stdout:
//   mcp::StdioTransport stdio;
//   base::Status end = server.Run(ctx, stdio);
//
//   // A client starting a connector as a child process:
//   mcp::CommandTransport child({.argv = {"node", "server.js", "--stdio"}});
//   auto session = client.Connect(ctx, child);
//
// The child runs in a process group of its own with its standard error
// discarded (unless asked otherwise). Closing the connection closes the
// child's standard input, sends SIGTERM to its group when it has not exited
// after close_grace (5 s), and SIGKILL after close_grace more; the child is
// always reaped, and what is left of its group is killed. The child is also
// killed by the kernel when this process dies without closing it (see
// base::ProcessOptions::die_with_parent).
//
// Lines are split on "\n" (a trailing "\r" is dropped); blank lines are
// skipped; a line longer than max_message_size fails one read with
// kErrMessageTooLarge and is skipped (a server answers it with an error and
// reads on; a client ends the session). Creating either transport makes the process ignore
// SIGPIPE, so a vanished peer shows up as kErrBrokenPipe instead of killing
// the process.
#pragma once

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "lib/mcp/transport.h"

namespace orvik::mcp {

// StdioTransport connects over two existing file descriptors (default: this
// process's stdin and stdout), which it never closes.
class StdioTransport : public Transport {
 public:
  StdioTransport(int in_fd = 0, int out_fd = 1, size_t max_message_size = kDefaultMaxMessageSize);
  base::Result<std::unique_ptr<Connection>> Connect(const base::Context& ctx) override;

 private:
  int in_fd_, out_fd_;
  size_t max_;
};

// CommandOptions describes the child a CommandTransport starts.
struct CommandOptions {
  // argv[0] is looked up on this process's PATH when it has no "/".
  std::vector<std::string> argv;
  // env, when set, is the child's whole environment ("NAME=value" items;
  // a later item wins over an earlier one of the same name, so
  // base::Environ() followed by configured items lets those override);
  // unset, the child inherits this process's environment.
  std::optional<std::vector<std::string>> env;
  // dir is the child's working directory; empty inherits ours.
  std::string dir;
  // close_grace is how long closing waits after closing stdin, and again
  // after SIGTERM, before the next step.
  std::chrono::nanoseconds close_grace = std::chrono::seconds(5);
  // inherit_stderr keeps the child's standard error on ours instead of
  // discarding it.
  bool inherit_stderr = false;
  size_t max_message_size = kDefaultMaxMessageSize;
};

// CommandTransport starts the child (base::Process) on Connect; its errors
// are base::Process::Start's, such as "exec: \"x\": executable file not
// found in $PATH".
class CommandTransport : public Transport {
 public:
  explicit CommandTransport(CommandOptions opts);
  base::Result<std::unique_ptr<Connection>> Connect(const base::Context& ctx) override;

 private:
  CommandOptions opts_;
};

}  // namespace orvik::mcp
