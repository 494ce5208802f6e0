/*
 * Finds and ends processes of this user whose command line matches a server's, sparing those under
 * this or another gateway and those typed at a terminal shell. readProcessTable snapshots /proc
 * into procEntry records sorted by pid, and bypassCandidates filters a snapshot by normalized
 * command line and parent chain. terminateBypassProcesses opens a pidfd on each candidate, then
 * rereads it and a fresh table to confirm the same process still qualifies. endHeld then signals
 * through that pidfd, so a reused pid is never hit.
 */
#include "src/clients/bypass.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <sys/syscall.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <chrono>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <sstream>

#include "lib/base/error.h"
#include "lib/base/os.h"
#include "lib/base/strings.h"
#include "src/clients/detector.h"

namespace orvik::clients {
namespace {

// A missing or unreadable file gives an empty string, which readProcess turns into nullopt because
// no '(' is found.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// Splits every part at white space and rejoins the words with single blanks, so {"npm exec -y
// pkg"} and {"npm","exec","-y","pkg"} both give "npm exec -y pkg"; empty parts vanish.
std::string normalized(const std::vector<std::string>& parts) {
  std::vector<std::string> words;
  for (const auto& p : parts) {
    std::istringstream in(p);
    std::string w;
    while (in >> w) words.push_back(w);
  }
  return base::JoinStrings(words, " ");
}

std::string baseName(const std::string& p) {
  auto slash = p.rfind('/');
  return slash == std::string::npos ? p : p.substr(slash + 1);
}

std::optional<procEntry> readProcess(pid_t pid) {
  std::string dir = "/proc/" + std::to_string(pid);
  std::string text = readFile(dir + "/stat");
  // pid (comm) state ppid pgrp session tty_nr ... field 22 is starttime;
  // comm may hold blanks and parentheses, so read after the last ')'.
  auto open = text.find('(');
  auto close = text.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  procEntry e;
  e.pid = pid;
  e.comm = text.substr(open + 1, close - open - 1);
  std::istringstream rest(text.substr(close + 1));
  std::vector<std::string> f;
  std::string w;
  while (rest >> w) f.push_back(w);
  // Fields after ')' begin at state, so stat field n sits at f[n-3]: ppid (field 4) is f[1],
  // tty_nr (7) is f[4], starttime (22) is f[19]; fewer than 20 means a cut-short line.
  if (f.size() < 20) return std::nullopt;
  e.ppid = static_cast<pid_t>(std::stol(f[1]));
  e.has_tty = std::stol(f[4]) != 0;
  e.start_time = std::stoull(f[19]);
  struct stat st;
  if (::stat(dir.c_str(), &st) != 0) return std::nullopt;
  e.uid = st.st_uid;
  std::string cmdline = readFile(dir + "/cmdline");
  size_t start = 0;
  // cmdline is NUL-separated with a trailing NUL; because start jumps past each NUL, "a\0b\0"
  // yields {"a","b"} with no empty last argument.
  while (start < cmdline.size()) {
    size_t end = cmdline.find('\0', start);
    if (end == std::string::npos) end = cmdline.size();
    e.argv.push_back(cmdline.substr(start, end - start));
    start = end + 1;
  }
  return e;
}

const std::set<std::string>& shells() {
  static const std::set<std::string> s = {"sh", "bash", "zsh", "fish", "dash", "ksh", "mksh", "tcsh", "csh", "nu"};
  return s;
}

// isGatewayProcess: an Orvik executable by its kernel name or its first
// argument.
bool isGatewayProcess(const procEntry& p) {
  if (isOrvikCommand(p.comm)) return true;
  return !p.argv.empty() && isOrvikCommand(p.argv[0]);
}

int pidfdOpen(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfdSignal(int fd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, fd, sig, nullptr, 0)); }

// endHeld signals the process fd holds: SIGTERM, up to grace for it to
// end, then SIGKILL.
base::Status endHeld(int fd, pid_t pid, base::Duration grace) {
  // ESRCH here means the process already ended, which counts as success.
  if (pidfdSignal(fd, SIGTERM) != 0) {
    if (errno == ESRCH) return base::Ok();
    return base::Errorf("SIGTERM pid {}: {}", pid, base::ErrnoText(errno));
  }
  auto deadline = std::chrono::steady_clock::now() + grace;
  while (true) {
    // The remaining time is recomputed on each pass, so an EINTR retry waits only what is left;
    // truncation to milliseconds ends the wait once less than 1 ms remains.
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    // A pidfd becomes readable when its process ends.
    pollfd p{fd, POLLIN, 0};
    int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n > 0) return base::Ok();
    if (n < 0 && errno != EINTR) break;
  }
  if (pidfdSignal(fd, SIGKILL) != 0) {
    if (errno == ESRCH) return base::Ok();
    return base::Errorf("SIGKILL pid {}: {}", pid, base::ErrnoText(errno));
  }
  return base::Ok();
}

}  // namespace

std::vector<procEntry> readProcessTable() {
  std::vector<procEntry> out;
  DIR* d = ::opendir("/proc");
  if (!d) return out;
  while (dirent* ent = ::readdir(d)) {
    std::string name = ent->d_name;
    // Only all-digit names are process directories; processes that vanish or whose stat cannot be
    // parsed are dropped.
    if (name.empty() || !std::all_of(name.begin(), name.end(), ::isdigit)) continue;
    if (auto e = readProcess(static_cast<pid_t>(std::stol(name)))) out.push_back(std::move(*e));
  }
  ::closedir(d);
  // readdir order is unspecified, so sorting gives the pid order callers see.
  std::sort(out.begin(), out.end(), [](const procEntry& a, const procEntry& b) { return a.pid < b.pid; });
  return out;
}

