/*
 * Runs the interactive install flow as a message-driven model. Init starts the spinner and a
 * background detection. Update moves the step through selection, confirmation, installing,
 * completion, the sign-in prompt or the error step, and View renders whichever step is current.
 * Background commands build a fresh detector from the stored factory and report back as
 * detectClientsMsg or installCompleteMsg. installToClientsWith adds the Orvik gateway entry to
 * each selected agent's config, backing up configs first. RunInstallWizard runs the model to the
 * end and returns whether installation completed and whether sign-in was asked for.
 */
#include "src/tui/wizards/install_wizard.h"

#include <algorithm>
#include <unistd.h>

#include <fmt/format.h>

#include "lib/base/strings.h"
#include "lib/tui/key.h"
#include "src/clients/migration.h"
#include "src/config/paths.h"
#include "src/tui/styles/styles.h"
#include "src/tui/wizards/migrate_plan.h"

namespace orvik::tui::wizards {
namespace {

namespace styles = orvik::tui::styles;

// Eight frames at 100 ms each make one turn every 800 ms; the colour literal is the same hex as
// ColorPrimary.
tui::Spinner WizardSpinner() {
  return tui::Spinner({"⣾ ", "⣽ ", "⣻ ", "⢿ ", "⡿ ", "⣟ ", "⣯ ", "⣷ "}, std::chrono::milliseconds(100))
      .WithStyle(tui::Style().Foreground("#ED6C9D"));
}

// Name colours for selected and unselected rows; the literals equal ColorSuccess and ColorText.
constexpr tui::Style kSelectedName = tui::Style().Foreground("#10B981");
constexpr tui::Style kPlainName = tui::Style().Foreground("#F9FAFB");

}  // namespace

// Builds "(part, part)" from the agent state. Connected agents add their count of other
// connectors, unconnected ones their total connector count if any, and a trailing "!" flags
// errors. Connected with 2 others and an error gives "(connected, +2 other connectors, !)".
std::string formatClientStatus(const clients::Client& c) {
  std::vector<std::string> parts;
  if (c.HasOrvikConfigured()) {
    parts.push_back(styles::SuccessStyle.Render("connected"));
    if (int n = c.NonOrvikMCPServerCount(); n > 0) {
      parts.push_back(styles::FaintStyle.Render(fmt::format("+{} other connectors", n)));
    }
  } else if (int n = c.MCPServerCount(); n > 0) {
    parts.push_back(styles::WarningStyle.Render("not connected"));
    parts.push_back(styles::FaintStyle.Render(fmt::format("{} connectors", n)));
  } else {
    parts.push_back(styles::WarningStyle.Render("not connected"));
  }
  if (!c.Errors.empty()) parts.push_back(styles::WarningStyle.Render("!"));
  std::string out = "(";
  // The separator goes before every part but the first.
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? ", " : "") + parts[i];
  return out + ")";
}

// Both the confirm preview and the writer call this, so the entry shown is the entry written; its
// arguments come from the current profile and config path.
clients::MCPServerConfig gatewayEntryFor(const std::string& orvik_path, const std::string& config_path) {
  clients::MCPServerConfig entry;
  entry.Command = orvik_path;
  entry.Args = clients::BuildOrvikStartArgs(config::Profile(), config_path);
  return entry;
}

// Goes through the selected agents in order, skipping those not installed or with no detector. The
// first cancel or write failure returns at once, keeping earlier agents written and the backups
// made so far.
installCompleteMsg installToClientsWith(const base::Context& ctx, clients::Detector& detector,
                                        const std::vector<clients::Client>& selected, const std::string& orvik_path,
                                        const std::string& config_path) {
  const clients::MCPServerConfig entry = gatewayEntryFor(orvik_path, config_path);
  installCompleteMsg out;
  for (const auto& c : selected) {
    if (!c.Installed) continue;
    // Quitting cancels between agents, never in the middle of a write.
    if (ctx.Done()) {
      out.err = base::Wrap(*ctx.Err(), "installation canceled");
      return out;
    }
    auto det = detector.GetDetector(c.Type);
    if (!det) continue;
    // Backs up only existing configs that lack Orvik. A backup that yields nothing is not an
    // error; the agent simply gets no recorded path. A background context is passed instead of
    // ctx, in keeping with cancelling only between agents.
    if (c.ConfigExists && !c.HasOrvikConfigured()) {
      if (auto b = det->BackupConfig(base::Context::Background())) out.backupPaths[c.Type] = *b;
    }
    clients::ClientConfig list;
    // Starts from the agent's current server map, empty if there is none, and sets or replaces the
    // Orvik entry, so other servers are kept and a rerun updates in place.
    list.MCPServers.emplace();
    if (c.Config && c.Config->MCPServers) *list.MCPServers = *c.Config->MCPServers;
    (*list.MCPServers)[clients::kOrvikServerName] = entry;
    if (auto st = det->WriteConfig(base::Context::Background(), list); !st) {
      out.err = base::Wrapf(st.error(), "failed to write config for {}", clients::String(c.Type));
      return out;
    }
  }
  return out;
}

