/*
 * Builds the start banner on startup: a header with logo, version and profile, then a status block
 * that sums up the connectors once they have been contacted. Each connector row is an icon picked
 * from its state, followed by details from upstreamRowDetails joined with " · ". On a terminal
 * every connector gets a row; otherwise only non-healthy connectors get a styled status line.
 * Detection of agents that launch the gateway runs on a jthread kept in a process-wide list, posts
 * its sorted result into a one-slot NamesQueue, and the caller waits at most 3 s on that queue.
 */
#include "src/modes/cli/commands/banner.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "lib/base/strings.h"
#include "src/modes/cli/commands/services.h"
#include "src/modes/cli/commands/shell_quote.h"
#include "src/tui/styles/styles.h"

namespace orvik::cli::commands {
namespace {

namespace styles = orvik::tui::styles;

std::string Join(const std::vector<std::string>& parts, std::string_view sep) { return base::JoinStrings(parts, sep); }

// Uses a non-empty HOME first, then the passwd entry of the real user id, and returns an empty
// string when neither gives a directory; getpwuid_r is the reentrant form, so no shared static
// buffer is involved.
std::string HomeDir() {
  const char* home = std::getenv("HOME");
  if (home && *home) return home;
  struct passwd pw, *result = nullptr;
  char buf[4096];
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &result) == 0 && result && result->pw_dir) return result->pw_dir;
  return "";
}

// Detection tasks outlive the wait for them; they are joined at exit, and
// each one is bounded by its own 3 s limit.
struct DetachedTasks {
  std::mutex mu;
  std::vector<std::jthread> tasks;
  // Clearing the vector destroys each std::jthread, which requests stop and then joins it; holding
  // mu keeps a task from being added while the list is torn down.
  ~DetachedTasks() {
    std::lock_guard lock(mu);
    tasks.clear();
  }
};

// A function-local static: built on the first call and destroyed during static destruction at
// exit, which is when the tasks are joined.
DetachedTasks& detached_tasks() {
  static DetachedTasks t;
  return t;
}

}  // namespace

// Only a count of exactly 1 takes the singular, so 0 gives "0 tools" and 1 gives "1 tool".
std::string countLabel(int count, const std::string& singular, const std::string& plural) {
  return fmt::format("{} {}", count, count == 1 ? singular : plural);
}

// The resource part appears only for a positive count, e.g. (2, 0) gives "2 tools" and (3, 1)
// gives "3 tools · 1 resource".
std::string summaryDetail(int tools, int resources) {
  std::string out = countLabel(tools, "tool", "tools");
  if (resources > 0) out += " · " + countLabel(resources, "resource", "resources");
  return out;
}

// An empty home leaves every path unchanged; the prefix test adds "/" so that, with home
// "/home/u", "/home/user2/x" is not shortened while "/home/u/x" becomes "~/x".
std::string prettyPath(const std::string& path) {
  std::string home = HomeDir();
  if (home.empty()) return path;
  if (path == home) return "~";
  if (base::HasPrefix(path, home + "/")) return "~" + path.substr(home.size());
  return path;
}

// The header always ends with a blank line, which separates it from the status block printed
// later.
std::string renderStartHeader(const std::string& version, const std::string& profile) {
  std::string out = styles::LogoSmall() + "  " + styles::FaintStyle.Render("v" + version);
  if (!profile.empty()) out += styles::FaintStyle.Render(" · profile: " + profile);
  out += "\n\n";
  return out;
}

// States other than healthy, auth_in_progress and failed, including timed_out and needs_auth, all
// get the warning icon.
std::string upstreamRowIcon(const std::string& state) {
  if (state == "healthy") return styles::StatusIcon("success");
  if (state == "auth_in_progress") return styles::StatusIcon("info");
  if (state == "failed") return styles::StatusIcon("error");
  return styles::StatusIcon("warning");
}

std::string recoveryFlagSuffix(const std::string& profile, const std::string& config_flag) {
  std::string out;
  if (!profile.empty()) out += " --profile " + shellQuote(profile);
  if (!config_flag.empty()) out += " -c " + shellQuote(config_flag);
  return out;
}

