/*
 * Implements the update command and the hidden self-check command. UpdateCmd collects flags into a
 * shared struct and dispatches either to runUpdateToggle, which rewrites only the config's
 * Update.Enabled, or to runUpdate. runUpdate checks for a newer version, asks unless --yes is
 * given, then either downloads and applies a managed update or calls update::Apply. Status text
 * goes to stderr through Say. Prompts read through the replaceable updateReadLine and
 * updateInteractive, and the legacy refresh goes through refreshLegacyFunc, so each can be swapped
 * out. A non-zero result ends the process with that code.
 */
#include "src/modes/cli/commands/update.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iostream>
#include <string>

#include <fmt/format.h>

#include "lib/base/strings.h"
#include "lib/log/log.h"
#include "src/config/config.h"
#include "src/modes/cli/commands/start.h"
#include "src/tui/styles/styles.h"
#include "src/update/bootstrap.h"
#include "src/update/managed.h"
#include "src/update/update.h"

namespace orvik::cli::commands {
namespace {

namespace styles = orvik::tui::styles;

// Flushes straight away, so progress text appears before slow steps such as downloads.
void Say(const std::string& text) {
  std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stderr);
  std::fflush(stderr);
}

// Removes a leading "v" so versions are printed with exactly one. For example, "v1.2.0" and
// "1.2.0" both show as v1.2.0.
std::string NoV(std::string_view v) { return std::string(base::TrimPrefix(v, "v")); }

std::string UpdateLine(const std::string& current, const std::string& latest) {
  return fmt::format("{}  {} → {}", styles::InfoStyle.Render("Update available:"),
                     styles::FaintStyle.Render("v" + NoV(current)), styles::SuccessStyle.Render("v" + NoV(latest)));
}

// Prints the text in error style and returns exit code 1 for the caller to pass on.
int Fail(const std::string& text) {
  Say(styles::ErrorStyle.Render(text));
  return 1;
}

// Case and surrounding spaces are ignored. An empty or missing answer, such as end of input, gives
// empty_is_yes: [Y/n] prompts pass true and [y/N] prompts pass false. Any text other than y or yes
// is a no.
bool Yes(std::optional<std::string> answer, bool empty_is_yes) {
  std::string a = base::ToLowerASCII(base::TrimSpace(answer.value_or("")));
  if (a.empty()) return empty_is_yes;
  return a == "y" || a == "yes";
}

// ElevationAsker lets an interactive run, and only that, offer sudo for a
// target it cannot write; it is cleared when the run ends.
class ElevationAsker {
 public:
  ElevationAsker() {
    // The hook is installed only when stdin and stderr are terminals, so a non-interactive run
    // never blocks on a sudo question.
    if (!updateInteractive()) return;
    update::askElevation = [](const std::string& target) {
      std::string q = styles::MutedStyle.Render("Replacing " + target + " needs administrator rights. Use sudo? [y/N] ");
      std::fwrite(q.data(), 1, q.size(), stderr);
      std::fflush(stderr);
      return Yes(updateReadLine(), false);
    };
  }
  // The hook is reset even if it was never set, so it cannot outlive this run.
  ~ElevationAsker() { update::askElevation = nullptr; }
};

}  // namespace

std::function<std::optional<std::string>()> updateReadLine = []() -> std::optional<std::string> {
  std::string line;
  // Returns nullopt only when the read fails with nothing read. A last line without a newline is
  // still returned.
  if (!std::getline(std::cin, line) && line.empty()) return std::nullopt;
  return line;
};

// Both must be terminals, since prompts go to stderr and answers come from stdin.
std::function<bool()> updateInteractive = [] { return ::isatty(STDIN_FILENO) && ::isatty(STDERR_FILENO); };

std::function<base::Status(const base::Context&, const config::Config&, std::function<void(const std::string&)>)>
    refreshLegacyFunc = [](const base::Context& ctx, const config::Config& cfg,
                           std::function<void(const std::string&)> notice) {
      return update::MaybeRefreshLegacySystemInstall(ctx, &cfg, std::move(notice));
    };