InstallWizard::InstallWizard(installDetectorFactory factory)
    : detectorFactory(std::move(factory)), spinner(WizardSpinner()) {}

// Spinner ticks and detection start together; detection answers with detectClientsMsg.
tui::Cmd InstallWizard::Init() { return tui::Batch({spinner.Tick(), detectClients()}); }

tui::Cmd InstallWizard::detectClients() const {
  // Captures the factory by value rather than this, so the command does not reach into the model
  // while it runs.
  auto factory = detectorFactory;
  return [factory](const base::Context&) -> tui::Msg {
    auto d = factory();
    auto r = d.DetectInstalled(base::Context::Background());
    // A detection failure carries no clients and sends Update to the error step.
    if (!r) return detectClientsMsg{{}, r.error()};
    return detectClientsMsg{*r, std::nullopt};
  };
}

tui::Cmd InstallWizard::installToClients() const {
  // The background step works on its own copies: the loop keeps running.
  auto factory = detectorFactory;
  // Snapshot of the selection when the user confirms; the install works from this copy, not from
  // the live model.
  auto selected = GetSelectedClients();
  auto path = orvikPath;
  auto config_path = orvikConfigPath;
  return [factory, selected, path, config_path](const base::Context& ctx) -> tui::Msg {
    auto d = factory();
    return installToClientsWith(ctx, d, selected, path, config_path);
  };
}

// Keeps detection order; an index missing from the map counts as unselected. Unlike selectedCount,
// this does not check Installed, and the installer skips agents that are not installed.
std::vector<clients::Client> InstallWizard::GetSelectedClients() const {
  std::vector<clients::Client> out;
  for (size_t i = 0; i < detectedClients.size(); ++i) {
    auto it = selectedClients.find(i);
    if (it != selectedClients.end() && it->second) out.push_back(detectedClients[i]);
  }
  return out;
}

// Counts selected agents that are installed; it gates enter on the select step and feeds the "N of
// M selected" header.
int InstallWizard::selectedCount() const {
  int n = 0;
  for (size_t i = 0; i < detectedClients.size(); ++i) {
    auto it = selectedClients.find(i);
    if (detectedClients[i].Installed && it != selectedClients.end() && it->second) ++n;
  }
  return n;
}

tui::Cmd InstallWizard::Update(const tui::Msg& msg) {
  // Spinner ticks go back to the spinner so it keeps animating in every step.
  if (msg.Is<tui::SpinnerTickMsg>()) return spinner.Update(msg);
  if (const auto* m = msg.As<detectClientsMsg>()) {
    if (m->err) {
      err = m->err;
      step = InstallStep::kError;
      return {};
    }
    detectedClients = m->clients;
    // Each index is set to its agent's Installed flag, so every installed agent starts selected;
    // indices match detectedClients.
    for (size_t i = 0; i < detectedClients.size(); ++i) selectedClients[i] = detectedClients[i].Installed;
    step = InstallStep::kSelectAgents;
    return {};
  }
  if (const auto* m = msg.As<installCompleteMsg>()) {
    // Backups are stored before the error check so the error view can list what was already backed
    // up.
    backupPaths = m->backupPaths;
    if (m->err) {
      err = m->err;
      step = InstallStep::kError;
      return {};
    }
    completed = true;
    step = InstallStep::kComplete;
    return {};
  }
  const auto* key = msg.As<tui::KeyMsg>();
  if (!key) return {};
  const std::string k = key->String();
  // Quit keys work in every step, ahead of the per-step handling, including while installing.
  if (k == "q" || k == "ctrl+c") return tui::Quit();
  switch (step) {
    case InstallStep::kSelectAgents:
      if (k == "up" || k == "k") {
        if (cursor > 0) --cursor;
      } else if (k == "down" || k == "j") {
        // Written as cursor + 1 < size so an empty list never wraps around.
        if (cursor + 1 < detectedClients.size()) ++cursor;
      } else if (k == " " || k == "x") {
        // Any row can be toggled, including agents that are not installed.
        if (cursor < detectedClients.size()) selectedClients[cursor] = !selectedClients[cursor];
      } else if (k == "a" || k == "A") {
        // Selects every installed agent if any is unselected, otherwise clears them all: 2 of 3
        // selected becomes 3, and 3 of 3 becomes 0. Rows for agents that are not installed keep
        // their state.
        bool any_unselected = false;
        for (size_t i = 0; i < detectedClients.size(); ++i) {
          if (detectedClients[i].Installed && !selectedClients[i]) any_unselected = true;
        }
        for (size_t i = 0; i < detectedClients.size(); ++i) {
          if (detectedClients[i].Installed) selectedClients[i] = any_unselected;
        }
      } else if (k == "enter") {
        // Enter does nothing until at least one installed agent is selected.
        if (selectedCount() > 0) step = InstallStep::kConfirm;
      }
      return {};
    case InstallStep::kConfirm:
      if (k == "enter" || k == "y" || k == "Y") {
        // The step changes before the command runs, so View shows the spinner until
        // installCompleteMsg moves on to completion or error.
        step = InstallStep::kInstalling;
        return installToClients();
      }
      if (k == "n" || k == "N") step = InstallStep::kSelectAgents;
      return {};
    case InstallStep::kComplete:
      if (k == "enter") step = InstallStep::kLoginPrompt;
      return {};
    case InstallStep::kLoginPrompt:
      if (k == "enter" || k == "y" || k == "Y") {
        // RunInstallWizard reads this flag from the final model after Run returns.
        loginRequested = true;
        return tui::Quit();
      }
      if (k == "n" || k == "N") return tui::Quit();
      return {};
    case InstallStep::kError:
      if (k == "enter") return tui::Quit();
      return {};
    // Detecting and installing ignore every key except the quit keys.
    default:
      return {};
  }
}

