/*
 * Implements the `connectors` subcommands. Each run function opens a configured-servers manager,
 * checks its inputs, reads or changes the configuration, writes styled text through a
 * ConnectorsOutput and returns an exit code. ConnectorsCmd wires these into a command tree. Its
 * run callbacks build a terminal-backed output with TerminalOutput and hand the code to Finish,
 * which ends the process on any nonzero code. Flag values live in shared_ptr-held storage that
 * both the flag registration and the run lambda capture, so parsed values are visible when the
 * lambda runs. List, add and remove use the default configuration; enable and disable take an
 * explicit path.
 */
#include "src/modes/cli/commands/connectors.h"
#include "src/modes/cli/commands/server_admission.h"
#include "src/serveridentity/serveridentity.h"

#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include <fmt/format.h>

#include "lib/base/strings.h"
#include "lib/tui/errors.h"
#include "lib/tui/terminal.h"
#include "lib/tui/text_width.h"
#include "src/registry/text.h"
#include "src/servers/manager.h"
#include "src/tui/components/confirm.h"
#include "src/tui/styles/styles.h"

namespace orvik::cli::commands {
namespace {

namespace styles = orvik::tui::styles;
using registry::CleanText;

// Caps the command-plus-arguments detail in bytes through CutText; URL details are never cut here,
// only by the list's width truncation.
constexpr size_t kDetailBytes = 50;
// Minimum width of the name column; the list pads every name to the larger of this and the widest
// cleaned name.
constexpr size_t kMinNameWidth = 10;

// Writes the error on `out`, not `err`, as one styled "Error: " line, and returns 1 so callers can
// `return Fail(...)` as their exit code.
int Fail(const ConnectorsOutput& output, const std::string& message) {
  output.out(styles::ErrorStyle.Render("Error: " + CleanText(message)) + "\n");
  return 1;
}

// A stdio connector shows its command and space-joined arguments, cleaned and then cut to
// kDetailBytes; any other connector shows its cleaned URL, which is empty when neither is set.
std::string Detail(const servers::ServerInfo& s) {
  if (!s.Command.empty()) {
    std::string d = s.Command;
    if (!s.Args.empty()) d += " " + base::JoinStrings(s.Args, " ");
    return registry::CutText(CleanText(d), kDetailBytes);
  }
  return CleanText(s.URL);
}

// Splits on the six ASCII whitespace characters and drops empty fields, so "  -y   pkg " gives
// {"-y", "pkg"}; there is no quoting, so no single argument can contain a space.
std::vector<std::string> SplitFields(std::string_view text) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : text) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f') {
      if (!cur.empty()) out.push_back(std::move(cur));
      // Needed because a moved-from string is only guaranteed valid, not empty; without it the
      // next field would start with leftover text.
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(std::move(cur));
  return out;
}

std::string Name(const std::string& name) { return styles::TextStyle.Render(CleanText(name)); }

// Loads the manager for the given path rather than the default, then reports the manager's own
// error text, e.g. "enable server: upstream \"nope\" not found". Disabling an already-disabled
// connector still succeeds and prints the same line.
int SetEnabled(const std::string& name, const std::string& config_path, bool enable, const ConnectorsOutput& output) {
  auto m = servers::newManagerForConfig(config_path);
  if (!m) return Fail(output, m.error().message());
  auto st = enable ? m->Enable(name) : m->Disable(name);
  if (!st) return Fail(output, st.error().message());
  output.out(styles::SuccessStyle.Render("✓") + (enable ? " Enabled connector " : " Disabled connector ") + Name(name) +
             "\n\n" + styles::FaintStyle.Render("  Restart your agent for changes to take effect.") + "\n");
  return 0;
}

// Turns colour off when stdout is not a TTY and forwards out/err to the command's writers. The
// lambdas capture the command by reference, so the returned output must not outlive it.
ConnectorsOutput TerminalOutput(cmdline::Command& c) {
  styles::DisableColorIfNotTTY(stdout);
  ConnectorsOutput output{
      .out = [&c](std::string_view s) { c.Out(s); },
      .err = [&c](std::string_view s) { c.Err(s); },
      .confirm = [](const std::string& title, const std::string& description) -> base::Result<bool> {
        // Without a keyboard and a screen the prompt would draw and read nothing.
        if (!tui::IsTerminal(STDIN_FILENO) || !tui::IsTerminal(STDERR_FILENO)) {
          return base::New("confirmation needs a terminal");
        }
        return tui::components::RunConfirm(title + "\n" + description);
      },
  };
  // When stdout is not a terminal the size lookup fails and width stays 0, which turns off
  // truncation in the list.
  if (auto size = tui::GetTerminalSize(STDOUT_FILENO)) output.width = size->width;
  return output;
}

