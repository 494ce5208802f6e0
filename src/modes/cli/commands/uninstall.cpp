/*
 * Removes Orvik for the current user once confirmed. runUninstall stops running Orvik processes
 * and takes Orvik out of agent client configs, optionally restoring direct connectors. It then
 * deletes known keychain entries, removes the resolved data roots, warns about system-wide
 * launchers and sweeps processes again. Steps report through the two uninstallWriter callbacks and
 * collect failures in uninstallRun instead of stopping, so one failure does not block the rest and
 * the final status counts them. Every side effect goes through uninstallDeps, which
 * defaultUninstallDeps wires to the real implementations. Each root passes validateUninstallRoot
 * first, which refuses relative paths, "/" and the home directory.
 */
#include "src/modes/cli/commands/uninstall.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <system_error>

#include <fmt/format.h>

#include "lib/base/strings.h"
#include "src/config/paths.h"
#include "src/modes/cli/commands/uninstall_sweep.h"
#include "src/tui/styles/styles.h"
#include "src/update/managed.h"

namespace orvik::cli::commands {
namespace {

namespace fs = std::filesystem;
namespace styles = orvik::tui::styles;

// Grace period handed to terminateProcess for each process.
constexpr std::chrono::milliseconds kTerminateGrace{2000};
// Longest confirmation answer accepted before reading gives up.
constexpr size_t kMaxAnswerBytes = 64 * 1024;

std::optional<std::string> HomeDir() {
  // HOME wins when set and non-empty; otherwise the passwd entry for the real uid; nullopt makes
  // validateUninstallRoot skip its home check.
  if (const char* h = std::getenv("HOME"); h && *h) return std::string(h);
  if (const passwd* pw = ::getpwuid(::getuid()); pw && pw->pw_dir && *pw->pw_dir) return std::string(pw->pw_dir);
  return std::nullopt;
}

bool WriteTo(FILE* f, std::string_view text) {
  // A short write or a failed flush both count as failure; flushing per line surfaces a broken
  // stream at the line that hit it.
  if (std::fwrite(text.data(), 1, text.size(), f) != text.size()) return false;
  return std::fflush(f) == 0;
}

// uninstallRun carries the failure list and the output-failure flag.
struct uninstallRun {
  // References to the caller's writers; a run must not outlive them.
  const uninstallWriter& out;
  const uninstallWriter& err;
  std::vector<base::Error> failures;
  bool output_failed = false;