std::string InstallWizard::viewSelect() const {
  // The header counts selected installed agents against all installed ones.
  std::string s = styles::SubtitleStyle.Render("Select agents to install Orvik into:") + " " +
                  styles::FaintStyle.Render(fmt::format("({} of {} selected)", selectedCount(),
                                                        std::count_if(detectedClients.begin(), detectedClients.end(),
                                                                      [](const auto& c) { return c.Installed; }))) +
                  "\n\n";
  for (size_t i = 0; i < detectedClients.size(); ++i) {
    const auto& c = detectedClients[i];
    auto it = selectedClients.find(i);
    const bool sel = it != selectedClients.end() && it->second;
    s += fmt::format("{}{} {} {}\n", i == cursor ? styles::PrimaryStyle.Render("▸ ") : "  ",
                     sel ? styles::SuccessStyle.Render("[✓]") : styles::FaintStyle.Render("[ ]"),
                     sel ? kSelectedName.Render(c.Name) : kPlainName.Render(c.Name), formatClientStatus(c));
    // Extra detail shows only under the cursor row; the version is hidden when it is empty or
    // "unknown".
    if (i == cursor) {
      if (!c.Version.empty() && c.Version != "unknown") {
        s += "        " + styles::FaintStyle.Render("Version: " + c.Version) + "\n";
      }
      if (c.ConfigExists && c.MCPServerCount() > 0) {
        s += "        " + styles::FaintStyle.Render(fmt::format("Connectors: {} configured", c.MCPServerCount())) + "\n";
      }
    }
  }
  s += "\n" + styles::FaintStyle.Render("  ↑/↓ move • space toggle • a toggle all • enter confirm • q quit") + "\n";
  return s;
}

std::string InstallWizard::viewConfirm() const {
  std::string s = styles::SubtitleStyle.Render("Ready to install Orvik") + "\n\n" +
                  "The following agents will be configured:\n\n";
  bool any_new = false, any_update = false;
  // Agents that already have Orvik are listed as updates. New ones are listed plainly, with a
  // warning of how many existing connectors Orvik will manage.
  for (const auto& c : GetSelectedClients()) {
    if (c.HasOrvikConfigured()) {
      any_update = true;
      s += fmt::format("  {} {} {}\n", styles::InfoStyle.Render("↻"), c.Name, styles::FaintStyle.Render("(update)"));
    } else {
      any_new = true;
      s += fmt::format("  {} {}\n", styles::SuccessStyle.Render("✓"), c.Name);
      if (int n = c.NonOrvikMCPServerCount(); n > 0) {
        s += "    " + styles::WarningStyle.Render(fmt::format("⚠ {} existing connectors will be managed by Orvik", n)) + "\n";
      }
    }
  }
  // Every agent's list before and after, so nothing changes unseen.
  const clients::MCPServerConfig entry = gatewayEntryFor(orvikPath, orvikConfigPath);
  s += "\n" + styles::MutedStyle.Render("Agent configuration changes:") + "\n";
  for (const auto& c : GetSelectedClients()) {
    // Builds the same before and after maps as installToClientsWith, existing servers plus the
    // Orvik entry, so the diff shows exactly what will be written.
    std::map<std::string, clients::MCPServerConfig> before;
    if (c.Config && c.Config->MCPServers) before = *c.Config->MCPServers;
    auto after = before;
    after[clients::kOrvikServerName] = entry;
    std::string lines = agentListChange(c.Name, before, after).Diff.RenderCompact();
    s += "  " + styles::TextStyle.Render(c.Name) + "\n";
    // Blank diff lines are dropped and each line is indented under the agent name.
    for (const auto& line : base::Split(lines, "\n")) {
      if (!line.empty()) s += "    " + line + "\n";
    }
  }
  s += "\n" + styles::MutedStyle.Render("Changes:") + "\n";
  // Bullets follow the mix of new and updated agents; both sets show when both are present.
  if (any_new) {
    s += styles::Bullet("Existing configs will be backed up") + "\n";
    s += styles::Bullet("Orvik will be added as an MCP server") + "\n";
    s += styles::Bullet("Existing connectors will be preserved") + "\n";
  }
  if (any_update) s += styles::Bullet("Orvik configuration will be updated in place") + "\n";
  if (!orvikConfigPath.empty()) s += styles::Bullet("Orvik config: " + orvikConfigPath) + "\n";
  s += "\n" + styles::InfoStyle.Render("? ") + "Proceed with installation? " + styles::FaintStyle.Render("(y/n)") + "\n";
  return s;
}

