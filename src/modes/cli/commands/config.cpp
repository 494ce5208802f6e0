/*
 * Implements the "orvik config" subcommands: setting a deploy key, device email or
 * drift-enforcement mode, reading the mode back, setting a connector token or header, and printing
 * the config path. Each run function writes and reads only through a ConfigOutput, so it can run
 * with stubbed I/O; ConfigCmd binds them to stdio with TerminalConfigOutput. Finish then turns the
 * integer result into a process exit. The three "set" keys share one write sequence: find the
 * file, lock it, reload, change one field, and save with SaveLocked, which also unlocks. Token and
 * header changes go through a servers manager instead.
 */
#include "src/modes/cli/commands/config.h"

#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <iterator>

#include "lib/base/strings.h"
#include "lib/tui/terminal.h"
#include "src/atomicfile/atomicfile.h"
#include "src/config/config.h"
#include "src/config/lock.h"
#include "src/modes/cli/commands/header_value.h"
#include "src/registry/text.h"
#include "src/servers/manager.h"
#include "src/tui/styles/styles.h"

namespace orvik::cli::commands {

namespace {

namespace styles = orvik::tui::styles;

// This list is the whole set of accepted modes; DriftModeList and IsDriftMode both read from it,
// so a mode added here is accepted and listed.
constexpr std::array<const char*, 5> kDriftModes = {"default", "enforce_all", "auto_install", "detect_only", "off"};

std::string DriftModeList() {
  std::string out;
  // Joins with ", " and no leading separator, giving "default, enforce_all, auto_install,
  // detect_only, off".
  for (const char* m : kDriftModes) out += (out.empty() ? "" : ", ") + std::string(m);
  return out;
}

bool IsDriftMode(std::string_view v) {
  for (const char* m : kDriftModes) {
    if (v == m) return true;
  }
  return false;
}

// User-supplied text such as keys, names and modes passes through CleanText before styling.
std::string Text(std::string_view s) { return styles::TextStyle.Render(registry::CleanText(s)); }

// FailErr writes to the error stream with a caller-chosen prefix, while FailOut writes to the
// output stream with a fixed "Error: " prefix. Both return exit code 1.
int FailErr(const ConfigOutput& o, const std::string& prefix, const std::string& message) {
  o.err(styles::ErrorStyle.Render(prefix + message) + "\n");
  return 1;
}
int FailOut(const ConfigOutput& o, const std::string& message) {
  o.out(styles::ErrorStyle.Render("Error: " + message) + "\n");
  return 1;
}

int UnknownKey(const ConfigOutput& o, const std::string& key, const char* supported) {
  o.err(styles::ErrorStyle.Render("Error:") + " Unknown key " + Text(key) + "\n" +
        styles::FaintStyle.Render(std::string("  Supported keys: ") + supported) + "\n");
  return 1;
}

// readConfigSetValue: the argument, else piped standard input, else the
// environment variable; a terminal is never read.
base::Result<std::string> readConfigSetValue(const std::string& arg, const char* env, const ConfigOutput& o) {
  // A whitespace-only argument counts as absent and falls through to stdin, then to the variable,
  // all trimmed the same way.
  if (auto v = base::TrimSpace(arg); !v.empty()) return std::string(v);
  // Stdin is read to end only when it is not a terminal, so an interactive call never blocks
  // waiting for input.
  if (!o.stdinIsTerminal) {
    auto all = o.readAll();
    if (!all) return base::Wrap(all.error(), "read value from stdin");
    if (auto v = base::TrimSpace(*all); !v.empty()) return std::string(v);
  }
  if (const char* e = std::getenv(env)) {
    if (auto v = base::TrimSpace(e); !v.empty()) return std::string(v);
  }
  // All three sources were empty or blank; the error names the variable so the user can choose
  // that route.
  return base::New(std::string("value required; pass it as an argument, pipe it on stdin, or set ") + env);
}

struct LockedConfig {
  config::Config cfg;
  std::string path;
  config::ConfigLockHandle lock;
};

base::Result<LockedConfig> loadConfigForSetLocked() {
  auto found = config::LoadOrCreate();
  if (!found) return found.error();
  // The directory is the path up to its last '/', for example "a/b/config.yaml" gives "a/b". A
  // bare file name gives an empty directory and skips the mkdir.
  std::string dir = found->path.substr(0, found->path.find_last_of('/') == std::string::npos
                                              ? 0
                                              : found->path.find_last_of('/'));
  if (!dir.empty()) {
    if (auto st = atomicfile::MkdirAll(dir, 0700); !st) return base::Wrap(st.error(), "create config directory");
  }
  // Locking needs the file path from a first load. The config is then loaded again under the lock,
  // so the saved copy starts from the file as it stands while locked, not as it was before.
  auto lock = config::LockConfigFile(found->path);
  if (!lock) return base::Wrap(lock.error(), "lock config");
  auto again = config::LoadOrCreate(found->path);
  if (!again) {
    // No LockedConfig is returned on this path, so the lock must be released here or nobody would
    // release it.
    config::UnlockConfigFile(std::move(*lock));
    return again.error();
  }
  return LockedConfig{std::move(again->config), found->path, std::move(*lock)};
}

// SaveLocked saves and releases the lock whatever the outcome.
base::Status SaveLocked(LockedConfig& l) {
  auto st = l.cfg.Save(l.path);
  config::UnlockConfigFile(std::move(l.lock));
  return st;
}

int runConfigSetDeployKey(const std::string& arg, const ConfigOutput& o) {
  auto value = readConfigSetValue(arg, "ORVIK_DEPLOY_KEY", o);
  if (!value) return FailErr(o, "Error: ", value.error().message());
  if (!config::IsDeployKey(*value)) {
    return FailErr(o, "Error: deploy key must start with ", std::string(config::kDeployKeyPrefix));
  }
  auto locked = loadConfigForSetLocked();
  if (!locked) return FailErr(o, "Error: ", locked.error().message());
  // Only the key is stored, with base::kZeroTime as the second argument. The rest of the Hub state
  // is left to SetLoginToken.
  locked->cfg.Hub.SetLoginToken(*value, base::kZeroTime);
  // SaveLocked has already unlocked, even when the save fails.
  if (auto st = SaveLocked(*locked); !st) return FailErr(o, "Error saving config: ", st.error().message());
  o.out(styles::SuccessStyle.Render("✓") + " Deploy key saved; OAuth and sync tokens were cleared\n");
  return 0;
}

int runConfigSetDeviceEmail(const std::string& arg, const ConfigOutput& o) {
  auto value = readConfigSetValue(arg, "ORVIK_DEVICE_EMAIL", o);
  if (!value) return FailErr(o, "Error: ", value.error().message());
  // Validation comes before locking, so a bad address never touches the config file.
  auto email = normalizeAndValidateDeviceEmail(*value);
  if (!email) return FailErr(o, "Error: ", email.error().message());
  auto locked = loadConfigForSetLocked();
  if (!locked) return FailErr(o, "Error: ", locked.error().message());
  locked->cfg.Hub.DeviceEmail = *email;
  if (auto st = SaveLocked(*locked); !st) return FailErr(o, "Error saving config: ", st.error().message());
  o.out(styles::SuccessStyle.Render("✓") + " Device email saved\n");
  return 0;
}

base::Status setDriftEnforcement(const std::string& mode) {
  // The mode is checked before loading, so a bad mode never takes the lock.
  if (!IsDriftMode(mode)) {
    return base::New("drift-enforcement must be one of " + DriftModeList() + ", got " + base::Quote(mode));
  }
  auto locked = loadConfigForSetLocked();
  if (!locked) return locked.error();
  locked->cfg.DriftDetection.Enforcement = mode;
  if (auto st = SaveLocked(*locked); !st) return base::Wrap(st.error(), "saving config");
  return base::Ok();
}

int runConfigSetDriftEnforcement(const std::string& value, const ConfigOutput& o) {
  // Surrounding spaces are dropped, so " off " sets "off"; case is kept, so "Off" is rejected.
  const std::string mode(base::TrimSpace(value));
  if (auto st = setDriftEnforcement(mode); !st) return FailErr(o, "Error: ", st.error().message());
  o.out(styles::SuccessStyle.Render("✓") + " Drift enforcement set to " + Text(mode) + "\n");
  return 0;
}

// Local-part and domain atoms of a bare address (RFC 5322 atext).
bool IsAtext(unsigned char c) {
  // Any byte 0x80 or above is accepted, so UTF-8 letters pass without being decoded.
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
         std::string_view("!#$%&'*+-/=?^_`{|}~").find(static_cast<char>(c)) != std::string_view::npos || c >= 0x80;
}

bool DotAtom(std::string_view s) {
  // Leading or trailing dots and empty parts are refused. Because the last byte is never '.', s[i
  // + 1] is always in range.
  if (s.empty() || s.front() == '.' || s.back() == '.') return false;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '.') {
      // Consecutive dots ("a..b") mean an empty atom.
      if (s[i + 1] == '.') return false;
    } else if (!IsAtext(static_cast<unsigned char>(s[i]))) {
      return false;
    }
  }
  return true;
}

