/*
 * Runs the migration as a full-screen wizard that moves through discovery, selection, preview,
 * confirmation, migration and a final complete or error screen. Discovery and migration run as
 * background commands that capture copies of the state they need, so the model can keep handling
 * keys meanwhile. rows and selectedServers are parallel vectors reset together when discovery
 * ends, and the preview diff is rebuilt each time the preview is entered. The migration also
 * writes its result into a shared outcome under a mutex, which RunMigrateWizard reads after the
 * program ends, so the caller learns the outcome even if the user quit before the completion
 * message was handled.
 */
#include "src/tui/wizards/migrate_wizard.h"

#include <unistd.h>

#include <algorithm>

#include <fmt/format.h>

#include "lib/base/strings.h"
#include "lib/base/time.h"
#include "lib/tui/key.h"
#include "src/tui/styles/styles.h"

namespace orvik::tui::wizards {
namespace {

namespace styles = orvik::tui::styles;

constexpr tui::Style kSelectedName = tui::Style().Foreground("#10B981");
constexpr tui::Style kPlainName = tui::Style().Foreground("#F9FAFB");

std::string joined(const std::vector<std::string>& v, const char* sep) { return base::JoinStrings(v, sep); }

// failureText is the one-line reason of an unsuccessful migration.
std::string failureText(const clients::MigrationResult& r) {
  // Blocked servers are reported only when there are no errors; errors take precedence. For
  // example, no errors and blocked {"a","b"} give "migration blocked by Orvik governance: a; b".
  if (r.Errors.empty() && !r.BlockedServers.empty()) {
    return "migration blocked by Orvik governance: " + joined(r.BlockedServers, "; ");
  }
  return "migration failed: " + joined(r.Errors, "; ");
}

std::vector<std::pair<std::string, std::string>> backupRows(const std::map<clients::ClientType, std::string>& paths) {
  // By agent id, which the map's order already is.
  std::vector<std::pair<std::string, std::string>> out;
  for (const auto& [type, path] : paths) out.emplace_back(clients::String(type), path);
  return out;
}

}  // namespace

// Eight frames at 100 ms; diff starts empty so it holds a value before any preview is built.
MigrateWizard::MigrateWizard()
    : spinner(tui::Spinner({"⣾ ", "⣽ ", "⣻ ", "⢿ ", "⡿ ", "⣟ ", "⣯ ", "⣷ "}, std::chrono::milliseconds(100))
                  .WithStyle(tui::Style().Foreground("#ED6C9D"))),
      diff(components::NewMultiConfigDiff()) {}

// Starting the spinner and discovery together keeps the spinner moving while discovery runs.
tui::Cmd MigrateWizard::Init() { return tui::Batch({spinner.Tick(), discoverServers()}); }

tui::Cmd MigrateWizard::discoverServers() const {
  // The path is copied into the lambda so the background step holds no reference to the model.
  const std::string config_path = orvikConfigPath;
  return [config_path](const base::Context&) -> tui::Msg {
    discoverServersMsg m;
    clients::Migrator migrator(clients::NewDetector());
    // The Background context is used instead of the one passed in, so this detection is not
    // canceled with the command's context.
    auto installed = migrator.detector().DetectInstalled(base::Context::Background());
    if (!installed) {
      // On detection failure only err is set; the other fields stay empty.
      m.err = base::Wrap(installed.error(), "failed to detect clients");
      return m;
    }
    m.installed = *installed;
    m.discovered = migrator.DiscoverServersFromClients(*installed);
    m.existing = loadExistingConnectors(config_path);
    m.warnings = migrator.ValidateServers(m.discovered);
    return m;
  };
}

tui::Cmd MigrateWizard::executeMigration() const {
  // The background step works on copies; the loop keeps running.
  auto servers = chosenServers(rows, selectedServers);
  auto replace = chosenReplacements(rows, selectedServers);
  auto agents = chosenAgents(rows, selectedServers);
  auto path = orvikPath;
  auto config_path = orvikConfigPath;
  auto admit = admission;
  auto out = outcome;
  return [=](const base::Context&) -> tui::Msg {
    // Once confirmed the migration runs to its end even when the user quits
    // meanwhile: stopping half-way would leave agents pointing nowhere.
    const auto ctx = base::Context::Background();
    migrateCompleteMsg m;
    clients::Migrator migrator(clients::NewDetector(), admit);
    // Agents are detected again at execution time, and onlyAgents narrows them to the ones holding
    // a chosen server or copy.
    auto installed = clients::NewDetector().DetectInstalled(ctx);
    if (!installed) {
      m.err = base::Wrap(installed.error(), "failed to detect clients");
    } else {
      m.plan = migrator.CreateMigrationPlan(ctx, servers, onlyAgents(*installed, agents));
      // The replace set is put on the plan after it is created so ExecuteMigration sees it.
      m.plan.Replace = replace;
      m.result = migrator.ExecuteMigration(ctx, m.plan, path, config_path);
    }
    // The outcome is written before the message is returned, so RunMigrateWizard has it even if
    // Update never receives the message; result is kept only when there is no error.
    std::lock_guard<std::mutex> lock(out->mu);
    out->ran = true;
    out->err = m.err;
    if (!m.err) out->result = m.result;
    return m;
  };
}

size_t MigrateWizard::selectedCount() const { return static_cast<size_t>(std::count(selectedServers.begin(), selectedServers.end(), true)); }

void MigrateWizard::preparePreview() {
  // Rebuilt on each entry to the preview so it reflects the latest selection and replace choices.
  diff = migrationChanges(rows, selectedServers, existing, installed, orvikPath, orvikConfigPath);
}

tui::Cmd MigrateWizard::Update(const tui::Msg& msg) {
  // Window sizes, spinner ticks and background messages are handled before keys, on any step.
  if (const auto* ws = msg.As<tui::WindowSizeMsg>()) {
    width = ws->width;
    height = ws->height;
    return {};
  }
  if (msg.Is<tui::SpinnerTickMsg>()) return spinner.Update(msg);
  if (const auto* m = msg.As<discoverServersMsg>()) {
    if (m->err) {
      err = m->err;
      step = MigrateStep::kError;
      return {};
    }
    installed = m->installed;
    existing = m->existing;
    warnings = m->warnings;
    duplicates.clear();
    // Servers are grouped by agent-side name regardless of configuration, and groups of fewer than
    // two are dropped; this map only feeds the note in the selection view.
    for (const auto& s : m->discovered) duplicates[s.SourceName()].push_back(s);
    std::erase_if(duplicates, [](const auto& d) { return d.second.size() < 2; });
    rows = buildMigrationCandidates(m->discovered, existing);
    // Every row starts selected, and the vector is resized to match rows.
    selectedServers.assign(rows.size(), true);
    // With no rows the wizard goes straight to the complete step, which then says nothing was
    // found.
    step = rows.empty() ? MigrateStep::kComplete : MigrateStep::kSelectConnectors;
    return {};
  }
  if (const auto* m = msg.As<migrateCompleteMsg>()) {
    // The plan is stored before the error check so the error screen can still list backups.
    plan = m->plan;
    if (m->err) {
      err = m->err;
      step = MigrateStep::kError;
      return {};
    }
    result = m->result;
    if (m->result.Success) {
      step = MigrateStep::kComplete;
    } else {
      err = base::New(failureText(m->result));
      step = MigrateStep::kError;
    }
    return {};
  }
  const auto* key = msg.As<tui::KeyMsg>();
  if (!key) return {};
  const std::string k = key->String();
  // Quitting works on every step, including during migration; the background migration still runs
  // to its end.
  if (k == "q" || k == "ctrl+c") return tui::Quit();
  switch (step) {
    case MigrateStep::kSelectConnectors:
      if (k == "up" || k == "k") {
        if (cursor > 0) --cursor;
      } else if (k == "down" || k == "j") {
        // The cursor stays within the rows.
        if (cursor + 1 < rows.size()) ++cursor;
      } else if (k == " " || k == "x") {
        // Guarded so an empty list never indexes selectedServers.
        if (cursor < rows.size()) selectedServers[cursor] = !selectedServers[cursor];
      } else if (k == "a") {
        // Selects all unless all are selected, in which case it clears all: 2 of 3 becomes 3 of 3,
        // and 3 of 3 becomes 0 of 3.
        const bool any_unselected = selectedCount() < rows.size();
        selectedServers.assign(rows.size(), any_unselected);
      } else if (k == "r") {
        // Ignored without any message when the row has no differing namesake.
        toggleReplace(rows, cursor, existing);
      } else if (k == "enter") {
        // Enter needs at least one selected row.
        if (selectedCount() > 0) {
          preparePreview();
          step = MigrateStep::kPreview;
        }
      }
      return {};
    case MigrateStep::kPreview:
      if (k == "enter") step = MigrateStep::kConfirm;
      // Going back keeps the selection and replace choices.
      if (k == "b" || k == "backspace") step = MigrateStep::kSelectConnectors;
      return {};
    case MigrateStep::kConfirm:
      // Confirmation moves to the migrating step and returns the migration command for the loop to
      // run.
      if (k == "enter" || k == "y" || k == "Y") {
        step = MigrateStep::kMigrating;
        return executeMigration();
      }
      // Declining returns to the preview, not to the selection list.
      if (k == "n" || k == "N" || k == "b" || k == "backspace") step = MigrateStep::kPreview;
      return {};
    case MigrateStep::kComplete:
    case MigrateStep::kError:
      if (k == "enter") return tui::Quit();
      return {};
    // During discovery and migration only quit keys do anything.
    default:
      return {};
  }
}

std::string MigrateWizard::viewSelect() const {
  std::string s = styles::SubtitleStyle.Render(
                      fmt::format("Found {} connector(s). Select connectors to migrate:", rows.size())) +
                  "\n\n";
  if (!warnings.empty()) {
    s += styles::WarningBoxStyle.Render(styles::WarningStyle.Render("Warnings:") + "\n" + joined(warnings, "\n")) +
         "\n\n";
  }
  if (!duplicates.empty()) {
    std::vector<std::string> names;
    for (const auto& [name, _] : duplicates) names.push_back(name);
    s += styles::InfoStyle.Render(fmt::format("Note: {} connector(s) found in multiple agents: {}", names.size(),
                                              joined(names, ", "))) +
         "\n\n";
  }
  bool any_replaceable = false;
  for (size_t i = 0; i < rows.size(); ++i) {
    const auto& r = rows[i];
    const bool sel = selectedServers[i];
    // Records whether any row offers replacement, so the help line mentions "r" only then.
    any_replaceable = any_replaceable || r.existingDiffers;
    std::string line = fmt::format("{}{} {} {}", i == cursor ? styles::PrimaryStyle.Render("▸ ") : "  ",
                                   sel ? styles::SuccessStyle.Render("●") : "○",
                                   sel ? kSelectedName.Render(r.server.SourceName()) : kPlainName.Render(r.server.SourceName()),
                                   styles::FaintStyle.Render("(" + clients::String(r.server.Source) + ")"));
    if (std::string note = candidateNote(r); !note.empty()) {
      // A replacing row's note is shown as an error, a differing or renamed row's as a warning,
      // and any other note faintly.
      const auto& style = r.replace ? styles::ErrorStyle : (r.existingDiffers || r.renamed()) ? styles::WarningStyle
                                                                                                : styles::FaintStyle;
      line += " " + style.Render(note);
    }
    s += line + "\n";
    // Details are shown only for the row under the cursor; a URL is shown too when both command
    // and URL are set.
    if (i == cursor) {
      const auto& c = r.server.Config;
      if (!c.Command.empty()) {
        s += "      " + styles::FaintStyle.Render("Command: " + c.Command) + "\n";
        if (!c.Args.empty()) s += "      " + styles::FaintStyle.Render("Args: " + joined(c.Args, " ")) + "\n";
      }
      if (!c.URL.empty()) s += "      " + styles::FaintStyle.Render("URL: " + c.URL) + "\n";
    }
  }
  s += "\n" + styles::FaintStyle.Render(std::string("  ↑/↓ move, space toggle, a toggle all, ") +
                                        (any_replaceable ? "r replace existing, " : "") + "enter continue, q quit") +
       "\n";
  return s;
}

std::string MigrateWizard::viewPreview() const {
  std::string s = styles::SubtitleStyle.Render("Preview Changes") + "\n\n";
  s += fmt::format("Migrating {} connector(s) to Orvik:", selectedCount()) + "\n\n";
  for (size_t i = 0; i < rows.size(); ++i) {
    if (!selectedServers[i]) continue;
    // The preview lists gateway names after renaming, while the selection list shows agent-side
    // names.
    std::string line = fmt::format("  {} {}", styles::SuccessStyle.Render("✓"), rows[i].server.Name);
    if (std::string note = candidateNote(rows[i]); !note.empty()) line += " " + styles::FaintStyle.Render("(" + note + ")");
    s += line + "\n";
  }
  s += "\n" + styles::MutedStyle.Render("Orvik Configuration Preview:") + "\n";
  // Entry 0 is always the gateway's change, since migrationChanges adds it first; the rest are
  // agents.
  if (!diff.Diffs.empty()) s += styles::BoxStyle.Render(diff.Diffs[0].Diff.RenderCompact()) + "\n\n";
  if (diff.Diffs.size() > 1) {
    s += styles::MutedStyle.Render("Agent configuration changes:") + "\n";
    for (size_t i = 1; i < diff.Diffs.size(); ++i) {
      s += styles::TextStyle.Render(diff.Diffs[i].ClientName) + "\n";
      s += styles::BoxStyle.Render(diff.Diffs[i].Diff.RenderCompact()) + "\n";
    }
    s += "\n";
  }
  s += styles::FaintStyle.Render("  enter continue, b go back, q quit") + "\n";
  return s;
}

std::string MigrateWizard::viewConfirm() const {
  std::string s = styles::SubtitleStyle.Render("Confirm Migration") + "\n\n" + "This will:\n";
  s += styles::Bullet("Create Orvik configuration with the selected connectors") + "\n";
  s += styles::Bullet("Back up existing agent configurations") + "\n";
  std::vector<std::string> names;
  // Names of the agents that will be rewritten, in their detected order.
  for (const auto& c : onlyAgents(installed, chosenAgents(rows, selectedServers))) names.push_back(c.Name);
  s += styles::Bullet("Update agent configs to use Orvik" + (names.empty() ? "" : " (" + joined(names, ", ") + ")")) +
       "\n\n";
  if (!orvikConfigPath.empty()) {
    s += "Orvik config will be saved to: " + styles::CodeStyle.Render(orvikConfigPath) + "\n\n";
  }
  s += styles::InfoStyle.Render("? ") + "Proceed with migration? " + styles::FaintStyle.Render("(y/n)") + "\n";
  return s;
}

std::string MigrateWizard::viewComplete() const {
  if (rows.empty()) {
    return styles::InfoBoxStyle.Render("No connectors were found to migrate.") + "\n\n" +
           styles::FaintStyle.Render("Press enter to exit");
  }
  std::string s = styles::SuccessBoxStyle.Render(styles::SuccessStyle.Render("✓ Migration complete!")) + "\n\n";
  // result is absent when the wizard completed with no rows, so a default result gives zero
  // counts.
  const clients::MigrationResult r = result.value_or(clients::MigrationResult{});
  s += fmt::format("Migrated {} connector(s) to Orvik.", r.ServersAdded) + "\n\n";
  if (plan) {
    std::vector<std::string> renamed;
    for (const auto& m : plan->Servers) {
      // Only servers whose plan entry carries an OriginalName are listed, as "<old> (<agent>) as
      // <new>".
      if (!m.OriginalName.empty()) renamed.push_back(m.OriginalName + " (" + clients::String(m.Source) + ") as " + m.Name);
    }
    if (!renamed.empty()) {
      s += styles::MutedStyle.Render("Kept under a new name:") + "\n";
      for (const auto& line : renamed) s += "  " + line + "\n";
      s += "\n";
    }
  }
  if (!r.BackupPaths.empty()) {
    s += styles::MutedStyle.Render("Backups created:") + "\n";
    for (const auto& [name, path] : backupRows(r.BackupPaths)) s += fmt::format("  {}: {}\n", name, styles::FaintStyle.Render(path));
    s += "\n";
  }
  if (!r.Warnings.empty()) {
    s += styles::WarningStyle.Render("Warnings:") + "\n";
    for (const auto& w : r.Warnings) s += fmt::format("  {} {}\n", styles::WarningStyle.Render("⚠"), w);
    s += "\n";
  }
  if (!r.BlockedServers.empty()) {
    s += styles::ErrorStyle.Render("Blocked by Orvik governance:") + "\n";
    for (const auto& b : r.BlockedServers) s += fmt::format("  {} {}\n", styles::ErrorStyle.Render("✗"), b);
    s += "\n";
  }
  s += styles::MutedStyle.Render("Next steps:") + "\n";
  s += styles::Bullet("Restart your agent(s) to load Orvik") + "\n";
  s += styles::Bullet("Run " + styles::CommandStyle.Render("orvik start") + " to start Orvik") + "\n";
  s += styles::Bullet("Run " + styles::CommandStyle.Render("orvik doctor") + " to verify everything is working") + "\n\n";
  s += styles::FaintStyle.Render("Press enter to exit") + "\n";
  return s;
}

std::string MigrateWizard::viewError() const {
  std::string s = styles::ErrorBoxStyle.Render(styles::ErrorStyle.Render("✗ Migration failed") + "\n\n" +
                                               (err ? err->message() : std::string())) +
                  "\n\n";
  // Backups come from the plan, so they show even though the migration failed.
  if (plan && !plan->BackupPaths.empty()) {
    s += styles::MutedStyle.Render("Backups were created and can be used to rollback:") + "\n";
    for (const auto& [name, path] : backupRows(plan->BackupPaths)) s += fmt::format("  {}: {}\n", name, path);
  }
  s += "\n" + styles::FaintStyle.Render("Press enter to exit") + "\n";
  return s;
}

std::string MigrateWizard::View() const {
  std::string s = styles::HeadlineStyle.Render("Orvik Migration Wizard") + "\n\n";
  switch (step) {
    case MigrateStep::kDiscovering:
      return s + spinner.View() + " Discovering connectors...\n";
    case MigrateStep::kSelectConnectors:
      return s + viewSelect();
    case MigrateStep::kPreview:
      return s + viewPreview();
    case MigrateStep::kConfirm:
      return s + viewConfirm();
    case MigrateStep::kMigrating:
      return s + spinner.View() + " Migrating connectors to Orvik...\n";
    case MigrateStep::kComplete:
      return s + viewComplete();
    case MigrateStep::kError:
      return s + viewError();
  }
  // Reached only for step values outside the listed ones.
  return s;
}

base::Result<MigrateWizardResult> RunMigrateWizard(const std::string& orvik_path, const std::string& config_path,
                                                   clients::ServerAdmissionFunc admission) {
  auto model = std::make_unique<MigrateWizard>();
  model->SetOrvikPath(orvik_path);
  model->SetOrvikConfigPath(config_path);
  model->SetServerAdmission(std::move(admission));
  // The outcome handle is taken before the model is moved into Run, so it stays readable
  // afterwards.
  auto outcome = model->Outcome();
  tui::ProgramOptions opts;
  opts.output_fd = STDOUT_FILENO;
  opts.alt_screen = true;
  // Run returns only once every background step has returned.
  auto final_model = tui::Run(std::move(model), opts);
  // A program error is returned as the result's error.
  if (!final_model) return final_model.error();
  MigrateWizardResult out;
  // The lock matches the one the background migration takes when writing the outcome.
  std::lock_guard<std::mutex> lock(outcome->mu);
  out.ran = outcome->ran;
  out.err = outcome->err;
  // ran stays false when the migration never started, for example when the user quit before
  // confirming.
  if (outcome->result) out.result = *outcome->result;
  return out;
}

}  // namespace orvik::tui::wizards
