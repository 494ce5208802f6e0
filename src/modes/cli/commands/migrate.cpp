/*
 * Implements `orvik migrate`, which finds MCP servers already configured in installed agents and
 * imports them into Orvik's configuration. Discovery goes through a Migrator over a fresh
 * detector, and agent names are resolved with install's parseClientType. Its modes are a name
 * listing, a grouped listing, a dry run that previews the YAML and per-agent diffs, a
 * non-interactive migration and an interactive wizard. Both migrating modes open a CLI server
 * admission before the migration and close it afterwards, and they share failed and printFailure
 * to decide the exit code.
 */
#include "src/modes/cli/commands/migrate.h"

#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>

#include <fmt/format.h>

#include "lib/base/context.h"
#include "lib/base/strings.h"
#include "lib/base/time.h"
#include "src/clients/migrator.h"
#include "src/config/paths.h"
#include "src/modes/cli/commands/install.h"
#include "src/modes/cli/commands/server_admission.h"
#include "src/tui/components/interactive_guard.h"
#include "src/tui/styles/styles.h"
#include "src/tui/wizards/migrate_plan.h"
#include "src/tui/wizards/migrate_wizard.h"

namespace orvik::cli::commands {
namespace {

namespace styles = orvik::tui::styles;
namespace wizards = orvik::tui::wizards;

// Each line and its newline go out in one fwrite and are flushed at once, keeping stdout and
// stderr in call order.
void Print(FILE* f, const std::string& line) {
  std::string s = line + "\n";
  std::fwrite(s.data(), 1, s.size(), f);
  std::fflush(f);
}
void Out(const std::string& line) { Print(stdout, line); }
void Err(const std::string& line) { Print(stderr, line); }

// Joins the items with spaces inside brackets: {"a","b"} gives "[a b]" and an empty list gives
// "[]".
std::string bracketList(const std::vector<std::string>& items) { return "[" + base::JoinStrings(items, " ") + "]"; }

// discover lists the agents' servers, of one agent with `from`. A failure
// prints its line (unless quiet) and gives nullopt.
std::optional<std::vector<clients::MigrationServer>> discover(const std::string& from, bool quiet) {
  // A new Migrator and detector are built on every call, so each mode rescans the agents.
  clients::Migrator m(clients::NewDetector());
  // Starting from an empty vector gives found a value type that either branch can assign over.
  base::Result<std::vector<clients::MigrationServer>> found = std::vector<clients::MigrationServer>{};
  if (!from.empty()) {
    // --from accepts the same spellings as `install --agent`; an unknown name gives nullopt
    // without scanning.
    const std::string type = parseClientType(from);
    if (type.empty()) {
      if (!quiet) Out(styles::ErrorStyle.Render("Unknown agent: " + from));
      return std::nullopt;
    }
    found = m.DiscoverServersFromClient(base::Context::Background(), type);
  } else {
    found = m.DiscoverServers(base::Context::Background());
  }
  // Any discovery error gives nullopt, which every caller turns into exit 1. quiet only suppresses
  // the message, keeping --list-names output free of prose.
  if (!found) {
    if (!quiet) Out(styles::ErrorStyle.Render("Error discovering connectors: " + found.error().message()));
    return std::nullopt;
  }
  return *found;
}

// An empty --config falls back to the default path, so the preview, the candidate check and the
// migration all use one concrete file.
std::string gatewayConfigPath(const std::string& config_path) {
  return config_path.empty() ? config::DefaultConfigPath() : config_path;
}

// rowLine is one server of the dry run and of the migration's summary.
std::string rowLine(const std::string& mark, const wizards::migrationCandidate& r) {
  // Produces, for example, "  + github (from <agent>; <note>)"; the "; note" part is left out when
  // candidateNote is empty.
  std::string from = "(from " + clients::String(r.server.Source);
  if (std::string note = wizards::candidateNote(r); !note.empty()) from += "; " + note;
  return fmt::format("  {} {} {}", mark, r.server.SourceName(), styles::FaintStyle.Render(from + ")"));
}

// Rows already in the gateway config are dropped, so the preview YAML shows only entries that
// would be added.
std::vector<clients::MigrationServer> toWrite(const std::vector<wizards::migrationCandidate>& rows) {
  std::vector<clients::MigrationServer> out;
  for (const auto& r : rows) {
    if (!r.alreadyConfigured) out.push_back(r.server);
  }
  return out;
}

// The governance message is used when nothing was added and something was blocked, even if Success
// is true. For example, Added 0 and Blocked 2 lists the two blocked names. Otherwise the Errors
// list is printed.
void printFailure(const clients::MigrationResult& r) {
  if (r.ServersAdded == 0 && !r.BlockedServers.empty()) {
    Out(styles::ErrorStyle.Render("Migration blocked by Orvik governance:"));
    for (const auto& b : r.BlockedServers) Out(fmt::format("  {} {}", styles::ErrorStyle.Render("✗"), b));
    return;
  }
  Out(styles::ErrorStyle.Render("Migration failed:"));
  for (const auto& e : r.Errors) Out(fmt::format("  {} {}", styles::ErrorStyle.Render("✗"), e));
}

// A partial result counts as success: Success true, Added 1 and Blocked 1 is not failed, and the
// blocked name is shown later in the summary.
bool failed(const clients::MigrationResult& r) {
  return !r.Success || (r.ServersAdded == 0 && !r.BlockedServers.empty());
}

}  // namespace

// Prints each name once, in first-seen order: a github server found in two agents appears on one
// line.
int runListServerNames(const std::string& from) {
  auto found = discover(from, true);
  if (!found) return 1;
  std::set<std::string> seen;
  for (const auto& s : *found) {
    if (seen.insert(s.Name).second) Out(s.Name);
  }
  return 0;
}

// Reports a discovery error with exit 1. An empty result is exit 0 with a hint listing common
// agents.
int runListServers(const std::string& from) {
  Out(styles::HeadlineStyle.Render("Discovered Connectors"));
  Out("");
  auto found = discover(from, false);
  if (!found) return 1;
  if (found->empty()) {
    Out(styles::FaintStyle.Render("No connectors found."));
    Out("");
    Out("Make sure you have connectors configured in:");
    for (const char* a : {"Claude Desktop", "Cursor", "VS Code", "Claude Code", "Goose", "Codex", "Grok Build"}) {
      Out(styles::Bullet(a));
    }
    return 0;
  }
  Out(styles::InfoStyle.Render(fmt::format("Found {} connector(s):", found->size())));
  Out("");
  // order and name_order keep first-seen order, because the maps would iterate in sorted key
  // order.
  std::vector<clients::ClientType> order;
  std::map<clients::ClientType, std::vector<const clients::MigrationServer*>> groups;
  std::map<std::string, std::vector<std::string>> holders;
  std::vector<std::string> name_order;
  for (const auto& s : *found) {
    if (!groups.contains(s.Source)) order.push_back(s.Source);
    // These pointers stay valid because *found lives until the function returns and is not
    // changed.
    groups[s.Source].push_back(&s);
    if (!holders.contains(s.Name)) name_order.push_back(s.Name);
    holders[s.Name].push_back(clients::String(s.Source));
  }
  for (const auto& type : order) {
    Out(styles::SubtitleStyle.Render(clients::String(type)));
    for (const auto* s : groups[type]) {
      Out(fmt::format("  {} {}", styles::SuccessStyle.Render("•"), styles::TextStyle.Render(s->Name)));
      const auto& c = s->Config;
      // Args are shown only under a command; a URL-only server shows only its URL.
      if (!c.Command.empty()) {
        Out(fmt::format("    {} {}", styles::MutedStyle.Render("Command:"), styles::FaintStyle.Render(c.Command)));
        if (!c.Args.empty()) {
          Out(fmt::format("    {} {}", styles::MutedStyle.Render("Args:"), styles::FaintStyle.Render(bracketList(c.Args))));
        }
      }
      if (!c.URL.empty()) {
        Out(fmt::format("    {} {}", styles::MutedStyle.Render("URL:"), styles::FaintStyle.Render(c.URL)));
      }
    }
    Out("");
  }
  bool any_duplicate = false;
  // A duplicate is one name found in more than one discovered entry. holders lists each entry's
  // source, such as "github: found in [<agent> <agent>]".
  for (const auto& name : name_order) any_duplicate = any_duplicate || holders[name].size() > 1;
  if (any_duplicate) {
    Out(styles::WarningStyle.Render("Duplicate connectors detected:"));
    for (const auto& name : name_order) {
      if (holders[name].size() > 1) Out(fmt::format("  {}: found in {}", name, bracketList(holders[name])));
    }
    Out("");
  }
  // Validation runs over the full discovered list, and its warnings are informational with exit 0.
  clients::Migrator m(clients::NewDetector());
  auto warnings = m.ValidateServers(*found);
  if (!warnings.empty()) {
    Out(styles::WarningStyle.Render("Warnings:"));
    for (const auto& w : warnings) Out(fmt::format("  {} {}", styles::WarningStyle.Render("⚠"), w));
    Out("");
  }
  return 0;
}

// Reads but never writes: it builds candidates against the gateway's existing connectors and shows
// which rows are new and which are already there. It then prints the YAML that would be added and,
// when agents can be detected, each agent's pending change.
int runDryRun(const std::string& from, const std::string& config_path) {
  Out(styles::HeadlineStyle.Render("Migration Dry Run"));
  Out("");
  auto found = discover(from, false);
  if (!found) return 1;
  if (found->empty()) {
    Out(styles::FaintStyle.Render("No connectors found to migrate."));
    return 0;
  }
  const std::string path = gatewayConfigPath(config_path);
  const auto existing = wizards::loadExistingConnectors(path);
  const auto rows = wizards::buildMigrationCandidates(*found, existing);
  Out(styles::InfoStyle.Render(fmt::format("Would migrate {} connector(s):", rows.size())));
  Out("");
  for (const auto& r : rows) {
    Out(rowLine(r.alreadyConfigured ? styles::FaintStyle.Render("=") : styles::SuccessStyle.Render("+"), r));
  }
  Out("");
  Out(styles::MutedStyle.Render("Orvik configuration preview:"));
  Out("");
  Out(styles::BoxStyle.Render(wizards::migrationPreviewYAML(toWrite(rows))));
  Out("");
  // What each agent's file would become, so nothing changes unseen.
  auto installed = clients::NewDetector().DetectInstalled(base::Context::Background());
  // If agent detection fails, the agent-changes section is silently left out, and the dry run
  // still exits with 0.
  if (installed) {
    // Every row is selected, matching what `--all --yes` would migrate.
    const std::vector<bool> all(rows.size(), true);
    auto changes = wizards::migrationChanges(rows, all, existing, *installed,
                                             resolveOrvikBinaryPathForConfig(config_path), path);
    // Printing starts at index 1, so the first diff is never shown here; the heading appears only
    // when there is at least one more.
    if (changes.Diffs.size() > 1) {
      Out(styles::MutedStyle.Render("Agent configuration changes:"));
      Out("");
      for (size_t i = 1; i < changes.Diffs.size(); ++i) {
        Out(styles::TextStyle.Render(changes.Diffs[i].ClientName));
        Out(styles::BoxStyle.Render(changes.Diffs[i].Diff.RenderCompact()));
      }
      Out("");
    }
  }
  Out("Would write to: " + styles::CodeStyle.Render(path));
  Out("");
  Out(styles::FaintStyle.Render("Run without --dry-run to apply changes."));
  return 0;
}

// names empty means every candidate; otherwise the candidates are filtered. Agent detection is
// required here and fails with exit 1, unlike in the dry run.
int runNonInteractiveMigrate(const std::string& from, const std::string& config_path,
                             const std::vector<std::string>& names) {
  Out(styles::HeadlineStyle.Render("Migrating Connectors"));
  Out("");
  Out(fmt::format("{} Discovering connectors...", styles::InfoStyle.Render("→")));
  auto found = discover(from, false);
  if (!found) return 1;
  if (found->empty()) {
    Out(styles::FaintStyle.Render("No connectors found to migrate."));
    return 0;
  }
  const std::string path = gatewayConfigPath(config_path);
  auto rows = wizards::buildMigrationCandidates(*found, wizards::loadExistingConnectors(path));
  if (!names.empty()) {
    const std::set<std::string> wanted(names.begin(), names.end());
    // A row is kept when its plain Name or its SourceName was asked for, so --connector github
    // keeps github from every agent that has it.
    std::erase_if(rows, [&](const wizards::migrationCandidate& r) {
      return !wanted.contains(r.server.Name) && !wanted.contains(r.server.SourceName());
    });
    if (rows.empty()) {
      Out(styles::FaintStyle.Render("No matching connectors found to migrate."));
      return 0;
    }
  }
  Out(fmt::format("{} Found {} connector(s)", styles::SuccessStyle.Render("✓"), rows.size()));
  auto installed = clients::NewDetector().DetectInstalled(base::Context::Background());
  if (!installed) {
    Out(styles::ErrorStyle.Render("Error detecting agents: " + installed.error().message()));
    return 1;
  }
  const std::vector<bool> all(rows.size(), true);
  clients::Migrator m(clients::NewDetector());
  // The plan holds every remaining row and only those installed agents that the chosen rows come
  // from.
  auto plan = m.CreateMigrationPlan(base::Context::Background(), wizards::chosenServers(rows, all),
                                    wizards::onlyAgents(*installed, wizards::chosenAgents(rows, all)));
  const std::string exe = resolveOrvikBinaryPathForConfig(config_path);
  CLIServerAdmission admission = newCLIServerAdmission();
  // The admission function is set only when one exists. Close comes after ExecuteMigration, its
  // last use.
  if (admission.Admit) m.SetServerAdmission(admission.Admit);
  Out(fmt::format("{} Migrating connectors...", styles::InfoStyle.Render("→")));
  auto r = m.ExecuteMigration(base::Context::Background(), plan, exe, path);
  admission.Close();
  // Failure follows failed(): a hard failure, or nothing added with something blocked, gives exit
  // 1 and skips the summary.
  if (failed(r)) {
    printFailure(r);
    return 1;
  }
  Out(fmt::format("{} Migration complete!", styles::SuccessStyle.Render("✓")));
  Out("");
  Out(fmt::format("Migrated {} connector(s) to Orvik.", r.ServersAdded));
  Out("");
  std::vector<std::string> renamed;
  // A non-empty OriginalName marks a server the plan renamed, and it is reported with its source
  // and new name.
  for (const auto& s : plan.Servers) {
    if (!s.OriginalName.empty()) {
      renamed.push_back(fmt::format("  {} ({}) as {}", s.OriginalName, clients::String(s.Source), s.Name));
    }
  }
  if (!renamed.empty()) {
    Out(styles::MutedStyle.Render("Kept under a new name:"));
    for (const auto& line : renamed) Out(line);
    Out("");
  }
  if (!r.BackupPaths.empty()) {
    Out(styles::MutedStyle.Render("Backups:"));
    for (const auto& [type, backup] : r.BackupPaths) {
      Out(fmt::format("  {}: {}", clients::String(type), styles::FaintStyle.Render(backup)));
    }
    Out("");
  }
  if (!r.Warnings.empty()) {
    Out(styles::WarningStyle.Render("Warnings:"));
    for (const auto& w : r.Warnings) Out(fmt::format("  {} {}", styles::WarningStyle.Render("⚠"), w));
    Out("");
  }
  if (!r.BlockedServers.empty()) {
    Out(styles::ErrorStyle.Render("Blocked by Orvik governance:"));
    for (const auto& b : r.BlockedServers) Out(fmt::format("  {} {}", styles::ErrorStyle.Render("✗"), b));
    Out("");
  }
  Out(styles::MutedStyle.Render("Next steps:"));
  Out(styles::Bullet("Restart your agent(s)"));
  Out(styles::Bullet("Run " + styles::CommandStyle.Render("orvik start") + " to start Orvik"));
  return 0;
}

// Checks for an interactive terminal first, with a hint naming the flag modes. The admission
// opened here is handed to the wizard and closed once the wizard returns.
int runMigrateWizard(const std::string& config_path) {
  tui::components::RequireInteractiveTerminal(
      "migrate",
      "re-run with --all --yes (migrate everything), --connector <name> --yes (one connector), or --list to see "
      "what's available.");
  const std::string exe = resolveOrvikBinaryPathForConfig(config_path);
  CLIServerAdmission admission = newCLIServerAdmission();
  // The wizard returns only after its background migration has ended, so
  // the store behind the admission function is closed after its last use.
  auto r = wizards::RunMigrateWizard(exe, gatewayConfigPath(config_path), admission.Admit);
  admission.Close();
  if (!r) {
    Out(styles::ErrorStyle.Render("Error: " + r.error().message()));
    return 1;
  }
  // The wizard's screen is gone: a failure is told again here.
  if (r->err) {
    Out(styles::ErrorStyle.Render("Migration failed: " + r->err->message()));
    return 1;
  }
  // ran is false when no migration was started, so there is no result to judge and the exit code
  // is 0.
  if (r->ran && failed(r->result)) {
    printFailure(r->result);
    return 1;
  }
  return 0;
}

namespace {

// These fields are bound to the command's flags. connectors and servers are two names for one
// repeatable flag, and their values are merged in MigrateCmd.
struct migrateFlags {
  std::string config, from;
  bool yes = false, list = false, dry_run = false, all = false, list_names = false;
  std::vector<std::string> connectors, servers;
};

}  // namespace

// The flags live in a shared_ptr held by the run lambda, keeping the bound storage alive as long
// as the command.
std::unique_ptr<cmdline::Command> MigrateCmd() {
  auto f = std::make_shared<migrateFlags>();
  auto cmd = cmdline::NewCommand({
      .use = "migrate",
      .short_help = "Migrate existing connectors to Orvik",
      .long_help = "Discover and migrate existing connectors to Orvik.\n\n"
                   "This command scans your installed agents for connectors already configured\n"
                   "there and imports them into Orvik's configuration.\n\n"
                   "By default, an interactive wizard guides you through the migration.\n"
                   "Use flags for non-interactive migration.",
      .example = "  # Interactive migration wizard\n"
                 "  orvik migrate\n\n"
                 "  # List discovered connectors without migrating\n"
                 "  orvik migrate --list\n\n"
                 "  # Dry run to preview changes\n"
                 "  orvik migrate --dry-run\n\n"
                 "  # Migrate from a specific agent only\n"
                 "  orvik migrate --from claude\n\n"
                 "  # Non-interactive migration of all connectors\n"
                 "  orvik migrate --all --yes\n\n"
                 "  # Migrate specific connectors only\n"
                 "  orvik migrate --connector github --connector filesystem --yes\n\n"
                 "  # Machine-readable list of connector names\n"
                 "  orvik migrate --list-names",
      .args = cmdline::NoArgs(),
      .run = [f](cmdline::Command& c, const std::vector<std::string>&) -> base::Status {
        // Each of --connector and --server is exclusive with --all; either pairing returns an
        // error before anything runs.
        for (const char* other : {"connector", "server"}) {
          if (c.Changed(other) && c.Changed("all")) {
            return base::New(fmt::format("if any flags in the group [{} all] are set none of the others can be; "
                                         "[all {}] were all set",
                                         other, other));
          }
        }
        if (c.Changed("server")) Err("Flag --server has been deprecated, use --connector instead");
        // Values from both spellings are merged, with --connector values first.
        std::vector<std::string> names = f->connectors;
        names.insert(names.end(), f->servers.begin(), f->servers.end());
        int code = 0;
        // Modes are tried in this order: --list-names, --list, --dry-run, named connectors,
        // --yes/--all, then the wizard. --from applies to every mode except the wizard.
        if (f->list_names) {
          code = runListServerNames(f->from);
        } else if (f->list) {
          code = runListServers(f->from);
        } else if (f->dry_run) {
          code = runDryRun(f->from, f->config);
        } else if (!names.empty()) {
          // Named connectors are never migrated without confirmation: lacking --yes or --all this
          // prints an example and exits with 1.
          if (!f->yes && !f->all) {
            Out(styles::ErrorStyle.Render("--connector requires --yes or --all to confirm migration"));
            Out(styles::FaintStyle.Render("Example: orvik migrate --connector github --yes"));
            code = 1;
          } else {
            code = runNonInteractiveMigrate(f->from, f->config, names);
          }
        } else if (f->yes || f->all) {
          code = runNonInteractiveMigrate(f->from, f->config, {});
        } else {
          code = runMigrateWizard(f->config);
        }
        std::fflush(stdout);
        // A non-zero code ends the process right away after stdout is flushed, so run returns Ok
        // only on success.
        if (code != 0) std::exit(code);
        return base::Ok();
      },
  });
  const std::string connector_help = "Migrate specific connector(s) by name (repeatable)";
  cmd->StringFlag(&f->config, "config", "", "", "Path to Orvik config file");
  cmd->BoolFlag(&f->yes, "yes", "y", false, "Skip confirmation prompt");
  cmd->BoolFlag(&f->list, "list", "l", false, "List discovered connectors");
  cmd->BoolFlag(&f->dry_run, "dry-run", "", false, "Preview changes without applying");
  cmd->StringFlag(&f->from, "from", "", "",
                  "Migrate from a specific agent only (claude, cursor, vscode, cline, claude_code, windsurf, goose, "
                  "codex, grok, opencode, gemini, antigravity, roocode, amazonq, lmstudio, ona, hermes, zed)");
  cmd->BoolFlag(&f->all, "all", "", false, "Migrate all discovered connectors (non-interactive)");
  cmd->BoolFlag(&f->list_names, "list-names", "", false, "Machine-readable list of connector names");
  cmd->StringArrayFlag(&f->connectors, "connector", "", connector_help);
  cmd->StringArrayFlag(&f->servers, "server", "", connector_help);
  // --server stays accepted but is hidden from help; using it prints the deprecation notice above.
  cmd->MarkHidden("server");
  return cmd;
}

}  // namespace orvik::cli::commands