bool QuotedLocal(std::string_view s) {
  if (s.size() < 2 || s.front() != '"' || s.back() != '"') return false;
  // Only the bytes between the outer quotes are scanned.
  for (size_t i = 1; i + 1 < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c == '\\') {
      // A backslash escapes the next byte, which must still lie before the closing quote. So
      // "\"a\\\"b\"" passes, but a trailing backslash that would escape the closing quote fails.
      if (++i + 1 >= s.size()) return false;
      continue;
    }
    // Unescaped quotes, control bytes and DEL end the check with failure.
    if (c == '"' || c < 0x20 || c == 0x7f) return false;
  }
  return true;
}

}  // namespace

base::Result<std::string> normalizeAndValidateDeviceEmail(std::string_view text) {
  // The whole address, local part included, is lowercased and trimmed before checking. The lowered
  // form is what gets stored.
  std::string email = base::ToLowerASCII(base::TrimSpace(text));
  const auto bad = base::New("device email must be a valid email address");
  // The last '@' splits the address, so a quoted local part may hold '@', as in "\"a@b\"@x.com". A
  // missing '@', an empty local part or an empty domain fails here.
  size_t at = email.rfind('@');
  if (at == std::string::npos || at == 0 || at + 1 >= email.size()) return bad;
  std::string_view local(email.data(), at), domain(email.data() + at + 1, email.size() - at - 1);
  if (!DotAtom(local) && !QuotedLocal(local)) return bad;
  const bool literal = domain.size() > 2 && domain.front() == '[' && domain.back() == ']' &&
                       domain.find_first_of("[]\\ ", 1) == domain.size() - 1;
  if (!DotAtom(domain) && !literal) return bad;
  return email;
}