std::vector<pid_t> bypassCandidates(const std::vector<procEntry>& table, const std::string& command,
                                    const std::vector<std::string>& args, pid_t self, uid_t uid) {
  std::vector<std::string> parts = {command};
  parts.insert(parts.end(), args.begin(), args.end());
  std::string target = normalized(parts);
  // npx runs as npm, which renames its process "npm exec" followed by the
  // positional arguments only (options are left out of the title so no
  // secret shows in the process list).
  std::set<std::string> npm_targets;
  // For npx -y pkg this adds "npm exec -y pkg" and "npm exec pkg".
  if (baseName(command) == "npx") {
    std::vector<std::string> npm = {"npm", "exec"};
    npm.insert(npm.end(), args.begin(), args.end());
    npm_targets.insert(normalized(npm));
    std::vector<std::string> positional = {"npm", "exec"};
    for (const auto& a : args) {
      if (!a.starts_with("-")) positional.push_back(a);
    }
    npm_targets.insert(normalized(positional));
  }
  // Checked after the targets are built; a command line that is empty or all blanks matches
  // nothing.
  if (command.empty() || target.empty()) return {};
  std::map<pid_t, const procEntry*> by_pid;
  for (const auto& p : table) by_pid[p.pid] = &p;
  std::vector<pid_t> out;
  for (const auto& p : table) {
    if (p.uid != uid || p.pid == self) continue;
    std::string line = normalized(p.argv);
    if (line != target && !npm_targets.contains(line)) continue;
    // The parent chain tells whose process it is.
    bool skip = false;
    std::set<pid_t> seen;
    const procEntry* parent = by_pid.contains(p.ppid) ? by_pid[p.ppid] : nullptr;
    // Only the direct parent is tested here: a process on a terminal whose parent is a shell on a
    // terminal was started by hand.
    if (parent && p.has_tty && parent->has_tty && shells().contains(parent->comm)) skip = true;  // typed by hand
    // Walks ancestors until pid 0, an unknown pid or a repeat; seen stops a cycle in a stale
    // snapshot. With self 50, a process whose parents are 51 and then 50 is skipped.
    for (pid_t up = p.ppid; !skip && up > 0 && seen.insert(up).second;) {
      if (up == self) {
        skip = true;  // one of this gateway's own connectors
        break;
      }
      auto it = by_pid.find(up);
      if (it == by_pid.end()) break;
      if (isGatewayProcess(*it->second)) skip = true;  // another gateway's connector
      up = it->second->ppid;
    }
    if (!skip) out.push_back(p.pid);
  }
  return out;
}

base::Result<std::vector<pid_t>> FindBypassProcessesByArgv(const base::Context& ctx, const std::string& command,
                                                          const std::vector<std::string>& args) {
  if (command.empty()) return std::vector<pid_t>{};
  if (auto err = ctx.Err()) return *err;
  // Cancellation is checked once, before the whole /proc scan.
  return bypassCandidates(readProcessTable(), command, args, ::getpid(), ::getuid());
}

base::Status TerminateProcess(pid_t pid, base::Duration grace) {
  // Holding the pidfd keeps later signals bound to this process even if its pid is reused.
  int fd = pidfdOpen(pid);
  if (fd < 0) {
    if (errno == ESRCH) return base::Ok();
    return base::Errorf("find pid {}: {}", pid, base::ErrnoText(errno));
  }
  auto st = endHeld(fd, pid, grace);
  ::close(fd);
  return st;
}

base::Result<std::vector<bypassOutcome>> terminateBypassProcesses(const base::Context& ctx, const std::string& command,
                                                                  const std::vector<std::string>& args,
                                                                  base::Duration grace) {
  if (command.empty()) return std::vector<bypassOutcome>{};
  if (auto err = ctx.Err()) return *err;
  auto table = readProcessTable();
  // Start times from the first snapshot identify each candidate; a pid reused after it ended would
  // show a different start time.
  std::map<pid_t, unsigned long long> started;
  for (const auto& p : table) started[p.pid] = p.start_time;
  std::vector<bypassOutcome> out;
  for (pid_t pid : bypassCandidates(table, command, args, ::getpid(), ::getuid())) {
    int fd = pidfdOpen(pid);
    if (fd < 0) continue;  // already gone
    // Held now: check it is still the process that was chosen and that it
    // still is a bypass (its parent chain may have changed meanwhile).
    auto now = readProcess(pid);
    // started[pid] is always set, since the candidates come from the same table.
    bool same = now && now->start_time == started[pid];
    if (same) {
      // A whole fresh table is read for each candidate, so a process whose parent chain now places
      // it under a gateway is spared.
      auto again = bypassCandidates(readProcessTable(), command, args, ::getpid(), ::getuid());
      same = std::find(again.begin(), again.end(), pid) != again.end();
    }
    // Candidates that fail either check get no outcome entry at all.
    if (same) {
      auto st = endHeld(fd, pid, grace);
      out.push_back({pid, st ? std::nullopt : std::optional<base::Error>(st.error())});
    }
    ::close(fd);
  }
  return out;
}

}  // namespace orvik::clients