  void Write(const uninstallWriter& w, const std::string& line) {
    // The write is always attempted, but only the first failed write adds a failure, so a dead
    // stream yields one entry, not one per line.
    if (w(line + "\n") || output_failed) return;
    output_failed = true;
    failures.push_back(base::New("write uninstall output: output stream failed"));
  }
  void Out(const std::string& line) { Write(out, line); }
  void Err(const std::string& line) { Write(err, line); }
};

void Sweep(const base::Context& ctx, uninstallRun& run, const uninstallDeps& deps,
           const std::vector<std::string>& trusted, std::string_view phase) {
  // An empty list, for example when trustedExecutables failed, skips the sweep entirely.
  if (trusted.empty()) return;
  // The caller's own pid is passed along so the finder and terminator can tell this process apart.
  const int self = deps.getpid();
  auto pids = deps.findProcesses(ctx, trusted, self);
  if (!pids) {
    // If listing fails, one failure is recorded, tagged with the phase, and no process is touched.
    run.failures.push_back(base::Wrapf(pids.error(), "{} process sweep", phase));
    return;
  }
  for (int pid : *pids) {
    if (auto st = deps.terminateProcess(ctx, pid, trusted, self, kTerminateGrace); !st) {
      // A process that could not be stopped is recorded and the sweep moves on to the next pid.
      run.failures.push_back(base::Wrapf(st.error(), "{} process {}", phase, pid));
      continue;
    }
    run.Out(fmt::format("{} Stopped Orvik process {}", styles::StatusIcon("success"), pid));
  }
}

}  // namespace

// True only when both descriptors are valid and both are terminals.
bool terminalReaders(int in_fd, int out_fd) { return in_fd >= 0 && out_fd >= 0 && ::isatty(in_fd) && ::isatty(out_fd); }

base::Result<bool> confirmUninstall(std::istream& input, const uninstallWriter& output, bool yes, bool restore,
                                    const std::function<bool()>& terminal) {
  // --yes skips both the terminal check and the prompt.
  if (yes) return true;
  if (!terminal()) return base::New("uninstall requires confirmation; re-run with --yes in a non-interactive session");
  const std::string prompt =
      std::string("Orvik will be removed for the current user.\n") +
      (restore ? "Missing direct connectors will be restored from retained backups when possible.\n"
               : "Direct connectors will not be restored. Existing client configuration backups will remain.\n") +
      "Continue? [y/N] ";
  if (!output(prompt)) return base::Wrap(base::New("output stream failed"), "write confirmation prompt");
  std::string line;
  char c;
  bool any = false;
  // Reads one line byte by byte up to the newline; input that ends without a newline is still
  // evaluated.
  while (input.get(c)) {
    any = true;
    if (c == '\n') break;
    // Checked before appending, so 65536 bytes are accepted and a 65537th non-newline byte is an
    // error.
    if (line.size() >= kMaxAnswerBytes) return base::Wrap(base::New("token too long"), "read confirmation");
    line.push_back(c);
  }
  // End of input before any byte means "no" unless the stream itself failed.
  if (!any) {
    if (input.bad()) return base::Wrap(base::New("input stream failed"), "read confirmation");
    return false;
  }
  // Trimmed and lowercased, so " Yes " confirms while "yep" or an empty line cancels.
  std::string a = base::ToLowerASCII(base::TrimSpace(line));
  return a == "y" || a == "yes";
}

std::string uninstallPathKey(std::string_view path) {
  std::string t(base::TrimSpace(path));
  // Blank input or a path that cleans to "." yields the empty key, meaning no usable path.
  if (t.empty()) return "";
  std::string cleaned = update::cleanPath(t);
  if (cleaned.empty() || cleaned == ".") return "";
  return cleaned;
}

bool sameUninstallPath(std::string_view a, std::string_view b) { return uninstallPathKey(a) == uninstallPathKey(b); }

base::Status validateUninstallRoot(const std::string& path) {
  std::string t(base::TrimSpace(path));
  std::string cleaned = t.empty() ? "" : update::cleanPath(t);
  // Rejects a root that is blank, ".", relative or the filesystem root.
  if (cleaned.empty() || cleaned == "." || cleaned[0] != '/' || cleaned == "/") {
    return base::Errorf("refusing unsafe cleanup root {}", base::Quote(path));
  }
  // Compared through the cleaned key, so spelling variants of the home path that clean alike are
  // refused as well.
  if (auto home = HomeDir(); home && sameUninstallPath(*home, cleaned)) {
    return base::Errorf("refusing to remove user home {}", base::Quote(cleaned));
  }
  return base::Ok();
}

base::Status removeUninstallRoot(const std::string& path, bool preserve_bin, std::string_view platform) {
  if (auto st = validateUninstallRoot(path); !st) return st;
  std::error_code ec;
  if (!preserve_bin) {
    // Without bin preservation the whole root goes, and a root that is already gone is not an
    // error.
    fs::remove_all(path, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
      return base::Wrap(base::New(ec.message()), "remove root");
    }
    return base::Ok();
  }
  fs::directory_iterator it(path, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return base::Ok();
    return base::Wrap(base::New(ec.message()), "read root");
  }
  // Entries are collected before any removal so deleting does not disturb the iteration.
  std::vector<fs::path> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) return base::Wrap(base::New(ec.message()), "read root");
    entries.push_back(it->path());
  }
  for (const auto& e : entries) {
    std::string name = e.filename().string();
    // On Windows "bin" is matched case-insensitively, elsewhere exactly.
    bool is_bin = platform == "windows" ? base::ToLowerASCII(name) == "bin" : name == "bin";
    if (is_bin) continue;
    fs::remove_all(e, ec);
    // Stops at the first entry that fails, leaving later entries in place.
    if (ec) return base::Wrapf(base::New(ec.message()), "remove {}", name);
  }
  return base::Ok();
}