int runConfigSet(const std::string& key, const std::string& value, const ConfigOutput& o) {
  if (key == "deploy-key") return runConfigSetDeployKey(value, o);
  if (key == "device-email") return runConfigSetDeviceEmail(value, o);
  if (key == "drift-enforcement") return runConfigSetDriftEnforcement(value, o);
  return UnknownKey(o, key, "deploy-key, device-email, drift-enforcement");
}

int runConfigGet(const std::string& key, const ConfigOutput& o) {
  // Only drift-enforcement can be read back; the supported list printed differs from "set".
  if (key != "drift-enforcement") return UnknownKey(o, key, "drift-enforcement");
  auto loaded = config::LoadOrCreate();
  if (!loaded) return FailErr(o, "Error: ", loaded.error().message());
  std::string mode = loaded->config.DriftDetection.Enforcement;
  // An unknown or empty stored mode is shown as "default" rather than echoed.
  if (!IsDriftMode(mode)) mode = "default";
  o.out(mode + "\n");
  return 0;
}

namespace {

int NotFound(const ConfigOutput& o, const std::string& name) {
  o.out(styles::ErrorStyle.Render("Error:") + " Connector " + Text(name) + " not found\n\n" +
        styles::FaintStyle.Render("  Use 'orvik connectors' to list configured connectors") + "\n");
  return 1;
}

void Updated(const ConfigOutput& o, const std::string& first_line, const std::string& path) {
  o.out(first_line + styles::SuccessStyle.Render("✓") + " Config updated at " + styles::FaintStyle.Render(path) +
        "\n\n" + styles::MutedStyle.Render("Next steps:") + "\n" +
        styles::Bullet("Restart your agent for changes to take effect") + "\n");
}

}  // namespace