// Only a zero code reaches the command framework, as Ok; any other code flushes both streams and
// exits the process with that code, so the command never returns an error Status.
base::Status Finish(int code) {
  if (code != 0) {
    std::fflush(stdout);
    std::fflush(stderr);
    std::exit(code);
  }
  return base::Ok();
}

}  // namespace

// Reads the default configuration; a load failure becomes a single Error line with exit 1, and an
// empty list prints usage hints and still returns 0.
int runConnectorsList(const ConnectorsOutput& output) {
  auto m = servers::NewManager();
  if (!m) return Fail(output, m.error().message());
  std::string out = styles::TitleStyle.Render("Configured Connectors") + "\n\n";
  auto list = m->List();
  if (list.empty()) {
    out += styles::FaintStyle.Render("  No connectors configured") + "\n\n";
    out += styles::FaintStyle.Render("  Use 'orvik search <query>' to find connectors") + "\n";
    out += styles::FaintStyle.Render("  Use 'orvik add <connector>' to add a connector") + "\n";
    out += styles::FaintStyle.Render("  Use 'orvik connectors add <name> --command <cmd>' to add manually") + "\n";
    output.out(out);
    return 0;
  }
  size_t width = kMinNameWidth;
  // Width is measured in bytes of the cleaned name, e.g. names "fs" and "a-much-longer-name" give
  // 18, while a lone "b" still gets 10.
  for (const auto& s : list) width = std::max(width, CleanText(s.Name).size());
  for (const auto& s : list) {
    std::string name = CleanText(s.Name);
    // Never shrinks, since width is at least every name's size; it only pads with spaces.
    name.resize(std::max(name.size(), width), ' ');
    std::string sign = s.Enabled ? styles::SuccessStyle.Render("✓") : styles::FaintStyle.Render("○");
    std::string status = s.Enabled ? styles::SuccessStyle.Render("enabled") : styles::FaintStyle.Render("disabled");
    std::string line = fmt::format("  {} {}  {}  {}", sign, styles::TextStyle.Render(name), status,
                                   styles::FaintStyle.Render(Detail(s)));
    // On a narrow terminal a long URL is cut to the line rather than wrapped.
    if (output.width > 0 && tui::DisplayWidth(line) > output.width) line = tui::Truncate(line, output.width);
    out += line + "\n";
    // The description goes on its own line, indented four spaces, and is omitted when empty.
    if (!s.Description.empty()) out += "    " + styles::FaintStyle.Render(CleanText(s.Description)) + "\n";
  }
  // Totals come from the manager's own counts, not from the rows printed above.
  out += "\n  " + styles::FaintStyle.Render(fmt::format("{} connector(s), {} enabled", m->Count(), m->EnabledCount())) +
         "\n";
  output.out(out);
  return 0;
}