std::string InstallWizard::viewComplete() const {
  std::string s = styles::SuccessBoxStyle.Render(styles::SuccessStyle.Render("✓ Installation complete!")) + "\n\n";
  if (!backupPaths.empty()) {
    std::vector<std::pair<std::string, std::string>> rows;
    // Rows are sorted by agent name for a stable order; the error view below lists backups in map
    // order instead.
    for (const auto& [type, path] : backupPaths) rows.emplace_back(clients::String(type), path);
    std::sort(rows.begin(), rows.end());
    s += styles::MutedStyle.Render("Backups created:") + "\n";
    for (const auto& [name, path] : rows) s += fmt::format("  {}: {}\n", name, styles::FaintStyle.Render(path));
  }
  s += styles::MutedStyle.Render("Next steps:") + "\n";
  s += styles::Bullet("Restart your agent(s) to load Orvik") + "\n";
  s += styles::Bullet("Run " + styles::CommandStyle.Render("orvik migrate") + " to import existing connectors into Orvik") + "\n";
  s += styles::Bullet("Run " + styles::CommandStyle.Render("orvik doctor") + " to verify the installation") + "\n";
  s += "\n\n" + styles::FaintStyle.Render("Press enter to exit") + "\n";
  return s;
}

std::string InstallWizard::viewError() const {
  // The message goes inside the red box; with no error set, only the heading shows.
  std::string s = styles::ErrorBoxStyle.Render(styles::ErrorStyle.Render("✗ Installation failed") + "\n\n" +
                                               (err ? err->message() : std::string())) +
                  "\n\n";
  if (!backupPaths.empty()) {
    s += styles::MutedStyle.Render("Backups were created and can be restored:") + "\n";
    for (const auto& [type, path] : backupPaths) s += fmt::format("  {}: {}\n", clients::String(type), path);
  }
  s += "\n" + styles::FaintStyle.Render("Press enter to exit") + "\n";
  return s;
}

std::string InstallWizard::View() const {
  std::string s = styles::HeadlineStyle.Render("Orvik Installation Wizard") + "\n\n";
  switch (step) {
    case InstallStep::kDetecting:
      return s + spinner.View() + " Detecting agents...\n";
    case InstallStep::kSelectAgents:
      return s + viewSelect();
    case InstallStep::kConfirm:
      return s + viewConfirm();
    case InstallStep::kInstalling:
      return s + spinner.View() + " Installing Orvik...\n";
    case InstallStep::kComplete:
      return s + viewComplete();
    case InstallStep::kLoginPrompt:
      return s + styles::InfoStyle.Render("? ") + "Sign in to Orvik? " +
             styles::FaintStyle.Render("(required to use Orvik)") + " " + styles::FaintStyle.Render("[Y/n]") + "\n";
    case InstallStep::kError:
      return s + viewError();
  }
  return s;
}

// Builds the model with its paths, runs it full-screen on stdout and reads the outcome from the
// final model.
base::Result<InstallWizardResult> RunInstallWizard(const std::string& orvik_path, const std::string& config_path) {
  auto model = std::make_unique<InstallWizard>();
  model->SetOrvikPath(orvik_path);
  model->SetOrvikConfigPath(config_path);
  tui::ProgramOptions opts;
  opts.output_fd = STDOUT_FILENO;
  opts.alt_screen = true;
  // Run returns only after the background steps have returned, so no write
  // is still going when the command carries on.
  auto final_model = tui::Run(std::move(model), opts);
  if (!final_model) return final_model.error();
  // The cast relies on Run returning the same model it was given.
  const auto& w = static_cast<const InstallWizard&>(**final_model);
  // Completed is set by a successful install message and LoginRequested by a yes at the sign-in
  // prompt; quitting earlier leaves both false.
  return InstallWizardResult{w.Completed(), w.LoginRequested()};
}

}  // namespace orvik::tui::wizards