int runConfigSetToken(const std::string& name, const std::string& arg, bool interactive,
                      const std::string& config_path, const ConfigOutput& o) {
  // Unlike set-header and path, this manager is opened for the --config path, which may be empty.
  auto manager = servers::newManagerForConfig(config_path);
  if (!manager) return FailOut(o, manager.error().message());
  if (!manager->Exists(name)) return NotFound(o, name);
  std::string token = arg;
  // The prompt is used when no token argument was given, or always with --interactive, in which
  // case the argument is ignored.
  if (arg.empty() || interactive) {
    o.out("Enter token for " + Text(name) + ": ");
    auto line = o.readLine();
    // A failed read is fatal only on a terminal. With piped input it becomes an empty token, which
    // the empty check below then rejects.
    if (!line) {
      if (o.stdinIsTerminal) {
        o.out(styles::ErrorStyle.Render("Error reading token: " + line.error().message()) + "\n");
        return 1;
      }
      line = std::string();
    }
    // Echo was off while typing, so the user's Enter left no newline on screen.
    if (o.stdinIsTerminal) o.out("\n");
    token = std::string(base::TrimSpace(*line));
  }
  // Blanks alone would store "Bearer " and a header no server accepts.
  if (base::TrimSpace(token).empty()) return FailOut(o, "token cannot be empty");
  // The token presumably goes into a header, so it must pass the same control-character check as
  // header values.
  if (!ValidHeaderValue(token)) {
    return FailOut(o, "token must not contain line breaks or other control characters");
  }
  if (auto st = manager->SetToken(name, token); !st) return FailOut(o, st.error().message());
  Updated(o, styles::SuccessStyle.Render("✓") + " Token set for " + Text(name) + "\n", manager->ConfigPath());
  return 0;
}

int runConfigSetHeader(const std::string& name, const std::string& header, const std::string& value,
                       const ConfigOutput& o) {
  auto manager = servers::NewManager();
  if (!manager) return FailOut(o, manager.error().message());
  // The connector's current headers are fetched so the full map can be written back with one
  // header changed.
  auto existing = manager->Get(name);
  if (!existing) return NotFound(o, name);
  if (!ValidHeaderName(header)) {
    return FailOut(o, "invalid header name " + base::Quote(header) +
                          ": use letters, digits and !#$%&'*+-.^_`|~ only");
  }
  if (!ValidHeaderValue(value)) {
    return FailOut(o, "header value must not contain line breaks or other control characters");
  }
  auto headers = existing->Headers;
  // An existing header of the same name is overwritten; every other header is kept as it was.
  headers[header] = value;
  if (auto st = manager->SetHeaders(name, headers); !st) return FailOut(o, st.error().message());
  Updated(o, styles::SuccessStyle.Render("✓") + " Header " + Text(header) + " set for " + Text(name) + "\n",
          manager->ConfigPath());
  return 0;
}