// Exactly one of command or URL must be given. The steps run in this order: flag checks, load,
// existence, building the entry, governance admission, then the locked add. Nothing is written
// unless every step passes.
int runConnectorsAdd(const std::string& name, const std::string& command, const std::string& args,
                     const std::string& url, bool disabled, const std::string& description,
                     const std::vector<std::string>& env, const ConnectorsOutput& output) {
  if (command.empty() && url.empty()) return Fail(output, "either --command or --url is required");
  if (!command.empty() && !url.empty()) return Fail(output, "cannot specify both --command and --url");
  auto m = servers::NewManager();
  if (!m) return Fail(output, m.error().message());
  // Shared by the early check and the locked add. A duplicate prints a Warning rather than an
  // Error but still exits with 1.
  auto exists = [&] {
    output.out(styles::WarningStyle.Render("Warning:") + " Connector " + Name(name) +
               " already exists. Use a different name or remove it first.\n");
    return 1;
  };
  if (m->Exists(name)) return exists();

  servers::ServerInfo info;
  info.Name = name;
  info.Command = command;
  info.Args = SplitFields(args);
  info.URL = url;
  info.Description = description;
  // Each assignment splits at its first '=': "D=x=y" stores D as "x=y", "B=" stores an empty
  // value, "C" has no '=' and is skipped, and a repeated key keeps the last value.
  for (const std::string& assignment : env) {
    size_t eq = assignment.find('=');
    if (eq == std::string::npos) continue;
    info.Env[assignment.substr(0, eq)] = assignment.substr(eq + 1);
  }
  info.Enabled = !disabled;
  // Admission sees only the command and URL, reduced to one identity by serveridentity::Value. A
  // blocked add prints the message without an "Error: " prefix and exits 1 before anything is
  // written.
  config::UpstreamServer candidate;
  candidate.Command = info.Command;
  candidate.URL = info.URL;
  if (auto [message, blocked] = serverAddAdmission(name, serveridentity::Value(candidate)); blocked) {
    output.out(styles::ErrorStyle.Render(message) + "\n");
    return 1;
  }
  // The existence check is repeated under the file lock: another process
  // may have added the name since the configuration was read.
  if (auto st = m->AddIfAbsent(name, info); !st) {
    if (base::Is(st.error(), servers::ErrServerExists)) return exists();
    return Fail(output, st.error().message());
  }
  output.out(styles::SuccessStyle.Render("✓") + " Added connector " + Name(name) + " (" +
             (disabled ? "disabled" : "enabled") + ")\n\n" +
             styles::FaintStyle.Render("  Restart your agent to use the new connector.") + "\n");
  return 0;
}

// A missing name is reported before any prompt, so nothing is asked. Unless forced, the user must
// confirm, because removal also deletes the connector's saved OAuth token and client credentials.
int runConnectorsRemove(const base::Context& ctx, const std::string& name, bool force,
                        const ConnectorsOutput& output) {
  auto m = servers::NewManager();
  if (!m) return Fail(output, m.error().message());
  if (!m->Exists(name)) {
    output.out(styles::ErrorStyle.Render("Error:") + " Connector " + Name(name) + " not found\n");
    return 1;
  }
  if (!force) {
    // An unset confirm callback counts as a prompt that cannot be shown.
    auto answer = output.confirm ? output.confirm("Remove connector " + base::Quote(CleanText(name)) + "?",
                                                  "Also deletes this connector's saved OAuth token and client "
                                                  "credentials.")
                                 : base::Result<bool>(base::New("no terminal"));
    // An interrupted prompt is a cancel (exit 0); any other prompt error goes to `err` with a hint
    // about --force and exit 1, leaving the connector in place.
    bool aborted = !answer && base::Is(answer.error(), tui::kErrInterrupted);
    if (!answer && !aborted) {
      output.err(styles::ErrorStyle.Render(
                     "Error: could not display confirmation prompt; re-run with --force to remove non-interactively") +
                 "\n");
      return 1;
    }
    // `*answer` is read only when the prompt succeeded, because every failed result has already
    // returned above.
    if (aborted || !*answer) {
      output.out(styles::FaintStyle.Render("Canceled") + "\n");
      return 0;
    }
  }
  if (auto st = m->Remove(ctx, name); !st) return Fail(output, st.error().message());
  output.out(styles::SuccessStyle.Render("✓") + " Removed connector " + Name(name) + "\n");
  return 0;
}

int runConnectorsEnable(const std::string& name, const std::string& config_path, const ConnectorsOutput& output) {
  return SetEnabled(name, config_path, true, output);
}

int runConnectorsDisable(const std::string& name, const std::string& config_path, const ConnectorsOutput& output) {
  return SetEnabled(name, config_path, false, output);
}