void maybeRefreshLegacySystemInstall(const base::Context& ctx, const config::Config& cfg, const std::string& trigger) {
  std::function<void(const std::string&)> notice;
  // Triggers starting with "update" (here "update" and "update-post-apply") show the notice to the
  // user. Other triggers only log it.
  if (base::HasPrefix(trigger, "update")) {
    notice = [](const std::string& text) { Say(styles::FaintStyle.Render(text)); };
  } else {
    notice = [trigger](const std::string& text) { log::Info(text, {{"trigger", trigger}}); };
  }
  // A failed refresh is only logged and never stops the calling command.
  if (auto st = refreshLegacyFunc(ctx, cfg, notice); !st) {
    log::Warn("legacy system install refresh failed", {{"trigger", trigger}, {"error", st.error().message()}});
  }
}

void removeUpdateDownload(const std::string& path) {
  // A file that is already gone counts as removed. Any other failure is only a warning.
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return;
  Say(styles::WarningStyle.Render(fmt::format("Failed to remove downloaded update: remove {}: {}", path, std::strerror(errno))));
}

void PrintUpdateNotification(const std::string& version, const config::Config* cfg) {
  // The notice is suppressed by ORVIK_NO_UPDATE_CHECK=1 or by a config with updates disabled. A
  // null config does not suppress it.
  if (const char* v = std::getenv("ORVIK_NO_UPDATE_CHECK"); v && std::string_view(v) == "1") return;
  if (cfg && !cfg->Update.Enabled) return;
  auto cached = update::ReadCachedResult(version);
  // Reads only the cached check result for this version. A missing cache or no newer version
  // prints nothing.
  if (!cached || !cached->UpdateAvailable) return;
  std::string block = fmt::format("{}\n{}", UpdateLine(version, cached->LatestVersion),
                                  styles::FaintStyle.Render("Run `orvik update` to install"));
  Say(styles::InfoBoxStyle.Render(block));
}

int runUpdate(const std::string& version, bool check_only, bool yes) {
  Say(styles::FaintStyle.Render("Checking for updates..."));
  auto cfg = config::Load();
  // The refresh runs before the check, and only for a real install. Without a config it is skipped
  // here.
  if (cfg && !check_only) maybeRefreshLegacySystemInstall(base::Context::Background(), *cfg, "update");
  auto res = update::Check(base::Context::Background(), version);
  if (!res) return Fail("Update check failed: " + res.error().message());
  if (!res->UpdateAvailable) {
    Say(styles::SuccessStyle.Render("Orvik is up to date (v" + NoV(version) + ")"));
    return 0;
  }
  Say(styles::InfoBoxStyle.Render(UpdateLine(version, res->LatestVersion)));
  Say("");
  if (check_only) {
    Say(styles::FaintStyle.Render("Run `orvik update` to install."));
    return 0;
  }
  // Pressing Enter at the prompt means yes, and --yes skips the prompt entirely.
  if (!yes) {
    std::string q = styles::MutedStyle.Render("Install update? [Y/n] ");
    std::fwrite(q.data(), 1, q.size(), stderr);
    std::fflush(stderr);
    if (!Yes(updateReadLine(), true)) {
      Say(styles::FaintStyle.Render("Update skipped."));
      return 0;
    }
  }
  Say(styles::FaintStyle.Render("Downloading and installing..."));
  // A config load error is reported only at install time. This lets --check and up-to-date runs
  // work without a config.
  if (!cfg) return Fail("Failed to load config: " + cfg.error().message());
  // The asker lives through both apply branches, so sudo can be offered during either one and the
  // hook is cleared on any return.
  ElevationAsker asker;
  const std::string& latest = res->LatestVersion;
  // On the managed path, the downloaded file is deleted whether the apply succeeded or failed. The
  // legacy refresh runs again only after a successful apply.
  if (update::ShouldApplyManagedUpdate(&*cfg)) {
    auto bin = update::Download(base::Context::Background(), latest);
    if (!bin) return Fail("Update failed: " + bin.error().message());
    update::ManagedApplyOptions opts;
    opts.ExpectedVersion = latest;
    if (auto st = update::ApplyDownloadedManaged(base::Context::Background(), *bin, opts); !st) {
      removeUpdateDownload(*bin);
      return Fail("Update failed: " + st.error().message());
    }
    removeUpdateDownload(*bin);
    maybeRefreshLegacySystemInstall(base::Context::Background(), *cfg, "update-post-apply");
  } else if (auto st = update::Apply(base::Context::Background(), latest); !st) {
    return Fail("Update failed: " + st.error().message());
  }
  Say(styles::SuccessStyle.Render("Updated to v" + NoV(latest) + ". Restart any running Orvik instances."));
  return 0;
}