int runConfigPath(const ConfigOutput& o) {
  auto manager = servers::NewManager();
  if (!manager) return FailOut(o, manager.error().message());
  o.out(manager->ConfigPath() + "\n");
  return 0;
}

namespace {

ConfigOutput TerminalConfigOutput() {
  ConfigOutput o;
  // Each write is flushed at once, so a prompt is visible before readLine blocks.
  o.out = [](std::string_view s) {
    std::fwrite(s.data(), 1, s.size(), stdout);
    std::fflush(stdout);
  };
  o.err = [](std::string_view s) {
    std::fwrite(s.data(), 1, s.size(), stderr);
    std::fflush(stderr);
  };
  o.stdinIsTerminal = tui::IsTerminal(STDIN_FILENO);
  o.readAll = []() -> base::Result<std::string> {
    // Reads to end of file; only a stream error, not an empty input, is reported.
    std::string all((std::istreambuf_iterator<char>(std::cin)), std::istreambuf_iterator<char>());
    if (std::cin.bad()) return base::New("read error");
    return all;
  };
  o.readLine = []() -> base::Result<std::string> {
    termios saved{};
    // Echo is switched off only when stdin is a terminal whose attributes could be read, so the
    // token is not shown as it is typed.
    const bool tty = ::isatty(STDIN_FILENO) && ::tcgetattr(STDIN_FILENO, &saved) == 0;
    if (tty) {
      termios quiet = saved;
      quiet.c_lflag &= ~static_cast<tcflag_t>(ECHO);
      ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &quiet);
    }
    std::string line;
    std::getline(std::cin, line);
    const bool bad = std::cin.bad();
    // The saved attributes are restored before any error return, so a failed read never leaves
    // echo off. TCSAFLUSH also discards unread input.
    if (tty) ::tcsetattr(STDIN_FILENO, TCSAFLUSH, &saved);
    if (bad) return base::New("read error");
    return line;
  };
  return o;
}

base::Status Finish(int code) {
  std::fflush(stdout);
  std::fflush(stderr);
  // Any nonzero code exits the process here after flushing, since the message has already been
  // printed. cmdline therefore only ever sees an Ok status.
  if (code != 0) std::exit(code);
  return base::Ok();
}

}  // namespace