// Healthy rows list the tool count, a transport label (an unknown transport passes through as
// given) and an auth label (an unknown auth method is dropped); needs_auth rows give a recovery
// command chosen by auth method, else the reason; any unrecognised state is shown as its raw text.
std::vector<std::string> upstreamRowDetails(const std::string& profile, const std::string& config_flag,
                                            const UpstreamInfo& info) {
  std::vector<std::string> out;
  const std::string& s = info.State;
  if (s == "healthy") {
    out.push_back(countLabel(info.ToolCount, "tool", "tools"));
    if (!info.TransportType.empty()) {
      if (info.TransportType == "stdio") {
        out.push_back("stdio");
      } else if (info.TransportType == "streamable-http") {
        out.push_back("HTTP");
      } else if (info.TransportType == "sse") {
        out.push_back("SSE");
      } else {
        out.push_back(info.TransportType);
      }
    }
    if (info.AuthMethod == "pat") {
      out.push_back("PAT");
    } else if (info.AuthMethod == "oauth") {
      out.push_back("OAuth");
    } else if (info.AuthMethod == "env_credential") {
      out.push_back("environment credential");
    }
  } else if (s == "failed" || s == "timed_out") {
    out.push_back(s == "failed" ? "failed to connect" : "connect timed out");
    if (!info.StateReason.empty()) out.push_back(info.StateReason);
  } else if (s == "needs_auth") {
    out.push_back("needs authentication");
    // With profile "work" and config "/tmp/my config.yaml" the suffix is " --profile work -c
    // '/tmp/my config.yaml'", so the hint can be pasted as a working command.
    std::string suffix = recoveryFlagSuffix(profile, config_flag);
    if (info.AuthMethod == "oauth") {
      out.push_back(fmt::format("run 'orvik reconnect {}{}'", info.Name, suffix));
    } else if (info.AuthMethod == "pat") {
      out.push_back(fmt::format("run 'orvik config set-token {}{}'", info.Name, suffix));
    } else if (!info.StateReason.empty()) {
      out.push_back(info.StateReason);
    }
  } else if (s == "auth_in_progress") {
    out.push_back("authenticating in background");
  } else {
    out.push_back(s);
  }
  return out;
}

std::string renderUpstreamInfoRow(const std::string& profile, const std::string& config_flag,
                                  const UpstreamInfo& info) {
  std::vector<std::string> parts = {info.Name};
  for (auto& d : upstreamRowDetails(profile, config_flag, info)) parts.push_back(std::move(d));
  return upstreamRowIcon(info.State) + " " + Join(parts, " · ");
}

// The name passes through base::Quote, so embedded quotes are escaped; the reason is appended
// after " — " for failed, timed_out and needs_auth, but both auth_in_progress and the fallback
// drop it.
std::string renderUpstreamStatusLine(const UpstreamInfo& info) {
  std::string name = base::Quote(info.Name);
  std::string reason = info.StateReason.empty() ? "" : " — " + info.StateReason;
  const std::string& s = info.State;
  if (s == "failed") return styles::ErrorStyle.Render("Upstream " + name + ": failed to connect" + reason);
  if (s == "timed_out") return styles::WarningStyle.Render("Upstream " + name + ": connect timed out" + reason);
  if (s == "needs_auth") return styles::WarningStyle.Render("Upstream " + name + ": needs authentication" + reason);
  if (s == "auth_in_progress") {
    return styles::InfoStyle.Render("Upstream " + name +
                                    ": authenticating in background — tools will appear automatically");
  }
  return styles::WarningStyle.Render("Upstream " + name + ": " + s);
}

