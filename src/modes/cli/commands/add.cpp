/*
 * Implements the `add` command: a connector given as a URL or as a registry name is resolved,
 * checked, optionally probed and then written to the configuration through servers::Manager.
 * runAdd dispatches on serveradd::IsURL; both paths refuse an existing name or one that
 * serverAddAdmission blocks before any probe, run testConnectionAndPromptForAuth for remote URLs
 * unless --yes is set, store the connector with Manager::Add and finish with handlePostAddOAuth.
 * The run functions print and prompt through an AddOutput, whose stdio version is
 * TerminalAddOutput, and return an exit code that AddCmd hands to std::exit when it is nonzero.
 */
#include "src/modes/cli/commands/add.h"

#include <termios.h>
#include <unistd.h>

#include <arpa/inet.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>

#include <fmt/format.h>
#include <re2/re2.h>

#include "lib/base/strings.h"
#include "lib/http/url.h"
#include "src/auth/upstreamoauth/core_auth.h"
#include "src/core/aggregator.h"
#include "src/core/auth_errors.h"
#include "src/modes/cli/commands/header_value.h"
#include "src/modes/cli/commands/oauth_cli.h"
#include "src/modes/cli/commands/shell_quote.h"
#include "src/registry/text.h"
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

// True when the text parses as an IPv4 or an IPv6 address; the 16-byte buffer fits either form.
bool IsIPAddress(const std::string& host) {
  unsigned char buf[16];
  return ::inet_pton(AF_INET, host.c_str(), buf) == 1 || ::inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

// Prints the message in the error style and returns 1, so callers can write `return Fail(...)` as
// their exit code.
int Fail(const AddOutput& output, const std::string& message) {
  output.out(styles::ErrorStyle.Render("Error: " + message) + "\n");
  return 1;
}

// chooseCandidate is the interactive part of resolving an ambiguous name;
// -1 means failed (printed), 0 cancelled, 1 chosen.
int chooseCandidate(const serveradd::SelectionRequiredError& sel, bool yes, const AddOutput& output,
                    registry::ServerEntry& chosen) {
  // An empty candidate list means nothing matched, reported as not found.
  if (sel.Candidates.empty()) {
    output.out(styles::ErrorStyle.Render("Connector not found: " + sel.Query) + "\n");
    return -1;
  }
  // The prompt indices refer to this display list, so the chosen entry is taken from offered, not
  // from sel.Candidates.
  auto offered = selectionDisplay(sel.Candidates);
  // With --yes a short name is never resolved to a guess: the candidates are listed, the first
  // one's identifier is suggested, and the result is a failure.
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
    // The comma expression prints the error and discards Fail's 1 so that the function returns -1.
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
  // Each option is formatted against the current time.
  for (const auto& c : offered) options.push_back(formatServerOption(c, base::Now()));
  auto idx = output.selectIndex("Select connector to install:", options);
  if (!idx) return Fail(output, idx.error().message()), -1;
  // Any index outside the list, such as a negative one from the selector, is treated as a cancel.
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
  // Result has no empty state, so a placeholder error fills it until Resolve overwrites it below.
  base::Result<serveradd::ResolveResult> resolved = base::New("unresolved");
  {
    // The timeout covers only the lookup; cancel is called at once so that the later prompts run
    // without a deadline.
    auto [rctx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(15));
    resolved = serveradd::Resolve(rctx, {.Server = arg, .CustomName = custom_name});
    cancel();
  }
  // The resolution falls into one of these cases, checked in this order: an exact entry, a
  // selection, a URL missing its scheme, not found, or any other error.
  addResolution res = classifyAddResolution(resolved);
  registry::ServerEntry entry;
  bool picked = false;
  if (res.Entry) {
    entry = *res.Entry;
  } else if (res.NeedsSelection) {
    int chosen = chooseCandidate(res.Selection, yes, output, entry);
    // A printed failure exits with 1, while a cancel exits with 0.
    if (chosen < 0) return 1;
    if (chosen == 0) return 0;
    // A candidate picked from the list counts as consent to start its package later.
    picked = true;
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
  // An existing name is refused before anything is started or asked.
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
    // From here on the checked arguments are the ones probed and stored.
    args = std::move(*safe);
  }
  config::UpstreamServer candidate;
  candidate.Command = entry.Command;
  candidate.URL = entry.URL;
  candidate.Source = entry.SourceCoordinate;
  // The admission identity is built from the command, URL and source only; when it is blocked, its
  // message is printed and nothing is added.
  if (auto [message, blocked] = serverAddAdmission(name, serveridentity::Value(candidate)); blocked) {
    output.out(styles::ErrorStyle.Render(message) + "\n");
    return 1;
  }

  std::map<std::string, std::string> env;
  // Required variables are asked only interactively, through readSecret so the value is not
  // echoed; an empty answer leaves the variable unset, and with --yes the next steps list a
  // reminder instead.
  if (!entry.RequiredEnv.empty() && !yes) {
    output.out(styles::MutedStyle.Render("Configuration needed:") + "\n\n");
    for (const auto& var : entry.RequiredEnv) {
      std::string desc;
      // RequiredEnv holds only names, so the description comes from OptionalEnv when it has the
      // same key.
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
  // Variables that are also required were already asked for, so they are skipped, and the heading
  // is printed only if something remains.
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

  authProbe auth;
  // Only remote entries are probed over the network, and only when prompts are allowed.
  if (!entry.URL.empty() && !yes) {
    auto [actx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(15));
    auth = testConnectionAndPromptForAuth(actx, name, entry.URL, config_path, output);
    cancel();
  }

  // Starting a registry package runs code fetched from the registry: only
  // once the user said so (picking a candidate, this question, or --yes).
  bool start_ok = yes || picked || entry.Command.empty();
  if (!start_ok) {
    std::string line = entry.Command;
    for (const auto& a : args) line += " " + a;
    // The question shows the command and its checked arguments joined by spaces, passed through
    // CleanText.
    auto ok = output.confirm("Start " + registry::CleanText(line) + " now to test the connection?");
    if (!ok) return Fail(output, ok.error().message());
    start_ok = *ok;
    if (!start_ok) output.out(Faint("  Connection test skipped.") + "\n\n");
  }
  if (!entry.Command.empty() && start_ok) {
    output.out(styles::InfoStyle.Render("⟳") + " Testing connection...\n");
    // The probe's 15-second deadline comes from a fresh background context, so cancelling ctx does
    // not stop it.
    auto [pctx, cancel] = base::WithTimeout(base::Context::Background(), std::chrono::seconds(15));
    auto probe = upstreamoauth::ProbeStdioServerWithFix(pctx, entry.Command, args, env);
    cancel();
    const std::string warn = styles::WarningStyle.Render("⚠");
    // Success with FixedArgs means the default arguments failed and the probe found ones that
    // work; those replace args and are what gets stored.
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
      // For a stdio protocol error a hint about extra arguments is added, since the process
      // started but did not speak the protocol.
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
  // A remote entry is stored without arguments.
  info.Args = entry.Command.empty() ? std::vector<std::string>{} : args;
  info.URL = entry.URL;
  info.Env = env;
  info.Headers = auth.headers;
  info.Description = entry.Description;
  info.Source = entry.SourceCoordinate;
  info.Enabled = !disabled;
  if (auto st = manager->Add(name, info); !st) return Fail(output, st.error().message());
  output.out(fmt::format("{} Added connector {} ({})\n", styles::SuccessStyle.Render("✓"), Text(name),
                         disabled ? "disabled" : "enabled") +
             styles::SuccessStyle.Render("✓") + " Config updated at " + Faint(manager->ConfigPath()) + "\n\n");
  // The connector stays added even when the sign-in fails; only the exit code turns 1.
  const bool signed_in = handlePostAddOAuth(ctx, *manager, name, config_path, auth.oauth, disabled, output);
  std::string next = styles::MutedStyle.Render("Next steps:") + "\n" +
                     styles::Bullet("Restart your agent to use the new connector") + "\n";
  // With --yes the variables were never asked for, so the user is reminded to set them.
  if (!entry.RequiredEnv.empty() && yes) next += styles::Bullet("Set required environment variables") + "\n";
  output.out(next);
  return signed_in ? 0 : 1;
}

std::string extractNameFromURL(std::string_view url) {
  auto u = http::ParseURL(url);
  if (!u || u->host.empty()) return "";
  std::string host = u->Hostname();
  if (host.empty()) return "";
  if (IsIPAddress(host)) {
    for (char& c : host) {
      if (c == '.' || c == ':') c = '-';
    }
    return host;
  }
  std::vector<std::string> labels;
  size_t start = 0;
  while (true) {
    size_t dot = host.find('.', start);
    labels.push_back(host.substr(start, dot == std::string::npos ? std::string::npos : dot - start));
    if (dot == std::string::npos) break;
    start = dot + 1;
  }
  for (const auto& label : labels) {
    if (label != "api" && label != "mcp" && label != "www" && label != "server") return label;
  }
  // All labels are generic, for example "api.mcp", so the first label, "api", is used.
  return labels.front();
}

authProbe testConnectionAndPromptForAuth(const base::Context& ctx, const std::string& name, const std::string& url,
                                         const std::string& config_path, const AddOutput& output) {
  output.out(styles::InfoStyle.Render("⟳") + " Testing connection...\n");
  config::UpstreamServer probe;
  probe.URL = url;
  auto req = upstreamoauth::DetectAuthRequirement(ctx, name, probe);
  const std::string warn = styles::WarningStyle.Render("⚠");
  // A failed detection does not stop the add: the sanitized error is shown and nothing is
  // configured for auth.
  if (!req) {
    output.out(warn + " Connection test failed: " + Faint(core::SanitizeUpstreamError(req.error())) + "\n" +
               Faint("  The connector will be added anyway. You can configure auth later.") + "\n\n");
    return {};
  }
  // An empty requirement means the server answered without asking for auth.
  if (!*req) {
    output.out(styles::SuccessStyle.Render("✓") + " Connection successful\n\n");
    return {};
  }
  // OAuth is not handled here; the flag makes handlePostAddOAuth run the browser sign-in once the
  // connector is stored.
  if ((*req)->Type == "oauth") {
    output.out(styles::InfoStyle.Render("ℹ") + " This connector uses OAuth authentication\n\n");
    return {.oauth = true};
  }
  std::string text = warn + " Authentication required\n\n" + Faint("  " + (*req)->Message) + "\n";
  if (std::string hint = core::GetServerAuthHint(name, url); !hint.empty()) text += Faint("  " + hint) + "\n";
  output.out(text + "\nEnter token (or press Enter to skip): ");
  auto token = output.readSecret();
  if (!token) {
    output.out(warn + " Error reading token: " + token.error().message() + "\n");
    return {};
  }
  std::string value(base::TrimSpace(*token));
  // An empty answer skips the token and shows the set-token command, with the name shell-quoted
  // and the same --config suffix.
  if (value.empty()) {
    output.out(Faint("  Skipped. You can set the token later with:") + "\n  " +
               styles::CommandStyle.Render("orvik config set-token " + shellQuote(name) + " YOUR_TOKEN" +
                                           configFlagSuffix(config_path)) +
               "\n\n");
    return {};
  }
  // A typed line break or control character would end the header early.
  if (!ValidHeaderValue(value)) {
    output.out(warn + " The token holds characters a header cannot carry; it was not stored.\n\n");
    return {};
  }
  output.out(styles::SuccessStyle.Render("✓") + " Token configured\n\n");
  // The token is sent as a Bearer value under the server's header name, or Authorization by
  // default; a token "abc" gives {"Authorization", "Bearer abc"}.
  const std::string header = (*req)->HeaderName.empty() ? "Authorization" : (*req)->HeaderName;
  return {.headers = {{header, "Bearer " + value}}};
}

namespace {

// runUpstreamOAuth signs the new connector in through the browser; false
// when the sign-in failed.
bool runUpstreamOAuth(const base::Context& ctx, const std::shared_ptr<config::Config>& cfg, const std::string& name,
                      const std::string& config_path, const AddOutput& output) {
  // The logger is quieted for the sign-in, and restore puts it back on both the success and the
  // failure path below.
  auto restore = quietOAuthLogger();
  output.out(styles::InfoStyle.Render("⟳") + " Authenticating " + Text(name) + "...\n");
  // The core upstream auth is installed before the aggregator is created to authorize the
  // connector.
  upstreamoauth::InstallCoreUpstreamAuth();
  auto agg = core::NewAggregator(cfg);
  // The authorization URL is printed through the same output writer as the rest of the command.
  auto st = agg->AuthorizeUpstream(ctx, name, printAuthorizeURL(output.out));
  base::IgnoreError(agg->Stop());  // it connected nothing; Stop only waits for its tasks
  // On failure the connector remains in the configuration, and the message points to reconnect
  // with the same --config suffix.
  if (!st) {
    output.out("\n" + styles::WarningStyle.Render("⚠") + " Authentication failed: " +
               core::SanitizeUpstreamError(st.error()) + "\n  " +
               Faint("The connector was added but is not signed in. Run 'orvik reconnect " + shellQuote(name) +
                     configFlagSuffix(config_path) + "' to try again.") +
               "\n\n");
  } else {
    output.out(styles::SuccessStyle.Render("✓") + " Authenticated " + Text(name) + ".\n\n");
  }
  restore();
  return static_cast<bool>(st);
}

}  // namespace

// Returns false only when a browser sign-in was attempted and failed; a connector without OAuth,
// or a disabled one that is only told how to enable and authorize, counts as success.
bool handlePostAddOAuth(const base::Context& ctx, servers::Manager& manager, const std::string& name,
                        const std::string& config_path, bool oauth, bool disabled, const AddOutput& output) {
  if (!oauth) return true;
  if (!disabled) return runUpstreamOAuth(ctx, manager.GetConfig(), name, config_path, output);
  const std::string flag = configFlagSuffix(config_path);
  output.out(styles::InfoStyle.Render("ℹ") + " Enable then authorize it with: " +
             styles::CommandStyle.Render("orvik connectors enable " + shellQuote(name) + flag + " && orvik reconnect " +
                                         shellQuote(name) + flag) +
             "\n\n");
  return true;
}

int runAddURL(const base::Context& ctx, const std::string& arg, const std::string& custom_name, bool disabled,
              bool yes, const std::string& config_path, const AddOutput& output) {
  // A URL that does not parse or has no host is rejected before a name is derived.
  auto u = http::ParseURL(arg);
  if (!u || u->host.empty()) {
    output.out(styles::ErrorStyle.Render("Error: URL must include a host") + " (e.g., https://mcp.example.com/mcp)\n");
    return 1;
  }
  const std::string host = u->Hostname();
  if (u->scheme == "http" && host != "localhost" && host != "127.0.0.1" && host != "::1") {
    output.out(styles::WarningStyle.Render("Warning:") +
               " Using unencrypted HTTP. MCP traffic will not be encrypted in transit.\n");
  }
  output.out(styles::InfoStyle.Render("⟳") + " Adding connector from " + Text(arg) + "...\n");
  // The derived name is offered as the default; in the prompt an empty answer keeps it and any
  // other text replaces it.
  std::string name = !custom_name.empty() ? custom_name : extractNameFromURL(arg);
  if (!yes) {
    output.out("  Connector name (" + name + "): ");
    auto line = output.readLine();
    if (!line) return Fail(output, line.error().message());
    if (std::string typed(base::TrimSpace(*line)); !typed.empty()) name = typed;
  }
  // Without --name, a host that yields no label leaves the name empty and the add fails here.
  if (name.empty()) return Fail(output, "could not derive connector name from URL; use --name to specify one");
  // A name starts with a letter or digit and has at most 64 characters of letters, digits, dots,
  // underscores or hyphens; "my.conn-1" passes, while "-x" or a 65-character name is rejected.
  static const RE2 pattern(R"(^[a-zA-Z0-9][a-zA-Z0-9._-]{0,63}$)");
  if (!RE2::FullMatch(name, pattern)) {
    // The rejected name is passed through CleanText before it is echoed back.
    output.out(styles::ErrorStyle.Render("Error:") + " Invalid connector name " + Text(registry::CleanText(name)) +
               "\n" +
               Faint("  Names must start with a letter or digit and contain only letters, digits, hyphens, "
                     "underscores, or dots") +
               "\n");
    return 1;
  }
  auto manager = servers::newManagerForConfig(config_path);
  if (!manager) return Fail(output, manager.error().message());
  if (manager->Exists(name)) {
    output.out(fmt::format("{} Connector {} already exists\n", styles::WarningStyle.Render("Warning:"), Text(name)) +
               Faint("  Use a different --name or remove the existing connector") + "\n");
    return 1;
  }
  config::UpstreamServer candidate;
  candidate.URL = arg;
  // For a URL connector the admission identity is built from the URL alone.
  if (auto [message, blocked] = serverAddAdmission(name, serveridentity::Value(candidate)); blocked) {
    output.out(styles::ErrorStyle.Render(message) + "\n");
    return 1;
  }
  authProbe auth;
  // With --yes nothing is probed, so no headers are stored and no OAuth sign-in follows.
  if (!yes) {
    auto [actx, cancel] = base::WithTimeout(ctx, std::chrono::seconds(15));
    auth = testConnectionAndPromptForAuth(actx, name, arg, config_path, output);
    cancel();
  }
  servers::ServerInfo info;
  info.Name = name;
  info.URL = arg;
  info.Headers = auth.headers;
  info.Enabled = !disabled;
  if (auto st = manager->Add(name, info); !st) return Fail(output, st.error().message());
  output.out(fmt::format("{} Added connector {} ({})\n", styles::SuccessStyle.Render("✓"), Text(name),
                         disabled ? "disabled" : "enabled") +
             "  " + Faint("URL:") + " " + arg + "\n" + styles::SuccessStyle.Render("✓") + " Config updated at " +
             Faint(manager->ConfigPath()) + "\n\n");
  const bool signed_in = handlePostAddOAuth(ctx, *manager, name, config_path, auth.oauth, disabled, output);
  output.out(styles::MutedStyle.Render("Next steps:") + "\n" +
             styles::Bullet("Restart your agent to use the new connector") + "\n");
  return signed_in ? 0 : 1;
}

int runAdd(const base::Context& ctx, const std::string& arg, const std::string& name, bool disabled, bool yes,
           const std::string& config_path, const AddOutput& output) {
  // IsURL alone decides the path; anything else is treated as a registry name or search term.
  if (serveradd::IsURL(arg)) return runAddURL(ctx, arg, name, disabled, yes, config_path, output);
  return runAddFromRegistry(ctx, arg, name, disabled, yes, config_path, output);
}

std::unique_ptr<cmdline::Command> AddCmd() {
  struct Flags {
    std::string name, config;
    bool disabled = false, yes = false;
  };
  // The flag storage is shared by the flag bindings and the run closure, so it lives as long as
  // the command.
  auto f = std::make_shared<Flags>();
  auto cmd = cmdline::NewCommand({
      .use = "add <connector|url>",
      .short_help = "Add a connector from a registry or URL",
      .long_help = "Add a connector from the official MCP Registry, npm, or a remote URL.\n\n"
                   "An exact package identifier installs directly. A short name is treated as a\n"
                   "search: Orvik shows the matching candidates and asks which to install, and\n"
                   "never picks one for you. If the connector requires configuration (like file\n"
                   "paths or API keys), you'll be prompted to provide them.\n\n"
                   "You can also add remote connectors directly by URL. Orvik will automatically\n"
                   "detect the transport type and any authentication requirements.",
      .example = "  # Add the official filesystem connector\n"
                 "  orvik add @modelcontextprotocol/server-filesystem\n\n"
                 "  # Add by short name (searches registries, then prompts)\n"
                 "  orvik add filesystem\n\n"
                 "  # Add with a custom name\n"
                 "  orvik add @modelcontextprotocol/server-filesystem --name myfiles\n\n"
                 "  # Add without prompts (requires an exact identifier)\n"
                 "  orvik add @modelcontextprotocol/server-filesystem --yes\n\n"
                 "  # Add a remote connector by URL\n"
                 "  orvik add https://mcp.example.com/mcp\n\n"
                 "  # Add a remote connector with a custom name\n"
                 "  orvik add https://api.example.com/mcp --name myconnector",
      .args = cmdline::ExactArgs(1),
      .run = [f](cmdline::Command&, const std::vector<std::string>& args) -> base::Status {
        // Colour is disabled when stdout is not a terminal, so piped output carries no escape
        // sequences.
        styles::DisableColorIfNotTTY(stdout);
        int code = runAdd(base::Context::Background(), args[0], f->name, f->disabled, f->yes, f->config,
                          TerminalAddOutput());
        // Both streams are flushed before exiting; a nonzero code ends the process directly with
        // that code, since the run functions print their own errors, so a returned error is never
        // produced.
        std::fflush(stdout);
        std::fflush(stderr);
        if (code != 0) std::exit(code);
        return base::Ok();
      },
  });
  cmd->StringFlag(&f->name, "name", "", "", "Custom name for the connector (default: derived from package name)");
  cmd->BoolFlag(&f->disabled, "disabled", "", false, "Add connector in disabled state");
  cmd->BoolFlag(&f->yes, "yes", "y", false, "Accept defaults without prompting");
  cmd->StringFlag(&f->config, "config", "c", "", "Path to Orvik config file");
  return cmd;
}

AddOutput TerminalAddOutput() {
  AddOutput o;
  // Each write is flushed so a prompt appears before input is read.
  o.out = [](std::string_view s) {
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fflush(stdout);
  };
  o.readSecret = []() -> base::Result<std::string> {
    termios saved{};
    // Echo is turned off only when stdin is a terminal whose attributes could be read; otherwise
    // the line is read as is.
    const bool tty = ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &saved) == 0;
    if (tty) {
      termios quiet = saved;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    std::string line;
    const bool ok = static_cast<bool>(std::getline(std::cin, line));
    // The saved attributes are restored, and a newline is printed because the user's Enter was not
    // echoed.
    if (tty) {
      ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
      std::fputs("\n", stdout);
    }
    // End of input with nothing read yields an empty string rather than an error, which callers
    // treat as a skipped answer.
    if (!ok && line.empty()) return std::string();
    return line;
  };
  o.readLine = []() -> base::Result<std::string> {
    std::string line;
    // As with readSecret, end of input with nothing read gives an empty string, so an empty stdin
    // keeps the default name.
    if (!std::getline(std::cin, line) && line.empty()) return std::string();
    return line;
  };
  // Confirmation and selection are delegated to the TUI components, whose errors the run functions
  // report through Fail.
  o.confirm = [](const std::string& q) { return tui::components::RunConfirm(q); };
  o.selectIndex = [](const std::string& title, const std::vector<std::string>& options) {
    return tui::components::RunSelectIndex(title, options);
  };
  return o;
}

}  // namespace orvik::cli::commands
