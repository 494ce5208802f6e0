/*
 * Runs the doctor command: it detects agents, builds an ordered list of checks in four categories,
 * runs them, and renders one text frame with the results, a summary and recommendations.
 * doctorModel serves two paths. In the terminal program, Init starts detection and the spinner,
 * and Update runs one check per arriving checkResultMsg. runDoctorPlain runs every check at once
 * and marks the model finished, so View prints the same summary. runDoctor then loads the
 * configuration, prints any update notice and, with report, hands off to the dry-run or upload
 * step. The exit code is 1 when any check reported "error" or a later step failed.
 */
#include "src/modes/cli/commands/doctor.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>

#include <fmt/format.h>

#include "lib/base/strings.h"
#include "lib/log/log.h"
#include "src/modes/cli/commands/diagnostics_report.h"
#include "src/modes/cli/commands/services.h"
#include "src/modes/cli/commands/start.h"
#include "src/tui/styles/styles.h"

namespace orvik::cli::commands {
namespace {

namespace styles = orvik::tui::styles;

// Long help text of the command, passed to cmdline::NewCommand in DoctorCmd.
constexpr const char* kDoctorLong =
    "Run diagnostic checks to verify Orvik is properly configured.\n"
    "\n"
    "This command checks:\n"
    "  - System requirements\n"
    "  - Detected agent installations\n"
    "  - Configuration files\n"
    "  - Dependencies\n"
    "\n"
    "Use --report to upload a sanitized diagnostics payload to Orvik Hub for\n"
    "fleet debugging. The payload is redacted (tokens masked, hostnames\n"
    "scrubbed) before transmission.\n"
    "\n"
    "Use --report --dry-run to print the redacted payload to stdout without\n"
    "uploading — useful for inspecting exactly what would be sent.";

// Chosen at compile time: an aarch64 build reports arm64, and every other target reports amd64.
std::string arch() {
#if defined(__aarch64__)
  return "arm64";
#else
  return "amd64";
#endif
}

// An agent counts as detected when its binary was found or when only its config directory was.
// Agents that are not detected get no check of their own and appear only in the undetected
// summary.
bool detected(const clients::Client& c) { return c.Installed || c.ConfigDetected; }

// Returns an empty list when the agent has no parsed config or no server map, so such agents never
// show up as drifting.
std::vector<std::string> otherServerNames(const clients::Client& c) {
  std::vector<std::string> names;
  if (!c.Config || !c.Config->MCPServers) return names;
  for (const auto& [name, server] : *c.Config->MCPServers) {
    if (!clients::isOrvikEntry(name, server)) names.push_back(name);
  }
  return names;
}

// The compiler identification from __VERSION__ is both the message and, with the platform
// appended, the details, for example "gcc <version> on linux/amd64".
checkResult checkRuntimeVersion() {
  std::string id = std::string("gcc ") + __VERSION__;
  return {"success", id, id + " on linux/" + arch()};
}

// The operating system part is the fixed string linux; only the architecture varies.
checkResult checkOS() { return {"success", "linux/" + arch(), ""}; }

// The cases are tried in order. A config-only detection is reported first, so such agents never
// reach the connector count. An installed agent without a config file is next. Otherwise every
// server is counted, including the program's own. For example, three servers give "installed (3
// connectors)", and the details are the config path and then "Connectors: a, b, c". Any entry in
// Errors turns the status into a warning and is appended as a Warning line.
checkResult checkClient(const clients::Client& c) {
  if (c.ConfigDetected) {
    return {"warning", "config detected, binary not in PATH",
            fmt::format("{} config directory found but the binary could not be located", c.Name)};
  }
  if (!c.ConfigExists) {
    return {"warning", "installed, no MCP config", fmt::format("Run 'orvik install --agent {}' to configure", c.Type)};
  }
  std::vector<std::string> names;
  if (c.Config && c.Config->MCPServers) {
    for (const auto& [name, server] : *c.Config->MCPServers) names.push_back(name);
  }
  // Sorting keeps the connector list in name order whatever the iteration order of the server map.
  std::sort(names.begin(), names.end());
  const size_t n = names.size();
  std::string message = n == 0   ? "installed (no connectors)"
                        : n == 1 ? "installed (1 connector)"
                                 : fmt::format("installed ({} connectors)", n);
  // Details always start with the config path, even when there are no connectors.
  std::string details = c.ConfigPath;
  if (n > 0) details += "\nConnectors: " + base::JoinStrings(names, ", ");
  for (const std::string& e : c.Errors) details += "\nWarning: " + e;
  return {c.Errors.empty() ? "success" : "warning", message, details};
}

// configDir is the directory of this profile's configuration file, as every
// other command finds it (XDG_CONFIG_HOME, HOME, the profile).
std::string configDir() { return std::filesystem::path(config::DefaultConfigPath()).parent_path().string(); }

// symlink_status makes a dangling symlink count as existing. A status error leaves the status
// without a file type, so exists is false and the check warns.
checkResult checkConfigDir() {
  std::string dir = configDir();
  std::error_code ec;
  if (std::filesystem::exists(std::filesystem::symlink_status(dir, ec))) return {"success", "exists", dir};
  return {"warning", "not created", fmt::format("Run 'orvik install' to set up Orvik (creates {})", dir)};
}

// checkConfigFile looks at the file the configuration search picks, so a
// working-directory orvik.yaml counts just as it does for `start`.
checkResult checkConfigFile() {
  // When loading fails, the default path is checked instead. The status is "found" only if a file
  // is actually on disk at the chosen path.
  auto loaded = config::LoadOrCreate();
  std::string path = loaded ? loaded->path : config::DefaultConfigPath();
  std::error_code ec;
  if (std::filesystem::exists(path, ec)) return {"success", "found", path};
  return {"warning", "not found", "Run 'orvik install' to set up Orvik"};
}

// A config that cannot be loaded becomes a warning that carries the load error, not a failure of
// the whole run.
checkResult checkProfileSeeding() {
  auto loaded = config::LoadOrCreate();
  if (!loaded) return {"warning", "could not load config", loaded.error().message()};
  return runProfileSeedCheck(loaded->config.Hub.Profile);
}

// Any probe failure is reported as "not found", and the version text is trimmed of surrounding
// whitespace and newlines.
checkResult checkNodeJS() {
  auto out = doctorRunVersion("node");
  if (!out) return {"warning", "not found", "Node.js is required for npm-based connectors"};
  return {"success", std::string(base::TrimSpace(*out)), "Node.js is available for npm-based connectors"};
}

// The version shown is extracted by dockerVersionMessage. A missing Docker is only a warning
// because the help text calls it optional.
checkResult checkDocker() {
  auto out = doctorRunVersion("docker");
  if (!out) return {"warning", "not found", "Docker is optional for containerized connectors"};
  return {"success", dockerVersionMessage(*out), "Docker is available for containerized connectors"};
}

// Pads the name plus colon to 18 columns so the messages line up, and never truncates longer
// names. For example, "Docker:" is 7 characters and gets 11 spaces.
std::string padName(const std::string& name) {
  std::string s = name + ":";
  if (s.size() < 18) s.append(18 - s.size(), ' ');
  return s;
}

// Rounds to whole milliseconds before formatting. The view test shows 1234 ms printed as "1.234s".
std::string roundedDuration(base::Duration d) {
  auto ms = std::chrono::round<std::chrono::milliseconds>(d);
  return base::FormatDuration(std::chrono::duration_cast<base::Duration>(ms));
}

}  // namespace

// The default probe uses a background context, so no caller can cancel it. Tests replace this
// variable.
std::function<base::Result<std::string>(const std::string&)> doctorRunVersion = [](const std::string& command) {
  return clients::runVersionCommand(base::Context::Background(), command, {"--version"});
};

// Takes the third space-separated word and drops a trailing comma, so "Docker version 24.0.7,
// build 1a2b3c4" gives "24.0.7". Output with fewer than three words is returned trimmed but
// otherwise unchanged, for example "podman 4.3".
std::string dockerVersionMessage(std::string_view output) {
  std::string trimmed(base::TrimSpace(output));
  std::vector<std::string> parts = base::Split(trimmed, " ");
  if (parts.size() < 3) return trimmed;
  std::string v = parts[2];
  if (!v.empty() && v.back() == ',') v.pop_back();
  return v;
}

// An agent counts as fully managed when HasOrvikConfigured holds and it has no other servers. An
// agent with other servers is listed, marked "(no Orvik)" when it lacks the program's own entry.
// An agent with neither is skipped. The check succeeds only when nothing is listed and at least
// one agent is managed. With no managed and no listed agents, it warns to migrate.
checkResult runDriftCheck(const std::vector<clients::Client>& all) {
  int managed = 0;
  std::vector<std::string> lines;
  for (const clients::Client& c : all) {
    if (!detected(c)) continue;
    const bool orvik = c.HasOrvikConfigured();
    std::vector<std::string> others = otherServerNames(c);
    if (orvik && others.empty()) {
      ++managed;
      continue;
    }
    if (others.empty()) continue;
    lines.push_back(c.Name + (orvik ? ": " : " (no Orvik): ") + base::JoinStrings(others, ", "));
  }
  if (lines.empty() && managed > 0) return {"success", fmt::format("{} agent(s) fully managed", managed), ""};
  if (lines.empty()) {
    return {"warning", "no agents migrated yet", "Run 'orvik install' then 'orvik migrate' to bring agents under management"};
  }
  std::string details = base::JoinStrings(lines, "\n");
  // The managed count, when non-zero, precedes the per-agent lines. For example: "1 agent(s) fully
  // managed\nZed (no Orvik): github\nGoose: fs".
  if (managed > 0) details = fmt::format("{} agent(s) fully managed\n", managed) + details;
  return {"warning", fmt::format("{} agent(s) with unmanaged connectors", lines.size()), details};
}

// Each entry is sorted into one of three groups. It is failed when it is invalid, a skipped
// conflict, or failed with at least ten attempts. It is settled when it is seeded, seeded-disabled
// or skipped-exists and has exactly one target. Anything else is pending, including an empty
// status and a failure with fewer than ten attempts. Failures outrank pending entries, which
// outrank success. A missing profile or an empty profile counts as success.
checkResult runProfileSeedCheck(const std::optional<config::ProfileConfig>& profile) {
  if (!profile || profile->Entries.empty()) return {"success", "No workspace profile", ""};
  std::vector<std::string> failed, pending;
  int seeded = 0, disabled = 0;
  for (const config::ProfileEntry& e : profile->Entries) {
    // An empty status is shown as "pending", for example "c: pending (attempts 0)".
    std::string line = fmt::format("{}: {} (attempts {})", e.Name, e.Status.empty() ? "pending" : e.Status, e.Attempts);
    if (e.Status == "invalid" || e.Status == "skipped-conflict" || (e.Status == "failed" && e.Attempts >= 10)) {
      failed.push_back(line);
      continue;
    }
    // Comparing the two emptiness tests with != is an exclusive or: exactly one of URL and Source
    // must be set. An entry with both or neither stays pending even when its status is settled.
    const bool one_target = e.URL.empty() != e.Source.empty();
    const bool settled_word = e.Status == "seeded" || e.Status == "seeded-disabled" || e.Status == "skipped-exists";
    if (one_target && settled_word) {
      ++seeded;
      if (e.Status == "seeded-disabled") ++disabled;
    } else {
      pending.push_back(line);
    }
  }
  if (!failed.empty()) {
    return {"warning", fmt::format("{} profile connector(s) failed to seed", failed.size()),
            base::JoinStrings(failed, "\n") +
                "\nSeeding retries transient failures automatically; invalid or conflicting entries need the fleet "
                "profile fixed."};
  }
  if (!pending.empty()) {
    return {"warning", fmt::format("Profile seeding in progress ({} pending)", pending.size()), base::JoinStrings(pending, "\n")};
  }
  // Disabled entries are counted among the seeded ones and also noted separately, for example "3
  // profile connector(s) seeded (1 disabled)".
  std::string msg = fmt::format("{} profile connector(s) seeded", seeded);
  if (disabled > 0) msg += fmt::format(" ({} disabled)", disabled);
  return {"success", msg, ""};
}

// The list order is System, then one check per detected agent in input order, then the undetected
// summary, drift, configuration and dependencies. View groups the checks by category, so this
// order is also the display order within each section. The list always has at least eight checks.
// With one detected and one undetected agent it has ten, as the view test expects.
std::vector<check> buildChecks(const std::vector<clients::Client>& all) {
  std::vector<check> list;
  list.push_back({"Runtime", "Check runtime version", "System", checkRuntimeVersion});
  list.push_back({"Operating System", "Check OS compatibility", "System", checkOS});
  std::vector<std::string> undetected;
  for (const clients::Client& c : all) {
    if (!detected(c)) {
      undetected.push_back(clients::String(c.Type));
      continue;
    }
    // The lambda captures the client by value, so the check stays usable after the caller's vector
    // is gone.
    list.push_back({c.Name, fmt::format("Check {} installation", c.Name), "Agents", [c] { return checkClient(c); }});
  }
  if (!undetected.empty()) {
    // Only agent types are listed here, joined by commas. This entry is added only when at least
    // one agent was not detected.
    list.push_back({"Other Agents", "Summary of undetected agents", "Agents", [undetected] {
                      return checkResult{"warning", fmt::format("{} supported agents not detected", undetected.size()),
                                         base::JoinStrings(undetected, ", ")};
                    }});
  }
  // Captures the whole client list by value for the same reason as the per-agent checks.
  list.push_back({"Config Drift", "Check for unmanaged connectors in agent configs", "Agents",
                  [all] { return runDriftCheck(all); }});
  list.push_back({"Config Directory", "Check Orvik config directory", "Configuration", checkConfigDir});
  list.push_back({"Config File", "Check Orvik configuration", "Configuration", checkConfigFile});
  list.push_back({"Profile Seeding", "Deploy-key profile connector seeding status", "Configuration", checkProfileSeeding});
  list.push_back({"Node.js", "Check Node.js for npm-based connectors", "Dependencies", checkNodeJS});
  list.push_back({"Docker", "Check Docker for containerized connectors", "Dependencies", checkDocker});
  return list;
}

namespace {

// detectAllClients returns the agents found so far also when detection
// fails part way; the failure is only logged.
std::vector<clients::Client> detectAllClients(const base::Context& ctx) {
  // Detection errors are logged and then ignored, so the checks still run over whatever agents
  // were returned.
  clients::DetectAllResult detection = diagnosticsDetectClients(ctx);
  if (detection.err) log::Warn("client detection failed", {{"error", detection.err->message()}});
  return std::move(detection.clients);
}

// A status other than the three known ones renders as an empty message.
std::string styledMessage(const checkResult& r) {
  if (r.status == "success") return styles::SuccessStyle.Render(r.message);
  if (r.status == "warning") return styles::WarningStyle.Render(r.message);
  if (r.status == "error") return styles::ErrorStyle.Render(r.message);
  return "";
}

}  // namespace

// Version, commit and build date are moved in; View later shows the version and a shortened
// commit.
doctorModel newDoctorModel(bool verbose, std::string version, std::string commit, std::string buildDate) {
  doctorModel m;
  m.spinner = tui::Spinner::Dot().WithStyle(styles::PrimaryStyle);
  m.verbose = verbose;
  m.startTime = base::Now();
  m.version = std::move(version);
  m.commit = std::move(commit);
  m.buildDate = std::move(buildDate);
  return m;
}

// Detection runs as a command, away from Update, with its own background context. Its result comes
// back as clientsDetectedMsg while the spinner ticks independently.
tui::Cmd doctorModel::Init() {
  tui::Cmd detect = [](const base::Context&) -> tui::Msg {
    return clientsDetectedMsg{detectAllClients(base::Context::Background())};
  };
  return tui::Batch({spinner.Tick(), std::move(detect)});
}

// Copies the check's function into the command, so the command does not refer back to the model. A
// cancelled context makes Sleep return false, and the command then yields an empty message instead
// of running the check.
tui::Cmd doctorModel::runNextCheck() const {
  if (current >= checks.size()) return {};
  std::function<checkResult()> run = checks[current].run;
  return [run](const base::Context& ctx) -> tui::Msg {
    if (!base::Sleep(ctx, std::chrono::milliseconds(100))) return {};  // the program ended meanwhile
    return checkResultMsg{run()};
  };
}

tui::Cmd doctorModel::Update(const tui::Msg& msg) {
  // Detection replaces the checks, fills results with empty entries so results can be indexed by
  // current, and starts the first check. Since buildChecks is never empty, this always returns a
  // command.
  if (const auto* d = msg.As<clientsDetectedMsg>()) {
    detecting = false;
    checks = buildChecks(d->clients);
    results.assign(checks.size(), checkResult{});
    current = 0;
    return runNextCheck();
  }
  if (const auto* r = msg.As<checkResultMsg>()) {
    // A result arriving after every check has run is ignored, which keeps results from being
    // written out of range.
    if (current >= checks.size()) return {};
    // Results are stored by position, so they must arrive in the order the checks were started.
    // runNextCheck guarantees this by starting one check at a time.
    results[current] = r->result;
    ++current;
    if (current < checks.size()) return runNextCheck();
    // done is set before quitting so that the final View includes the summary.
    done = true;
    return tui::Quit();
  }
  if (const auto* k = msg.As<tui::KeyMsg>()) {
    const std::string name = k->String();
    // Any other key is ignored. Quitting leaves done false, so the frame keeps its running and
    // pending rows and shows no summary.
    if (name == "q" || name == "ctrl+c") return tui::Quit();
    return {};
  }
  // All other messages go to the spinner, which keeps its ticks going during detection and checks
  // alike.
  return spinner.Update(msg);
}

std::string doctorModel::View() const {
  std::string out = styles::LogoSmall() + " " + styles::SubtitleStyle.Render("Doctor") + "\n";
  std::string v = "v" + version;
  // The commit is shown, cut to its first seven characters, unless it is empty or "none".
  if (!commit.empty() && commit != "none") v += " (" + commit.substr(0, std::min<size_t>(7, commit.size())) + ")";
  out += styles::FaintStyle.Render(v) + "\n\n";
  // While detecting, only the header and the spinner line are shown.
  if (detecting) {
    out += fmt::format("  {} {}\n\n", spinner.View(), styles::FaintStyle.Render("Detecting agents..."));
    return out;
  }
  for (const char* category : {"System", "Agents", "Configuration", "Dependencies"}) {
    out += styles::SectionStyle.Render(category) + "\n";
    for (size_t i = 0; i < checks.size(); ++i) {
      if (checks[i].category != category) continue;
      // A check before current is finished, the one at current is running until done, and the
      // later ones are pending.
      const bool finished = i < current;
      const bool running = i == current && !done;
      std::string icon = finished ? styles::StatusIcon(results[i].status)
                         : running ? spinner.View()
                                   : styles::StatusIcon("pending");
      std::string msg = finished  ? styledMessage(results[i])
                        : running ? styles::FaintStyle.Render("checking...")
                                  : styles::FaintStyle.Render("pending");
      out += "  " + icon + " " + styles::MutedStyle.Render(padName(checks[i].name)) + " " + msg + "\n";
      // Details appear only in verbose mode and only for finished checks. Only the first line is
      // indented, so multi-line details continue at column zero.
      if (verbose && finished && !results[i].details.empty()) {
        out += "    " + styles::FaintStyle.Render(results[i].details) + "\n";
      }
    }
    out += "\n";
  }
  // The summary is added only after every check has run. A run quit early stops here.
  if (!done) return out;
  int passed = 0, warnings = 0, errors = 0;
  for (const checkResult& r : results) {
    passed += r.status == "success";
    warnings += r.status == "warning";
    errors += r.status == "error";
  }
  out += styles::Divider(50) + "\n\n";
  out += fmt::format("Completed {} checks in {}: ", checks.size(),
                     roundedDuration(elapsed ? elapsed() : base::Now() - startTime));
  std::vector<std::string> counts;
  // Zero counts are omitted from the summary line.
  if (passed) counts.push_back(styles::SuccessStyle.Render(fmt::format("{} passed", passed)));
  if (warnings) counts.push_back(styles::WarningStyle.Render(fmt::format("{} warnings", warnings)));
  if (errors) counts.push_back(styles::ErrorStyle.Render(fmt::format("{} errors", errors)));
  out += base::JoinStrings(counts, ", ") + "\n\n";
  if (warnings + errors > 0) {
    out += styles::SubtitleStyle.Render("Recommendations") + "\n";
    for (size_t i = 0; i < checks.size(); ++i) {
      const checkResult& r = results[i];
      if (r.status != "warning" && r.status != "error") continue;
      // Recommendations repeat the details of every warning and error in check order, even when
      // verbose is off.
      out += fmt::format("  {} {}: {}\n", styles::StatusIcon(r.status), checks[i].name, r.details);
    }
    out += "\n";
  }
  return out;
}

// Setting current to the number of checks and done to true makes View treat every check as
// finished and print the summary. There is no pause between checks here.
doctorModel runDoctorPlain(bool verbose, const std::string& version, const std::string& commit,
                           const std::string& buildDate) {
  doctorModel m = newDoctorModel(verbose, version, commit, buildDate);
  m.checks = buildChecks(detectAllClients(base::Context::Background()));
  for (const check& c : m.checks) m.results.push_back(c.run());
  m.current = m.checks.size();
  m.done = true;
  m.detecting = false;
  return m;
}

int runDoctor(bool verbose, bool report, bool dry_run, const std::string& version, const std::string& commit,
              const std::string& buildDate, bool interactive, const std::function<void(std::string_view)>& out,
              const std::function<void(std::string_view)>& err) {
  bool check_failed = false;
  // The interactive path hands the model to the terminal program and reads the results back from
  // the final model it returns.
  if (interactive) {
    tui::ProgramOptions opts;
    opts.input_fd = STDIN_FILENO;
    opts.output_fd = STDOUT_FILENO;
    auto final_model =
        tui::Run(std::make_unique<doctorModel>(newDoctorModel(verbose, version, commit, buildDate)), opts);
    if (!final_model) {
      out(styles::ErrorStyle.Render("Error running diagnostics: " + final_model.error().message()) + "\n");
      return 1;
    }
    // The final model is the doctorModel that was passed in. After an early quit, unrun checks
    // keep their empty status and never count as errors.
    const auto& m = static_cast<const doctorModel&>(**final_model);
    check_failed = std::any_of(m.results.begin(), m.results.end(), [](const checkResult& r) { return r.status == "error"; });
  } else {
    doctorModel m = runDoctorPlain(verbose, version, commit, buildDate);
    out(m.View());
    check_failed = std::any_of(m.results.begin(), m.results.end(), [](const checkResult& r) { return r.status == "error"; });
  }

  // Configuration is loaded after the checks. A load failure ends the command with code 1 even
  // when every check passed.
  auto loaded = config::LoadOrCreate();
  if (!loaded) {
    err(styles::ErrorStyle.Render("Failed to load config: " + loaded.error().message()) + "\n");
    return 1;
  }
  // The hook is optional and runs only when it is set.
  if (startHooks().maybeRefreshLegacySystemInstall) {
    startHooks().maybeRefreshLegacySystemInstall(base::Context::Background(), loaded->config, "doctor");
  }
  services().PrintUpdateNotification(version);
  // Without report, the exit code reflects only whether any check reported an error.
  if (!report) return check_failed ? 1 : 0;
  if (dry_run) {
    out(styles::SubtitleStyle.Render("Hub Report (dry run)") + "\n");
    // The dry run writes through the same out stream as the check output. An assembly failure goes
    // to err and returns 1.
    if (auto st = dryRunDiagnostics(base::Context::Background(), loaded->config, loaded->path, version, out); !st) {
      err(styles::ErrorStyle.Render("Failed to assemble diagnostics report: " + st.error().message()) + "\n");
      return 1;
    }
    return check_failed ? 1 : 0;
  }
  out(styles::SubtitleStyle.Render("Hub Report") + "\n");
  // A failed upload returns 1 regardless of the check results.
  if (auto st = reportDiagnostics(base::Context::Background(), &loaded->config, loaded->path, version, "doctor"); !st) {
    err(styles::ErrorStyle.Render("Failed to upload diagnostics report: " + st.error().message()) + "\n");
    return 1;
  }
  out(styles::SuccessStyle.Render("Sanitized diagnostics report uploaded to Orvik Hub.") + "\n");
  return check_failed ? 1 : 0;
}

std::unique_ptr<cmdline::Command> DoctorCmd(std::string version, std::string commit, std::string build_date) {
  struct Flags {
    bool verbose = false, report = false, dry_run = false;
  };
  // The flags live in shared storage, so the flag bindings below and the run lambda, which copies
  // the pointer, see the same values.
  auto flags = std::make_shared<Flags>();
  auto cmd = cmdline::NewCommand({
      .use = "doctor",
      .short_help = "Run diagnostics",
      .long_help = kDoctorLong,
      .args = cmdline::ArbitraryArgs(),
      .run = [=](cmdline::Command& c, const std::vector<std::string>&) -> base::Status {
        // Colour is turned off when stdout is not a terminal, and the animated view needs both
        // stdin and stdout to be terminals.
        const bool out_tty = styles::DisableColorIfNotTTY(stdout);
        const bool interactive = out_tty && styles::IsTTY(stdin);
        int code = runDoctor(flags->verbose, flags->report, flags->dry_run, version, commit, build_date, interactive,
                             [&c](std::string_view t) { c.Out(t); }, [&c](std::string_view t) { c.Err(t); });
        // A non-zero code exits the process directly instead of returning an error status.
        if (code != 0) std::exit(code);
        return base::Ok();
      },
  });
  cmd->BoolFlag(&flags->verbose, "verbose", "v", false, "Show detailed output");
  cmd->BoolFlag(&flags->report, "report", "", false, "Upload a sanitized diagnostics report to Orvik Hub");
  cmd->BoolFlag(&flags->dry_run, "dry-run", "", false, "With --report, print the payload to stdout instead of uploading");
  return cmd;
}

}  // namespace orvik::cli::commands