std::string renderStartStatus(int enabled_count, int tools_registered, int resources_seen,
                              const std::vector<UpstreamInfo>& infos, const std::string& log_dir, bool is_terminal,
                              const std::string& profile, const std::string& config_flag,
                              const std::vector<std::string>& configured_agents) {
  // Problems are pointers into infos, which stays alive for the whole call; any state other than
  // "healthy" counts as a problem.
  std::vector<const UpstreamInfo*> problems;
  for (const auto& i : infos) {
    if (i.State != "healthy") problems.push_back(&i);
  }
  std::string detail = summaryDetail(tools_registered, resources_seen);
  std::string out;
  // With problems, the first number is the healthy count: 3 infos with one needs_auth and
  // enabled_count 3 give "Proxying 2 of 3 connectors". An enabled_count of 0 always shows the add
  // hint, even when infos is not empty.
  if (enabled_count > 0 && problems.empty()) {
    out += "  " + styles::StatusIcon("success") + " " +
           fmt::format("Proxying {} · {}", countLabel(enabled_count, "connector", "connectors"), detail) + "\n";
  } else if (enabled_count > 0) {
    out += "  " + styles::StatusIcon("warning") + " " +
           fmt::format("Proxying {} of {} connectors · {}", static_cast<int>(infos.size() - problems.size()),
                       enabled_count, detail) +
           "\n";
  } else {
    out += "  " + styles::FaintStyle.Render("No connectors configured yet · add one with 'orvik add <name> <url>'") +
           "\n";
  }
  // A terminal gets every connector as a row indented four spaces; other output gets only the
  // problem lines, indented two.
  if (is_terminal) {
    for (const auto& i : infos) out += "    " + renderUpstreamInfoRow(profile, config_flag, i) + "\n";
  } else {
    for (const auto* i : problems) out += "  " + renderUpstreamStatusLine(*i) + "\n";
  }
  out += "\n";
  if (is_terminal && !configured_agents.empty()) {
    out += "  Orvik configured agents: " + Join(configured_agents, " · ") + "\n\n";
  }
  // The Ctrl+C hint appears only on a terminal; in both cases the log directory is shortened with
  // "~".
  std::string ready = is_terminal ? "Ready · Ctrl+C to stop · logs: " + prettyPath(log_dir)
                                  : "Ready · logs: " + prettyPath(log_dir);
  out += "  " + styles::FaintStyle.Render(ready) + "\n\n";
  return out;
}

// The first list stored wins and later lists are dropped until Take empties the slot; notify
// happens after the lock is released so woken waiters do not block on mu_.
void NamesQueue::TryPut(std::vector<std::string> names) {
  {
    std::lock_guard lock(mu_);
    if (value_) return;
    value_ = std::move(names);
  }
  cv_.notify_all();
}

// The predicate form handles spurious wakeups and returns at once when a list is already there;
// taking the value resets the slot, so the next Take waits again.
std::optional<std::vector<std::string>> NamesQueue::Take(std::chrono::nanoseconds limit) {
  std::unique_lock lock(mu_);
  if (!cv_.wait_for(lock, limit, [&] { return value_.has_value(); })) return std::nullopt;
  auto v = std::move(value_);
  value_.reset();
  return v;
}

std::vector<std::string> detectOrvikConfiguredClients(const base::Context& ctx) {
  // The 3 s limit is derived from ctx, so a caller's earlier deadline or cancellation still
  // applies; cancel releases the timer whichever way the call ended.
  auto [limited, cancel] = base::WithTimeout(ctx, std::chrono::seconds(3));
  auto names = services().DetectOrvikConfiguredClients(limited);
  cancel();
  // Any error from the detection yields an empty list, the same as finding no agents.
  if (!names) return {};
  std::vector<std::string> out = *names;
  std::sort(out.begin(), out.end());
  return out;
}

std::vector<std::string> firstResultOrTimeout(const std::shared_ptr<NamesQueue>& queue,
                                              std::chrono::nanoseconds limit) {
  auto got = queue->Take(limit);
  return got ? *got : std::vector<std::string>{};
}

std::vector<std::string> detectOrvikConfiguredClientsBounded(const base::Context& ctx) {
  // The queue is shared with the task so that a result arriving after the caller has given up
  // still has somewhere to go; the task copies ctx by value for the same reason.
  auto queue = std::make_shared<NamesQueue>();
  {
    auto& tasks = detached_tasks();
    std::lock_guard lock(tasks.mu);
    tasks.tasks.emplace_back([queue, ctx] { queue->TryPut(detectOrvikConfiguredClients(ctx)); });
  }
  return firstResultOrTimeout(queue, std::chrono::seconds(3));
}

// The flag wins when set; otherwise only "1", "t", "T", "TRUE", "true" and "True" count as true,
// and any other value, including an empty or unset variable, counts as false.
bool resolveVerbose(bool verbose_flag) {
  if (verbose_flag) return true;
  const char* v = std::getenv("ORVIK_VERBOSE");
  if (!v) return false;
  std::string_view s(v);
  return s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True";
}

}  // namespace orvik::cli::commands