std::unique_ptr<cmdline::Command> ConfigCmd() {
  auto cmd = cmdline::NewCommand({
      .use = "config",
      .short_help = "Manage Orvik configuration",
      .long_help =
          "Manage Orvik configuration settings such as connector tokens, headers, and deploy-key enrollment.",
      .example = "  # Set a token for a connector\n  orvik config set-token github-mcp-server YOUR_TOKEN",
  });
  auto key_line = [](const char* key, const char* desc) {
    std::string k = key;
    // Keys are padded to 24 columns so the descriptions line up in the help text.
    k.resize(24, ' ');
    return "  " + k + desc + "\n";
  };
  cmd->AddCommand(cmdline::NewCommand({
      .use = "set <key> [value]",
      .short_help = "Set a configuration value",
      .long_help = "Set a configuration value.\n\nSupported keys:\n" +
                   key_line("deploy-key", "Store a workspace deploy key; clears OAuth/sync tokens") +
                   key_line("device-email", "Store the device user's email for deploy-key identity") +
                   key_line("drift-enforcement", "Set the client drift-detection enforcement mode") +
                   std::string(27, ' ') + "(default, enforce_all, auto_install, detect_only, off)",
      .example = "  # Store a deploy key without putting it in shell history\n"
                 "  printf '%s\\n' \"$ORVIK_DEPLOY_KEY\" | orvik config set deploy-key\n\n"
                 "  # Store the device user's work email\n"
                 "  orvik config set device-email jane.doe@example.com\n\n"
                 "  # Opt into auto-installing Orvik into newly discovered clients\n"
                 "  orvik config set drift-enforcement auto_install",
      .args = cmdline::RangeArgs(1, 2),
      .run = [](cmdline::Command&, const std::vector<std::string>& args) -> base::Status {
        styles::DisableColorIfNotTTY(stdout);
        return Finish(runConfigSet(args[0], args.size() > 1 ? args[1] : "", TerminalConfigOutput()));
      },
  }));
  cmd->AddCommand(cmdline::NewCommand({
      .use = "get <key>",
      .short_help = "Get a configuration value",
      .long_help = "Get a configuration value.\n\nSupported keys:\n" +
                   key_line("drift-enforcement", "Print the client drift-detection enforcement mode"),
      .example = "  # Print the current drift-detection enforcement mode\n  orvik config get drift-enforcement",
      .args = cmdline::ExactArgs(1),
      .run = [](cmdline::Command&, const std::vector<std::string>& args) -> base::Status {
        styles::DisableColorIfNotTTY(stdout);
        return Finish(runConfigGet(args[0], TerminalConfigOutput()));
      },
  }));
  struct TokenFlags {
    bool interactive = false;
    std::string config;
  };
  // The flag storage is shared with the run lambda, so the pointers given to BoolFlag and
  // StringFlag stay valid after ConfigCmd returns.
  auto tf = std::make_shared<TokenFlags>();
  auto set_token = cmdline::NewCommand({
      .use = "set-token <connector-name> [token]",
      .short_help = "Set an authentication token for a connector",
      .long_help = "Set an authentication token (PAT, API key) for a connector.\n\n"
                   "The token is stored as an Authorization header with Bearer prefix.\n"
                   "If token is not provided as argument, you'll be prompted to enter it securely.",
      .example = "  # Set token interactively (recommended for security)\n"
                 "  orvik config set-token github-mcp-server\n\n"
                 "  # Set token directly (less secure - may appear in shell history)\n"
                 "  orvik config set-token github-mcp-server ghp_xxxxxxxxxxxxxxxxxxxx",
      .args = cmdline::RangeArgs(1, 2),
      .run = [tf](cmdline::Command&, const std::vector<std::string>& args) -> base::Status {
        styles::DisableColorIfNotTTY(stdout);
        return Finish(runConfigSetToken(args[0], args.size() > 1 ? args[1] : "", tf->interactive, tf->config,
                                        TerminalConfigOutput()));
      },
  });
  set_token->BoolFlag(&tf->interactive, "interactive", "i", false, "Force interactive token input");
  set_token->StringFlag(&tf->config, "config", "c", "", "Path to Orvik config file");
  cmd->AddCommand(std::move(set_token));
  cmd->AddCommand(cmdline::NewCommand({
      .use = "set-header <connector-name> <header-name> <header-value>",
      .short_help = "Set a custom header for a connector",
      .long_help = "Set a custom HTTP header for a connector.\n\n"
                   "Use this for connectors that require specific headers for authentication\n"
                   "or other purposes.",
      .example = "  # Set a custom API key header\n"
                 "  orvik config set-header my-connector X-API-Key your-api-key\n\n"
                 "  # Set an authorization header manually\n"
                 "  orvik config set-header my-connector Authorization \"Bearer your-token\"",
      .args = cmdline::ExactArgs(3),
      .run = [](cmdline::Command&, const std::vector<std::string>& args) -> base::Status {
        styles::DisableColorIfNotTTY(stdout);
        return Finish(runConfigSetHeader(args[0], args[1], args[2], TerminalConfigOutput()));
      },
  }));
  cmd->AddCommand(cmdline::NewCommand({
      .use = "path",
      .short_help = "Show the configuration file path",
      .args = cmdline::ArbitraryArgs(),
      .run = [](cmdline::Command&, const std::vector<std::string>&) -> base::Status {
        // Extra arguments are accepted and ignored.
        return Finish(runConfigPath(TerminalConfigOutput()));
      },
  }));
  return cmd;
}

}  // namespace orvik::cli::commands
