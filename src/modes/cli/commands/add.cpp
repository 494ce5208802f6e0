#include "src/modes/cli/commands/add.h"

#include <termios.h>
#include <unistd.h>

#include <cstdio>
#include <iostream>

#include <fmt/format.h>

#include "lib/base/strings.h"
#include "src/auth/upstreamoauth/detect.h"
#include "src/modes/cli/commands/add_selection.h"
#include "src/modes/cli/commands/server_admission.h"
#include "src/registry/endpoints.h"
#include "src/serveradd/serveradd.h"
#include "src/serveridentity/serveridentity.h"
#include "src/servers/manager.h"
#include "src/tui/components/confirm.h"
#include "src/tui/components/select.h"
#include "src/tui/styles/styles.h"

namespace orvik::cli::commands {

namespace {
namespace styles = orvik::tui::styles;

std::string Text(std::string_view s) { return styles::TextStyle.Render(s); }
std::string Faint(std::string_view s) { return styles::FaintStyle.Render(s); }

int Fail(const AddOutput& output, const std::string& message) {
  output.out(styles::ErrorStyle.Render("Error: " + message) + "\n");
  return 1;
}

// chooseCandidate is the interactive part of resolving an ambiguous name;
// -1 means failed (printed), 0 cancelled, 1 chosen.
int chooseCandidate(const serveradd::SelectionRequiredError& sel, bool yes, const AddOutput& output,
                    registry::ServerEntry& chosen) {
  if (sel.Candidates.empty()) {
    output.out(styles::ErrorStyle.Render("Connector not found: " + sel.Query) + "\n");
    return -1;
  }
  auto offered = selectionDisplay(sel.Candidates);
  if (yes) {
    printSelectionCandidates(sel.Query, sel.Candidates, offered, output.out);
    output.out(Faint("  Rerun with an exact name from the list above, e.g.: orvik add " +
                     registry::InstallIdentifier(sel.Candidates.front().Entry)) +
               "\n");
    return -1;
  }
  if (sel.Candidates.size() == 1) {
    const auto& e = sel.Candidates.front().Entry;
    std::string text = styles::SuccessStyle.Render("✓") + " Found " + Text(e.Name) + "\n";
    if (!e.Description.empty()) text += "  " + Faint(e.Description) + "\n";
    output.out(text + "\n");
    auto ok = output.confirm("Install this connector?");
    if (!ok) return Fail(output, ok.error().message()), -1;
    if (!*ok) {
      output.out(Faint("Canceled") + "\n");
      return 0;
    }
    chosen = e;
    return 1;
  }
  output.out("\n");
  std::vector<std::string> options;
  for (const auto& c : offered) options.push_back(formatServerOption(c, base::Now()));
  auto idx = output.selectIndex("Select connector to install:", options);
  if (!idx) return Fail(output, idx.error().message()), -1;
  if (*idx < 0 || *idx >= static_cast<int>(offered.size())) {
    output.out(Faint("Canceled") + "\n");
    return 0;
  }
  chosen = offered[static_cast<size_t>(*idx)].Entry;
  return 1;
}

}  // namespace

int runAddFromRegistry(const base::Context& ctx, const std::string& arg, const std::string& custom_name,
                       bool disabled, bool yes, const std::string& config_path, const AddOutput& output) {
  output.out(styles::InfoStyle.Render("⟳") + " Looking up " + Text(arg) + "...\n");
  base::Result<serveradd::ResolveResult> resolved = base::New("unresolved");
  {
    auto [rctx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(15));
    resolved = serveradd::Resolve(rctx, {.Server = arg, .CustomName = custom_name});
    cancel();
  }
  addResolution res = classifyAddResolution(resolved);
  registry::ServerEntry entry;
  if (res.Entry) {
    entry = *res.Entry;
  } else if (res.NeedsSelection) {
    int chosen = chooseCandidate(res.Selection, yes, output, entry);
    if (chosen < 0) return 1;
    if (chosen == 0) return 0;
  } else if (!res.SuggestedURL.empty()) {
    output.out(styles::ErrorStyle.Render("Error: " + base::Quote(arg) + " looks like a URL missing its scheme.") +
               "\n\n" + Faint("  Retry with: orvik add " + res.SuggestedURL) + "\n");
    return 1;
  } else if (res.NotFound) {
    auto ep = registry::Endpoints();
    output.out("\n" + styles::WarningStyle.Render("No connectors found matching: " + arg) + "\n\n" +
               Faint("  Try a different search term, or check:") + "\n" + Faint("  - " + ep.OfficialWebsite) + "\n" +
               Faint("  - " + ep.NPMWebsite + "/search?q=mcp-server") + "\n");
    return 1;
  } else {
    return Fail(output, res.Err ? res.Err->message() : "unknown failure");
  }

  std::string selected = styles::SuccessStyle.Render("✓") + " Selected " + Text(entry.Name) + "\n";
  if (!entry.Description.empty()) selected += "  " + Faint(entry.Description) + "\n";
  output.out(selected + "\n");

  const std::string name = !custom_name.empty() ? custom_name : registry::ExtractShortName(entry.Name);
  auto manager = servers::newManagerForConfig(config_path);
  if (!manager) return Fail(output, manager.error().message());
  if (manager->Exists(name)) {
    output.out(fmt::format("{} Connector {} already exists\n", styles::WarningStyle.Render("Warning:"), Text(name)) +
               Faint("  Use a different --name or remove the existing connector") + "\n");
    return 1;
  }

  // The command line is checked before anything is started or asked: a
  // package name a launcher could read as an option is never run.
  std::vector<std::string> args = entry.Args;
  if (!entry.Command.empty()) {
    auto safe = serveradd::SafeLaunchArgs(entry.Command, entry.Args);
    if (!safe) return Fail(output, safe.error().message());
    args = std::move(*safe);
  }
  config::UpstreamServer candidate;
  candidate.Command = entry.Command;
  candidate.URL = entry.URL;
  candidate.Source = entry.SourceCoordinate;
  enforceServerAddAdmission(name, serveridentity::Value(candidate));

  std::map<std::string, std::string> env;
  if (!entry.RequiredEnv.empty() && !yes) {
    output.out(styles::MutedStyle.Render("Configuration needed:") + "\n\n");
    for (const auto& var : entry.RequiredEnv) {
      std::string desc;
      if (entry.OptionalEnv) {
        if (auto it = entry.OptionalEnv->find(var); it != entry.OptionalEnv->end()) desc = it->second;
      }
      output.out(desc.empty() ? "  " + var + "\n" : "  " + var + " (" + Faint(desc) + ")\n");
      output.out("  > ");
      auto line = output.readSecret();
      if (!line) return Fail(output, line.error().message());
      std::string value(base::TrimSpace(*line));
      if (!value.empty()) env[var] = value;
    }
    output.out("\n");
  }
  if (entry.OptionalEnv && !entry.OptionalEnv->empty() && !yes) {
    std::string listing;
    for (const auto& [var, desc] : *entry.OptionalEnv) {
      if (std::find(entry.RequiredEnv.begin(), entry.RequiredEnv.end(), var) != entry.RequiredEnv.end()) continue;
      listing += "    " + var + ": " + Faint(desc) + "\n";
    }
    if (!listing.empty()) {
      output.out(Faint("  Optional environment variables:") + "\n" + listing +
                 Faint("  Set these with: orvik connectors add --env KEY=VALUE") + "\n\n");
    }
  }

  if (!entry.Command.empty()) {
    output.out(styles::InfoStyle.Render("⟳") + " Testing connection...\n");
    auto [pctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(15));
    auto probe = upstreamoauth::ProbeStdioServerWithFix(pctx, entry.Command, args, env);
    cancel();
    const std::string warn = styles::WarningStyle.Render("⚠");
    if (probe.Success && !probe.FixedArgs.empty()) {
      output.out(warn + " Connection test failed with default args: " +
                 Faint(probe.OriginalErr ? probe.OriginalErr->message() : "") + "\n");
      std::string joined;
      for (size_t i = 0; i < probe.FixedArgs.size(); ++i) joined += (i ? " " : "") + probe.FixedArgs[i];
      output.out(styles::SuccessStyle.Render("✓") + " Found working args: " + entry.Command + " " + joined + "\n\n");
      args = probe.FixedArgs;
    } else if (probe.Success) {
      output.out(styles::SuccessStyle.Render("✓") + " Connection successful\n\n");
    } else {
      std::string text = warn + " Connection test failed: " +
                         Faint(probe.OriginalErr ? probe.OriginalErr->message() : "unknown error") + "\n";
      if (probe.OriginalErr && upstreamoauth::IsStdioProtocolError(*probe.OriginalErr)) {
        text += Faint("  The connector may need additional arguments (e.g., --stdio, --mcp-only, or a subcommand).") +
                "\n" + Faint("  Check the connector's documentation for the correct MCP stdio invocation.") + "\n";
      }
      output.out(text + "\n");
    }
  }

  servers::ServerInfo info;
  info.Name = name;
  info.Command = entry.Command;
  info.Args = entry.Command.empty() ? std::vector<std::string>{} : args;
  info.URL = entry.URL;
  info.Env = env;
  info.Description = entry.Description;
  info.Source = entry.SourceCoordinate;
  info.Enabled = !disabled;
  if (auto st = manager->Add(name, info); !st) return Fail(output, st.error().message());
  output.out(fmt::format("{} Added connector {} ({})\n", styles::SuccessStyle.Render("✓"), Text(name),
                         disabled ? "disabled" : "enabled") +
             styles::SuccessStyle.Render("✓") + " Config updated at " + Faint(manager->ConfigPath()) + "\n\n");
  std::string next = styles::MutedStyle.Render("Next steps:") + "\n" +
                     styles::Bullet("Restart your agent to use the new connector") + "\n";
  if (!entry.RequiredEnv.empty() && yes) next += styles::Bullet("Set required environment variables") + "\n";
  output.out(next);
  return 0;
}

AddOutput TerminalAddOutput() {
  AddOutput o;
  o.out = [](std::string_view s) {
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fflush(stdout);
  };
  o.readSecret = []() -> base::Result<std::string> {
    termios saved{};
    const bool tty = ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &saved) == 0;
    if (tty) {
      termios quiet = saved;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    std::string line;
    const bool ok = static_cast<bool>(std::getline(std::cin, line));
    if (tty) {
      ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
      std::fputs("\n", stdout);
    }
    if (!ok && line.empty()) return std::string();
    return line;
  };
  o.confirm = [](const std::string& q) { return tui::components::RunConfirm(q); };
  o.selectIndex = [](const std::string& title, const std::vector<std::string>& options) {
    return tui::components::RunSelectIndex(title, options);
  };
  return o;
}

}  // namespace orvik::cli::commands
