/*
 * Reads and writes the MCP server lists of two agents. For OpenCode, the "mcp" object of
 * opencode.json under the XDG config folder is parsed into MCPServerConfig values, where each
 * command is one list of program and arguments. WriteConfig builds that shape back and merges it
 * into the current file through rewriteAgentFile. For Ona, .ona/mcp-config.json is searched for
 * upward from the working directory and used only when the effective user owns it. A new one is
 * created only in an owned working directory inside home.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "lib/base/process.h"
#include "lib/base/os.h"
#include "lib/base/strings.h"
#include "lib/json/json.h"
#include "src/clients/adapters.h"
#include "src/clients/config_files.h"

namespace orvik::clients {
namespace {

// These are exactly the six keys WriteConfig can set on a server entry, handed to
// mergeJSONServerList with the new entries.
const std::vector<std::string> kOpenCodeKeys = {"type", "command", "environment", "url", "headers", "enabled"};

std::string OpenCodeDir() { return xdgConfigHome() + "/opencode"; }

base::Error KindError(std::string_view where, std::string_view want) {
  return base::Errorf("cannot read {} as {}", where, want);
}

// A null value leaves out untouched, null members are skipped, and a repeated name keeps the last
// value. Errors carry the path, such as "mcp.fs.environment.HOME".
base::Status ReadStringMap(const json::Value& v, std::string_view where, std::map<std::string, std::string>& out) {
  if (v.IsNull()) return base::Ok();
  if (!v.IsObject()) return KindError(where, "an object of strings");
  for (const auto& m : v.AsObject()) {
    if (m.value.IsNull()) continue;
    if (!m.value.IsString()) return KindError(fmt::format("{}.{}", where, m.name), "a string");
    out[m.name] = m.value.AsString();
  }
  return base::Ok();
}

base::Result<MCPServerConfig> ReadOpenCodeServer(const json::Value& v, const std::string& where) {
  MCPServerConfig s;
  if (v.IsNull()) return s;
  if (!v.IsObject()) return KindError(where, "an object");
  for (const auto& m : v.AsObject()) {
    std::string at = where + "." + m.name;
    if (m.value.IsNull()) continue;
    // Member names match case-insensitively, and unknown ones such as "type" are ignored.
    if (base::EqualFold(m.name, "command")) {
      if (!m.value.IsArray()) return KindError(at, "a list of strings");
      std::vector<std::string> parts;
      for (const auto& e : m.value.AsArray()) {
        if (!e.IsString()) return KindError(at, "a list of strings");
        parts.push_back(e.AsString());
      }
      // Both are cleared first, so a repeated command key fully replaces an earlier one. ["npx",
      // "-y", "srv"] gives Command "npx" and Args ["-y", "srv"]; an empty list leaves both empty.
      s.Command.clear();
      s.Args.clear();
      if (!parts.empty()) {
        s.Command = parts[0];
        s.Args.assign(parts.begin() + 1, parts.end());
      }
    } else if (base::EqualFold(m.name, "environment")) {
      if (auto st = ReadStringMap(m.value, at, s.Env); !st) return st.error();
    } else if (base::EqualFold(m.name, "headers")) {
      if (auto st = ReadStringMap(m.value, at, s.Headers); !st) return st.error();
    } else if (base::EqualFold(m.name, "url")) {
      if (!m.value.IsString()) return KindError(at, "a string");
      s.URL = m.value.AsString();
    } else if (base::EqualFold(m.name, "enabled")) {
      if (!m.value.IsBool()) return KindError(at, "a boolean");
      s.Enabled = m.value.AsBool();
    }
  }
  return s;
}

bool OwnedRegularFile(const std::string& path) {
  struct stat st;
  // stat follows symbolic links, so a link is judged by its target; that target must be a regular
  // file owned by the effective user.
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && st.st_uid == ::geteuid();
}

std::optional<std::string> WorkingDir() {
  std::error_code ec;
  auto p = std::filesystem::current_path(ec);
  if (ec) return std::nullopt;
  return p.lexically_normal().string();
}

// Within: dir is home or lies below it.
bool Within(const std::string& dir, const std::string& home) {
  // A home of "" or "/" contains nothing, so no directory counts as inside it.
  if (home.empty() || home == "/") return false;
  std::string h = home.back() == '/' ? home.substr(0, home.size() - 1) : home;
  // The added slash keeps siblings out: with home /home/a, /home/a/x is inside but /home/ab is
  // not.
  return dir == h || dir.rfind(h + "/", 0) == 0;
}

std::string Home() {
  std::error_code ec;
  auto p = std::filesystem::weakly_canonical(expandPath("~"), ec);
  // Falls back to the plain expansion when canonicalising fails.
  return ec ? expandPath("~") : p.string();
}

}  // namespace

std::string OpenCodeDetector::ConfigPath() { return OpenCodeDir() + "/opencode.json"; }

base::Result<std::optional<ClientConfig>> OpenCodeDetector::readConfig(const std::string& path) {
  auto doc = readJSONFile(path);
  if (!doc) return doc.error();
  if (!doc->IsObject()) return base::Wrap(base::New("the top level is not an object"), "failed to parse JSON");
  std::optional<ClientConfig> cfg;
  for (const auto& m : doc->AsObject()) {
    if (!base::EqualFold(m.name, "mcp")) continue;
    // A null "mcp" drops what an earlier "mcp" key set, and each object form starts a fresh
    // config, so the last matching key decides. With no such key the result is nullopt.
    if (m.value.IsNull()) {
      cfg.reset();
      continue;
    }
    if (!m.value.IsObject()) return base::Wrap(KindError(m.name, "an object"), "failed to parse JSON");
    cfg.emplace();
    cfg->MCPServers.emplace();
    for (const auto& s : m.value.AsObject()) {
      auto server = ReadOpenCodeServer(s.value, m.name + "." + s.name);
      if (!server) return base::Wrap(server.error(), "failed to parse JSON");
      (*cfg->MCPServers)[s.name] = std::move(*server);
    }
  }
  return cfg;
}

base::Result<Client> OpenCodeDetector::Detect(const base::Context& ctx) {
  Client c;
  c.Type = kOpenCode;
  c.Name = "OpenCode";
  c.Installed = detectWithFallbacks({"/usr/local/bin/opencode", "/opt/homebrew/bin/opencode", "~/.local/bin/opencode",
                                     "~/.npm-global/bin/opencode", "/usr/bin/opencode"},
                                    true, "opencode", "opencode");
  // Counts as config-only just when the binary was not found.
  c.ConfigDetected = !c.Installed && dirExists(OpenCodeDir());
  if (c.Installed) {
    auto out = runVersionCommand(ctx, "opencode", {"--version"});
    // Uses the last word of the --version output, or "unknown" when the command fails.
    c.Version = out ? versionLastWord(*out) : "unknown";
  }
  fillClientConfig(c, ConfigPath(), &OpenCodeDetector::readConfig);
  return c;
}

base::Status OpenCodeDetector::WriteConfig(const base::Context&, const ClientConfig& config) {
  std::map<std::string, json::Object> entries;
  if (config.MCPServers) {
    for (const auto& [name, s] : *config.MCPServers) {
      json::Object o;
      // A URL makes the entry "remote", otherwise "local". The command goes back as one list with
      // the program first.
      o.Set("type", s.URL.empty() ? "local" : "remote");
      if (!s.Command.empty()) {
        json::Array cmd;
        cmd.push_back(s.Command);
        for (const auto& a : s.Args) cmd.push_back(a);
        o.Set("command", cmd);
      }
      if (!s.Env.empty()) {
        json::Object env;
        for (const auto& [k, v] : s.Env) env.Set(k, v);
        o.Set("environment", env);
      }
      if (!s.URL.empty()) o.Set("url", s.URL);
      if (!s.Headers.empty()) {
        json::Object h;
        for (const auto& [k, v] : s.Headers) h.Set(k, v);
        o.Set("headers", h);
      }
      // Written only when Enabled holds a value, so an unset flag stays absent instead of becoming
      // false.
      if (s.Enabled) o.Set("enabled", *s.Enabled);
      entries[name] = std::move(o);
    }
  }
  return rewriteAgentFile(ConfigPath(), [&](const std::optional<std::string>& current)
                                            -> base::Result<std::optional<std::string>> {
    // A missing file is merged as empty text.
    auto text = mergeJSONServerList(current.value_or(""), "mcp", entries, kOpenCodeKeys,
                                    "failed to marshal mcp config");
    if (!text) return text.error();
    return std::optional<std::string>(std::move(*text));
  });
}

std::optional<std::string> OnaDetector::findConfig() {
  auto wd = WorkingDir();
  if (!wd) return std::nullopt;
  std::string home = Home();
  std::filesystem::path dir(*wd);
  // Outside the home directory only the working directory itself is asked:
  // folders above it are shared with other users.
  bool inside = Within(*wd, home);
  // Tries dir/.ona/mcp-config.json at each level. It stops at the first accepted file, at home, at
  // the filesystem root, or after one try when the working directory is outside home.
  while (true) {
    std::string candidate = (dir / ".ona" / "mcp-config.json").string();
    if (OwnedRegularFile(candidate)) return candidate;
    if (!inside || dir.string() == home || dir == dir.parent_path()) break;
    dir = dir.parent_path();
  }
  return std::nullopt;
}

std::string OnaDetector::ConfigPath() {
  if (auto found = findConfig()) return *found;
  auto wd = WorkingDir();
  // Without a working directory the path stays relative.
  if (!wd) return ".ona/mcp-config.json";
  return *wd + "/.ona/mcp-config.json";
}

base::Result<Client> OnaDetector::Detect(const base::Context&) {
  Client c;
  c.Type = kOna;
  c.Name = "Ona";
  // Installed when ONA_WORKSPACE_ID is non-empty or an ona binary is on the PATH.
  c.Installed = !base::Getenv("ONA_WORKSPACE_ID").value_or("").empty() || !lookPath("ona").empty();
  std::string path = ConfigPath();
  c.ConfigPath = path;
  // Only a file the search accepted is read; one of another owner is not
  // the user's configuration.
  if (findConfig()) {
    fillClientConfig(c, path, [](const std::string& p) -> base::Result<std::optional<ClientConfig>> {
      auto cfg = readJSONClientConfig(p);
      if (!cfg) return cfg.error();
      return std::optional<ClientConfig>(std::move(*cfg));
    });
  }
  return c;
}

base::Status OnaDetector::WriteConfig(const base::Context&, const ClientConfig& config) {
  if (auto found = findConfig()) return writeJSONMCPServers(*found, config);
  auto wd = WorkingDir();
  struct stat st;
  // No file was accepted, so a new one may go only into a working directory that lies inside home
  // and belongs to this user.
  if (!wd || !Within(*wd, Home()) || ::stat(wd->c_str(), &st) != 0 || st.st_uid != ::geteuid()) {
    return base::Errorf("refusing to write: {} is not a project folder of this user",
                        wd ? base::Quote(*wd) : std::string("the working directory"));
  }
  // A file or folder already there that the search did not accept belongs
  // to someone else: it is not ours to rewrite.
  std::string dir = *wd + "/.ona", target = dir + "/mcp-config.json";
  struct stat dst;
  // lstat catches any entry at the target, symbolic links included; an existing .ona folder must
  // belong to this user.
  if (::lstat(target.c_str(), &st) == 0 || (::stat(dir.c_str(), &dst) == 0 && dst.st_uid != ::geteuid())) {
    return base::Errorf("refusing to write: {} is not owned by this user", base::Quote(target));
  }
  return writeJSONMCPServers(target, config);
}

}  // namespace orvik::clients