int runUpdateToggle(bool enable) {
  auto loaded = config::LoadOrCreate();
  if (!loaded) return Fail("Failed to load config: " + loaded.error().message());
  // The config is loaded or created first, so --enable and --disable also work before any config
  // exists.
  auto saved = config::UpdateConfigFile(loaded->path, [enable](config::Config& cfg) -> base::Status {
    cfg.Update.Enabled = enable;
    return base::Ok();
  });
  if (!saved) return Fail("Failed to save config: " + saved.error().message());
  Say(styles::SuccessStyle.Render(enable ? "Automatic update checks enabled." : "Automatic update checks disabled."));
  return 0;
}

std::unique_ptr<cmdline::Command> UpdateCmd(std::string version) {
  struct Flags {
    bool check = false, enable = false, disable = false, yes = false;
  };
  auto f = std::make_shared<Flags>();
  auto cmd = cmdline::NewCommand({
      .use = "update",
      .short_help = "Check for and install updates",
      .long_help = "Check for new Orvik versions and install updates.\n\n"
                   "By default, checks for updates and prompts to install if one is available.\n"
                   "Use --check to only check without installing.\n"
                   "Use --enable/--disable to control automatic update checks.",
      .example = "  # Check and install update\n  orvik update\n\n"
                 "  # Check only, don't install\n  orvik update --check\n\n"
                 "  # Auto-install without prompting\n  orvik update --yes\n\n"
                 "  # Enable automatic update checks\n  orvik update --enable\n\n"
                 "  # Disable automatic update checks\n  orvik update --disable",
      .run = [f, version](cmdline::Command&, const std::vector<std::string>&) -> base::Status {
        // --enable and --disable together are rejected before anything else runs.
        if (f->enable && f->disable) {
          return base::New("if any flags in the group [disable enable] are set none of the others can be; "
                           "[disable enable] were all set");
        }
        styles::DisableColorIfNotTTY(stderr);
        // --enable takes precedence, then --disable; otherwise --check and --yes decide how
        // runUpdate behaves.
        int code = f->enable    ? runUpdateToggle(true)
                   : f->disable ? runUpdateToggle(false)
                                : runUpdate(version, f->check, f->yes);
        // A failure ends the process here with runUpdate's or runUpdateToggle's exit code, instead
        // of being returned as an error status.
        if (code != 0) {
          std::fflush(stdout);
          std::fflush(stderr);
          std::exit(code);
        }
        return base::Ok();
      },
  });
  cmd->BoolFlag(&f->check, "check", "", false, "Check for updates without installing");
  cmd->BoolFlag(&f->enable, "enable", "", false, "Enable automatic update checks");
  cmd->BoolFlag(&f->disable, "disable", "", false, "Disable automatic update checks");
  cmd->BoolFlag(&f->yes, "yes", "y", false, "Install without prompting");
  return cmd;
}

std::unique_ptr<cmdline::Command> SelfCheckCmd(std::string version) {
  auto source = std::make_shared<std::string>();
  auto cmd = cmdline::NewCommand({
      .use = "_selfcheck",
      .hidden = true,
      .run = [source, version](cmdline::Command&, const std::vector<std::string>&) -> base::Status {
        // Rejects an empty version, a --source outside the listed values (the empty default is
        // allowed), and a config that cannot be loaded or created.
        if (version.empty()) return base::New("version metadata is empty");
        static const char* const kSources[] = {"", "post-update", "bootstrap", "bootstrap-existing", "adopt",
                                               "adopt-existing"};
        bool known = false;
        // The comparison is on string contents, since *source is a std::string.
        for (const char* s : kSources) known = known || *source == s;
        if (!known) return base::Errorf("invalid self-check source {}", base::Quote(*source));
        if (auto loaded = config::LoadOrCreate(); !loaded) return base::Wrap(loaded.error(), "load config");
        return base::Ok();
      },
  });
  cmd->StringFlag(source.get(), "source", "", "", "self-check source");
  cmd->MarkHidden("source");
  return cmd;
}

}  // namespace orvik::cli::commands