base::Result<std::vector<uninstallRoot>> resolveUninstallRoots() {
  auto runtime = update::ManagedRuntimeDir();
  // Without the managed runtime location no roots are returned at all.
  if (!runtime) return base::Wrap(runtime.error(), "resolve managed runtime root");
  std::vector<uninstallRoot> candidates = {
      {config::RootDir(), false},
      {config::StateRoot(), false},
      {fs::path(*runtime).parent_path().string(), false},
  };
  std::vector<uninstallRoot> out;
  std::vector<std::string> keys;
  // Deduplicates by cleaned path in first-seen order; if two candidates clean to the same path,
  // one entry remains and PreserveBin is OR-ed across them. Blank candidates are skipped.
  for (const auto& c : candidates) {
    std::string key = uninstallPathKey(c.Path);
    if (key.empty()) continue;
    bool merged = false;
    for (size_t i = 0; i < keys.size(); ++i) {
      if (keys[i] == key) {
        out[i].PreserveBin = out[i].PreserveBin || c.PreserveBin;
        merged = true;
        break;
      }
    }
    if (merged) continue;
    keys.push_back(key);
    out.push_back(c);
  }
  return out;
}

std::vector<std::string> sharedLaunchersAt(const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  for (const auto& p : paths) {
    struct stat st {};
    // lstat reports a symlink itself rather than its target, so a dangling link still counts;
    // missing paths and directories are skipped.
    if (::lstat(p.c_str(), &st) != 0) continue;
    if (S_ISREG(st.st_mode) || S_ISLNK(st.st_mode)) out.push_back(p);
  }
  return out;
}

std::vector<std::string> existingSharedLaunchers() { return sharedLaunchersAt({"/usr/local/bin/orvik", "/usr/bin/orvik"}); }

uninstallDeps defaultUninstallDeps() {
  uninstallDeps d;
  d.trustedExecutables = trustedOrvikExecutablePaths;
  d.findProcesses = findOrvikProcessIDs;
  d.terminateProcess = terminateOrvikProcess;
  d.cleanupClientConfigs = clients::CleanupClientConfigs;
  d.newCredentialStore = credentials::NewDefault;
  d.resolveRoots = resolveUninstallRoots;
  // Root removal and the platform field both use the Linux rules.
  d.removeRoot = [](const std::string& path, bool preserve_bin) { return removeUninstallRoot(path, preserve_bin, "linux"); };
  d.sharedLaunchers = existingSharedLaunchers;
  d.getpid = [] { return static_cast<int>(::getpid()); };
  d.platform = "linux";
  return d;
}

