/*
 * Writes crash records and guards worker bodies. goSafe catches whatever escapes a body and
 * captures the stack. It records the fault through crashLogger::logPanic, or through logErr alone
 * when there is no logger, then sets the worker-panic flag and calls cancel, in that order. Each
 * crashLogger record goes two ways: an error-level entry via logErr, and a line appended to the
 * crash file by appendCrashLog. Failures on either path are reported through logErr, whose stderr
 * fallback needs no working logger.
 */
#include "src/modes/cli/commands/crash_log.h"

#include <execinfo.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <exception>

#include <fmt/format.h>

#include "lib/base/strings.h"

namespace orvik::cli::commands {
namespace {

// Renders one attribute value for the stderr fallback. Strings come out as is, booleans and
// numbers as text, the empty alternative as <nil>, and any other alternative as {...}.
std::string AttrText(const log::Value& v) {
  return std::visit(
      [](const auto& x) -> std::string {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, std::monostate>) {
          return "<nil>";
        } else if constexpr (std::is_same_v<T, std::string>) {
          return x;
        } else if constexpr (std::is_same_v<T, bool>) {
          return x ? "true" : "false";
        } else if constexpr (std::is_same_v<T, int64_t> || std::is_same_v<T, uint64_t> || std::is_same_v<T, double>) {
          return fmt::format("{}", x);
        } else {
          return "{...}";
        }
      },
      v.get());
}

}  // namespace

void logErr(std::string_view msg, const log::Attrs& attrs) {
  try {
    log::Default().Error(msg, attrs);
  } catch (...) {
    // Fallback form: msg "x" with attrs panic=y and stack=3 becomes "x [panic y stack 3]\n". It is
    // emitted with one raw write to fd 2, bypassing the logger entirely.
    std::string line(msg);
    line += " [";
    for (size_t i = 0; i < attrs.size(); ++i) {
      if (i) line += " ";
      line += attrs[i].key + " " + AttrText(attrs[i].value);
    }
    line += "]\n";
    ssize_t ignored = ::write(2, line.data(), line.size());
    (void)ignored;  // nothing is left to report a failed write to
  }
}

std::string CrashLogTime() {
  std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  // tm_gmtoff is seconds east of UTC. For example, -19800 gives sign '-', 19800/3600 = 5 hours and
  // (19800%3600)/60 = 30 minutes, so "-05:30". Leftover seconds are dropped.
  long off = tm.tm_gmtoff;
  if (off == 0) return std::string(buf) + "Z";
  char sign = off < 0 ? '-' : '+';
  if (off < 0) off = -off;
  return fmt::format("{}{}{:02}:{:02}", buf, sign, off / 3600, (off % 3600) / 60);
}

void crashLogger::appendCrashLog(std::string_view text) const {
  // O_APPEND plus a single write places each record at the current end. Mode 0600 applies only
  // when the file is created, so an existing file keeps its mode.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd < 0) {
    logErr("crash.log open failed", {{"error", fmt::format("open {}: {}", path, std::strerror(errno))}});
    return;
  }
  ssize_t n = ::write(fd, text.data(), text.size());
  // A partial write sets no errno, so it is reported as "short write". The descriptor is closed on
  // every path once open has succeeded.
  if (n < 0 || static_cast<size_t>(n) != text.size()) {
    std::string why = n < 0 ? std::strerror(errno) : "short write";
    logErr("crash.log write failed", {{"error", fmt::format("write {}: {}", path, why)}});
  }
  ::close(fd);
}

void crashLogger::logExit(const base::Error& err) const {
  logErr("unexpected exit", {{"error", err.message()}, {"version", version}, {"gateway", gatewayID}});
  // The message is quoted so that embedded quotes and newlines are escaped and the record stays on
  // one line.
  appendCrashLog(fmt::format("[{}] exit_error version={} gateway={} error={}\n", CrashLogTime(), version, gatewayID,
                             base::Quote(err.message())));
}

void crashLogger::logPanic(std::string_view task, std::string_view value, std::string_view stack) const {
  logErr("goroutine panic",
         {{"goroutine", task}, {"panic", value}, {"version", version}, {"gateway", gatewayID}});
  appendCrashLog(fmt::format("[{}] panic version={} gateway={} goroutine={} panic={}\n{}\n", CrashLogTime(), version,
                             gatewayID, task, value, stack));
}

std::string CurrentStack() {
  void* frames[64];
  // At most 64 frames are captured. If symbol lookup fails, names is null and each frame is
  // printed as its address instead.
  int n = ::backtrace(frames, 64);
  char** names = ::backtrace_symbols(frames, n);
  std::string out;
  for (int i = 0; i < n; ++i) {
    out += names ? names[i] : fmt::format("{}", frames[i]);
    out += "\n";
  }
  std::free(names);
  return out;
}

void goSafe(std::string_view task, const crashLogger* logger, const std::function<void()>& cancel,
            std::atomic<bool>* worker_panic, const std::function<void()>& body) {
  std::string value;
  try {
    body();
    return;
  } catch (const std::exception& e) {
    value = e.what();
  } catch (const base::Error& e) {
    value = e.message();
  } catch (...) {
    value = "unknown exception";
  }
  std::string stack = CurrentStack();
  if (logger) {
    logger->logPanic(task, value, stack);
  } else {
    logErr("goroutine panic (no crash logger)", {{"goroutine", task}, {"panic", value}});
  }
  // The flag is stored before cancel runs, so code reacting to the cancellation can already read
  // it as set.
  if (worker_panic) worker_panic->store(true);
  if (cancel) cancel();
}

}  // namespace orvik::cli::commands