// The root and its `list` child share one run function, so a bare `connectors` lists.
std::unique_ptr<cmdline::Command> ConnectorsCmd() {
  auto list_run = [](cmdline::Command& c, const std::vector<std::string>&) -> base::Status {
    return Finish(runConnectorsList(TerminalOutput(c)));
  };
  auto cmd = cmdline::NewCommand({
      .use = "connectors",
      .aliases = {"servers"},
      .short_help = "Manage connectors",
      .long_help = "Manage the connectors configured in Orvik.\n\nList, add, remove, enable, and disable connectors.",
      .example = "  # List all configured connectors\n  orvik connectors\n\n"
                 "  # Add a connector manually\n"
                 "  orvik connectors add filesystem --command npx --args \"-y @modelcontextprotocol/server-filesystem "
                 "/tmp\"\n\n"
                 "  # Remove a connector\n  orvik connectors remove filesystem\n\n"
                 "  # Enable/disable a connector\n  orvik connectors enable filesystem\n"
                 "  orvik connectors disable filesystem",
      .args = cmdline::NoArgs(),
      .run = list_run,
  });

  cmd->AddCommand(cmdline::NewCommand({
      .use = "list",
      .aliases = {"ls"},
      .short_help = "List configured connectors",
      .args = cmdline::NoArgs(),
      .run = list_run,
  }));

  struct AddFlags {
    std::string command, args, url, description;
    std::vector<std::string> env;
    bool disabled = false;
  };
  // The flags bind to this struct's field addresses and the run lambda captures the same pointer,
  // keeping the storage alive as long as the command.
  auto add_flags = std::make_shared<AddFlags>();
  auto add = cmdline::NewCommand({
      .use = "add <name>",
      .short_help = "Add a new connector",
      .long_help = "Add a new connector to Orvik's configuration.\n\n"
                   "You can specify either a command (for stdio transport) or a URL (for HTTP transport).",
      .example = "  # Add a filesystem connector via command\n"
                 "  orvik connectors add filesystem --command npx --args \"-y @modelcontextprotocol/server-filesystem "
                 "/tmp\"\n\n"
                 "  # Add a remote connector via URL\n"
                 "  orvik connectors add remote-api --url https://api.example.com/mcp/sse\n\n"
                 "  # Add with environment variables\n"
                 "  orvik connectors add github --command npx --args \"-y @modelcontextprotocol/server-github\" "
                 "--env \"GITHUB_TOKEN=your-token-here\"\n\n"
                 "  # Add but keep disabled initially\n"
                 "  orvik connectors add test-connector --command ./test-server --disabled",
      .args = cmdline::ExactArgs(1),
      .run = [add_flags](cmdline::Command& c, const std::vector<std::string>& args) -> base::Status {
        const AddFlags& f = *add_flags;
        return Finish(runConnectorsAdd(args[0], f.command, f.args, f.url, f.disabled, f.description, f.env,
                                       TerminalOutput(c)));
      },
  });
  add->StringFlag(&add_flags->command, "command", "", "", "Command to execute (for stdio transport)");
  add->StringFlag(&add_flags->args, "args", "", "", "Command arguments (space-separated)");
  add->StringFlag(&add_flags->url, "url", "", "", "Connector URL (for HTTP transport)");
  add->StringFlag(&add_flags->description, "description", "d", "", "Connector description");
  add->StringSliceFlag(&add_flags->env, "env", "e", "Environment variables (KEY=VALUE)");
  add->BoolFlag(&add_flags->disabled, "disabled", "", false, "Add connector in disabled state");
  cmd->AddCommand(std::move(add));

  auto force = std::make_shared<bool>(false);
  auto remove = cmdline::NewCommand({
      .use = "remove <name>",
      .aliases = {"rm", "delete"},
      .short_help = "Remove a connector",
      .args = cmdline::ExactArgs(1),
      .run = [force](cmdline::Command& c, const std::vector<std::string>& args) -> base::Status {
        return Finish(runConnectorsRemove(base::Context::Background(), args[0], *force, TerminalOutput(c)));
      },
  });
  remove->BoolFlag(force.get(), "force", "f", false, "Skip confirmation prompt");
  cmd->AddCommand(std::move(remove));

  // Builds `enable` and `disable` from one template. Each gets its own path string, so one
  // subcommand's --config never leaks into the other; an unset flag passes "" to the manager.
  for (bool enable : {true, false}) {
    auto path = std::make_shared<std::string>();
    auto sub = cmdline::NewCommand({
        .use = enable ? "enable <name>" : "disable <name>",
        .short_help = enable ? "Enable a connector" : "Disable a connector",
        .args = cmdline::ExactArgs(1),
        .run = [path, enable](cmdline::Command& c, const std::vector<std::string>& args) -> base::Status {
          ConnectorsOutput output = TerminalOutput(c);
          return Finish(enable ? runConnectorsEnable(args[0], *path, output)
                               : runConnectorsDisable(args[0], *path, output));
        },
    });
    sub->StringFlag(path.get(), "config", "c", "", "Path to Orvik config file");
    cmd->AddCommand(std::move(sub));
  }
  return cmd;
}

}  // namespace orvik::cli::commands