base::Status runUninstall(const base::Context& ctx, const uninstallWriter& out, const uninstallWriter& err,
                          const uninstallOptions& opts, const uninstallDeps& deps) {
  uninstallRun run{out, err, {}, false};

  std::vector<std::string> trusted;
  // Failing to find trusted executables or roots is recorded and the run continues; an empty list
  // then skips the sweeps or removals that need it.
  if (auto t = deps.trustedExecutables()) {
    trusted = *t;
  } else {
    run.failures.push_back(t.error());
  }
  std::vector<uninstallRoot> roots;
  if (auto r = deps.resolveRoots()) {
    roots = *r;
  } else {
    run.failures.push_back(r.error());
  }

  // Processes are stopped before their configs and data are touched.
  Sweep(ctx, run, deps, trusted, "initial");

  // Each client result may report a removal, restored connectors, retained backups, warnings and
  // an error; only the error counts as a failure.
  for (const auto& r : deps.cleanupClientConfigs(ctx, opts.RestoreConnectors)) {
    if (r.OrvikRemoved) {
      run.Out(fmt::format("{} Removed Orvik from {} ({})", styles::StatusIcon("success"), r.ClientName, r.ConfigPath));
    }
    if (r.RestoredCount > 0) {
      run.Out(fmt::format("{} Restored {} direct connector(s) for {} from {}", styles::StatusIcon("success"),
                          r.RestoredCount, r.ClientName, r.RestoredFrom));
    }
    for (const auto& b : r.BackupPaths) run.Out(fmt::format("{} Retained backup: {}", styles::StatusIcon("info"), b));
    for (const auto& w : r.Warnings) run.Err(fmt::format("{} {}: {}", styles::StatusIcon("warning"), r.ClientName, w));
    if (r.Err) run.failures.push_back(base::Wrapf(*r.Err, "{} ({})", r.ClientName, r.ConfigPath));
  }

  // Keychain problems are printed as warnings and never count as failures.
  if (auto store = deps.newCredentialStore()) {
    for (const auto& d : credentials::DeleteKnown(*store)) {
      if (d.Err) {
        run.Err(fmt::format("{} Could not delete keychain entry {}: {}", styles::StatusIcon("warning"), d.Key,
                            d.Err->message()));
      }
    }
  } else {
    run.Err(fmt::format("{} Could not access the system keychain: {}", styles::StatusIcon("warning"),
                        store.error().message()));
  }

  for (const auto& root : roots) {
    if (auto st = deps.removeRoot(root.Path, root.PreserveBin); !st) {
      run.failures.push_back(base::Wrapf(st.error(), "remove {}", root.Path));
      continue;
    }
    run.Out(fmt::format("{} Removed user data: {}", styles::StatusIcon("success"), root.Path));
  }

  // Shared launchers are only reported; nothing here removes them.
  for (const auto& p : deps.sharedLaunchers()) {
    run.Err(fmt::format("{} Shared launcher remains and may require an administrator to remove: {}",
                        styles::StatusIcon("warning"), p));
  }

  // A second sweep catches matching processes still running after cleanup.
  Sweep(ctx, run, deps, trusted, "final");

  if (deps.platform == "windows") run.Out("Use Windows Apps settings or the Orvik MSI to remove the executable and PATH entry.");

  if (!run.failures.empty()) {
    // Index loop: a failed write while printing adds to the list.
    const size_t printed = run.failures.size();
    for (size_t i = 0; i < printed; ++i) {
      run.Err(fmt::format("{} {}", styles::StatusIcon("error"), run.failures[i].message()));
    }
    // The count includes any output failure added while printing the list.
    return base::Errorf("uninstall incomplete: {} cleanup operation(s) failed", run.failures.size());
  }
  // Printed only when nothing failed; if output broke on the way, the run still reports itself
  // incomplete.
  run.Out(styles::SuccessStyle.Render("Orvik was removed for the current user."));
  if (run.output_failed) return base::New("uninstall incomplete: output could not be written");
  return base::Ok();
}

std::unique_ptr<cmdline::Command> UninstallCmd() {
  // Shared so the flag bindings and the run closure see the same options.
  auto opts = std::make_shared<uninstallOptions>();
  auto cmd = cmdline::NewCommand({
      .use = "uninstall",
      .short_help = "Remove Orvik for the current user",
      .long_help =
          "Remove Orvik's current-user agent configuration, credentials, state, and managed runtime.\n\n"
          "Direct connectors are not restored by default, and existing timestamped client configuration backups "
          "are retained. Use --restore-connectors to merge missing direct connectors from the newest readable "
          "backup before removing Orvik.\n\n"
          "On Windows, uninstalling the Orvik MSI from Apps settings runs this cleanup and then removes the "
          "executable and PATH entry; running this command directly leaves the MSI-managed executable in place.",
      .args = cmdline::NoArgs(),
      .run = [opts](cmdline::Command&, const std::vector<std::string>&) -> base::Status {
        const uninstallWriter out = [](std::string_view t) { return WriteTo(stdout, t); };
        const uninstallWriter err = [](std::string_view t) { return WriteTo(stderr, t); };
        // The prompt reads stdin and counts as interactive only when stdin and stdout are both
        // terminals.
        auto confirmed = confirmUninstall(std::cin, out, opts->Yes, opts->RestoreConnectors,
                                          [] { return terminalReaders(STDIN_FILENO, STDOUT_FILENO); });
        if (!confirmed) return confirmed.error();
        // A declined prompt is not an error: it prints the cancel notice and succeeds, unless that
        // write fails.
        if (!*confirmed) {
          if (!out("Uninstall canceled.\n")) return base::Wrap(base::New("output stream failed"), "write cancel result");
          return base::Ok();
        }
        return runUninstall(base::Context::Background(), out, err, *opts, defaultUninstallDeps());
      },
  });
  cmd->BoolFlag(&opts->Yes, "yes", "y", false, "Skip confirmation prompt");
  cmd->BoolFlag(&opts->RestoreConnectors, "restore-connectors", "", false,
                "Restore missing direct connectors from existing backups");
  return cmd;
}

}  // namespace orvik::cli::commands
