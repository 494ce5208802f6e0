// Crash log and panic guard of a running gateway.
//
// `crashLogger` appends one record per worker fault or abnormal end of
// serving to crash.log in the state directory; `goSafe` runs a worker's
// body, turns an exception escaping it into a fault record, sets the
// worker-panic flag and cancels the gateway, so one broken worker stops the
// gateway in order instead of ending the process; `logErr` logs at error
// level and falls back to one stderr line when logging itself fails.
#pragma once

#include <atomic>
#include <functional>
#include <string>
#include <string_view>

#include "lib/base/error.h"
#include "lib/log/log.h"

namespace orvik::cli::commands {

// logErr logs msg at error level on the default logger. If that throws, it
// writes "msg [k v ...]" to stderr instead.
void logErr(std::string_view msg, const log::Attrs& attrs = {});

// CrashLogTime is the current local time in RFC 3339 with whole seconds and
// a numeric offset ("Z" in UTC).
std::string CrashLogTime();

// crashLogger writes crash.log records. Its methods report nothing to the
// caller: a record that cannot be written is logged with logErr.
class crashLogger {
 public:
  crashLogger(std::string path, std::string version, std::string gatewayID)
      : path(std::move(path)), version(std::move(version)), gatewayID(std::move(gatewayID)) {}

  // appendCrashLog appends text with one write on a freshly opened file
  // (created 0600 when missing), so records of concurrent tasks never mix.
  void appendCrashLog(std::string_view text) const;
  // logExit records an abnormal end of serving (one exit_error line).
  void logExit(const base::Error& err) const;
  // logPanic records a fault of the named task with its stack.
  void logPanic(std::string_view task, std::string_view value, std::string_view stack) const;

  std::string path;
  std::string version;
  std::string gatewayID;
};

// CurrentStack is the calling thread's stack as text, one frame a line.
std::string CurrentStack();

// goSafe runs body on the calling thread. When an exception escapes it,
// the fault is recorded (with logger, else "goroutine panic (no crash
// logger)"), *worker_panic is set and cancel is called; goSafe then returns
// normally. logger, cancel and worker_panic may be absent.
void goSafe(std::string_view task, const crashLogger* logger, const std::function<void()>& cancel,
            std::atomic<bool>* worker_panic, const std::function<void()>& body);

}  // namespace orvik::cli::commands
