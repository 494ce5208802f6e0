/*
 * Detects two TOML-configured agents and reads and rewrites their mcp_servers table. tomlDetector
 * holds the shared flow: Detect checks known executable paths and the agent's folder, asks for
 * --version, then reads the config through readConfig. WriteConfig rewrites the file under
 * rewriteAgentFile's lock and touches only mcp_servers. CodexDetector and GrokDetector supply the
 * paths, folder and version parsing that differ between the two. The anonymous helpers convert
 * between TOML values and MCPServerConfig and split version output into words.
 */
#include "lib/base/process.h"
#include "lib/base/os.h"
#include "lib/base/strings.h"
#include "lib/toml/toml.h"
#include "src/clients/adapters.h"
#include "src/clients/config_files.h"

namespace orvik::clients {
namespace {

base::Error KindError(const std::string& where, const toml::Value& v, std::string_view want) {
  return base::Errorf("cannot read {} as {} at {}", toml::TypeName(v.type()), want, where);
}

// Copies every entry into out and stops at the first non-string, with an error naming its dotted
// path, such as mcp_servers.x.env.KEY.
base::Status ReadStrings(const toml::Value& v, const std::string& where, std::map<std::string, std::string>& out) {
  if (!v.IsTable()) return KindError(where, v, "a table of strings");
  for (const auto& [k, e] : v.AsTable()) {
    if (!e.IsString()) return KindError(where + "." + k, e, "a string");
    out[k] = e.AsString();
  }
  return base::Ok();
}

// Keys other than command, url, args, env, enabled, and headers when the flag is set, are ignored,
// so unknown settings do not fail the read.
base::Result<MCPServerConfig> ReadServer(const toml::Value& v, const std::string& where, bool headers) {
  MCPServerConfig s;
  if (!v.IsTable()) return KindError(where, v, "a table");
  for (const auto& [k, e] : v.AsTable()) {
    std::string at = where + "." + k;
    if (k == "command" || k == "url") {
      if (!e.IsString()) return KindError(at, e, "a string");
      (k == "command" ? s.Command : s.URL) = e.AsString();
    } else if (k == "args") {
      if (!e.IsArray()) return KindError(at, e, "an array of strings");
      for (const auto& a : e.AsArray()) {
        if (!a.IsString()) return KindError(at, a, "a string");
        s.Args.push_back(a.AsString());
      }
    } else if (k == "env") {
      if (auto st = ReadStrings(e, at, s.Env); !st) return st.error();
    } else if (k == "headers" && headers) {
      if (auto st = ReadStrings(e, at, s.Headers); !st) return st.error();
    } else if (k == "enabled") {
      if (!e.IsBoolean()) return KindError(at, e, "a boolean");
      s.Enabled = e.AsBoolean();
    }
  }
  return s;
}

toml::Value Strings(const std::map<std::string, std::string>& m) {
  toml::Table t;
  for (const auto& [k, v] : m) t[k] = toml::Value(v);
  return t;
}

bool Blank(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

// Splits on space, tab, newline and carriage return and drops empty pieces, so two spaces between
// words still give just two fields.
std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  std::string cur;
  for (char c : s) {
    if (c == ' ' || c == '\t' || c == '\n' || c == '\r') {
      if (!cur.empty()) out.push_back(cur);
      cur.clear();
    } else {
      cur += c;
    }
  }
  if (!cur.empty()) out.push_back(cur);
  return out;
}

// Only leading and trailing brackets are removed: (1.2) becomes 1.2, while a bracket inside the
// text stays.
std::string StripBrackets(std::string s) {
  auto is = [](char c) { return c == '(' || c == ')' || c == '[' || c == ']'; };
  while (!s.empty() && is(s.front())) s.erase(0, 1);
  while (!s.empty() && is(s.back())) s.pop_back();
  return s;
}

}  // namespace

std::string parseGrokVersion(std::string_view output) {
  std::string trimmed(base::TrimSpace(output));
  // Blank output reports unknown rather than an empty version.
  if (trimmed.empty()) return "unknown";
  auto f = Fields(trimmed);
  // Trimmed output is non-empty, so f holds at least one field here. When the first word equals
  // the name checked here, ignoring case, the first later word that is neither version nor stable
  // after bracket stripping is taken. For NAME version 1.2 (stable), that gives 1.2.
  if (base::EqualFold(f[0], "grok")) {
    for (size_t i = 1; i < f.size(); ++i) {
      std::string v = StripBrackets(f[i]);
      if (!v.empty() && !base::EqualFold(v, "version") && !base::EqualFold(v, "stable")) return cleanDisplayText(v, 128);
    }
    return "unknown";
  }
  // Any other output gives its last word, or the whole trimmed text when it is a single word, with
  // brackets stripped: tool (1.2) gives 1.2.
  return cleanDisplayText(StripBrackets(f.size() == 1 ? trimmed : f.back()), 128);
}

base::Result<std::optional<ClientConfig>> tomlDetector::readConfig(const std::string& path) {
  auto data = base::ReadFile(path);
  if (!data) return base::Wrap(data.error(), "failed to read file");
  auto doc = toml::Parse(*data);
  if (!doc) return base::Wrap(doc.error(), "failed to parse TOML");
  const toml::Value* list = toml::Find(*doc, "mcp_servers");
  // A file without an mcp_servers key yields no config rather than an empty one.
  if (!list) return std::optional<ClientConfig>();
  if (!list->IsTable()) return base::Wrap(KindError("mcp_servers", *list, "a table"), "failed to parse TOML");
  // An empty table counts as no config only for detectors whose emptyTableIsNone says so.
  if (list->AsTable().empty() && emptyTableIsNone()) return std::optional<ClientConfig>();
  ClientConfig cfg;
  cfg.MCPServers.emplace();
  for (const auto& [name, v] : list->AsTable()) {
    auto s = ReadServer(v, "mcp_servers." + name, hasHeaders());
    if (!s) return base::Wrap(s.error(), "failed to parse TOML");
    (*cfg.MCPServers)[name] = std::move(*s);
  }
  return std::optional<ClientConfig>(std::move(cfg));
}

base::Result<Client> tomlDetector::Detect(const base::Context& ctx) {
  Client c;
  c.Type = Type();
  c.Name = String(c.Type);
  // The client is installed when an executable is found on the standard paths or by command name,
  // or when only the agent's folder exists.
  c.Installed = detectWithFallbacks(standardPaths(), true, command(), command()) || dirExists(folder());
  // ConfigDetected marks an install known without an install path; such clients are not asked for
  // a version.
  c.ConfigDetected = c.Installed && InstallPath().empty();
  if (c.Installed && !c.ConfigDetected) {
    auto out = runVersionCommand(ctx, command(), {"--version"});
    // A failing version command still leaves the client installed, with its version reported as
    // unknown.
    c.Version = out ? parseVersion(*out) : "unknown";
  }
  fillClientConfig(c, ConfigPath(), [this](const std::string& p) { return readConfig(p); });
  return c;
}

base::Status tomlDetector::WriteConfig(const base::Context&, const ClientConfig& config) {
  std::map<std::string, MCPServerConfig> servers;
  if (config.MCPServers) servers = *config.MCPServers;
  bool headers = hasHeaders();
  return rewriteAgentFile(ConfigPath(), [&](const std::optional<std::string>& current)
                                            -> base::Result<std::optional<std::string>> {
    toml::Table doc;
    // A missing or whitespace-only file starts from an empty document; any other unparsable text
    // aborts the write instead of being overwritten.
    if (current && !Blank(*current)) {
      auto parsed = toml::Parse(*current);
      if (!parsed) return base::Wrap(parsed.error(), "failed to parse existing config");
      doc = std::move(*parsed);
    }
    toml::Table old;
    // Existing server tables serve as the base, so keys this code does not manage survive; an
    // mcp_servers value that is not a table is discarded.
    if (const toml::Value* v = toml::Find(doc, "mcp_servers"); v && v->IsTable()) old = v->AsTable();
    toml::Table list;
    for (const auto& [name, s] : servers) {
      toml::Table t;
      if (auto it = old.find(name); it != old.end() && it->second.IsTable()) t = it->second.AsTable();
      // A managed key is set when the new value is present and erased otherwise, so clearing a
      // field in the config removes it from the file.
      auto put = [&](const char* key, bool present, toml::Value v) {
        if (present) {
          t[key] = std::move(v);
        } else {
          t.erase(key);
        }
      };
      put("command", !s.Command.empty(), toml::Value(s.Command));
      toml::Array args;
      for (const auto& a : s.Args) args.push_back(toml::Value(a));
      put("args", !args.empty(), toml::Value(args));
      put("env", !s.Env.empty(), Strings(s.Env));
      put("url", !s.URL.empty(), toml::Value(s.URL));
      if (headers) put("headers", !s.Headers.empty(), Strings(s.Headers));
      // enabled is written only when the config sets it, which keeps an unset value out of the
      // file.
      put("enabled", s.Enabled.has_value(), toml::Value(s.Enabled.value_or(false)));
      list[name] = toml::Value(std::move(t));
    }
    // The table is rebuilt from servers alone, so servers missing from config are dropped; other
    // top-level tables stay as parsed.
    doc["mcp_servers"] = toml::Value(std::move(list));
    auto text = toml::Emit(doc);
    if (!text) return base::Wrap(text.error(), "failed to encode TOML");
    return std::optional<std::string>(std::move(*text));
  });
}

std::string CodexDetector::ConfigPath() { return expandPath("~/.codex/config.toml"); }
std::vector<std::string> CodexDetector::standardPaths() {
  return {"/usr/local/bin/codex", "/opt/homebrew/bin/codex", "~/.local/bin/codex", "~/.npm-global/bin/codex"};
}
std::string CodexDetector::folder() { return expandPath("~/.codex"); }
std::string CodexDetector::parseVersion(std::string_view output) {
  auto f = Fields(base::TrimSpace(output));
  // Output of fewer than two words is used whole; otherwise the last word is taken, so tool 0.5
  // gives 0.5.
  return cleanDisplayText(f.size() < 2 ? std::string(base::TrimSpace(output)) : f.back(), 128);
}

std::string GrokDetector::folder() {
  auto g = base::Getenv("GROK_HOME");
  // A non-empty environment override is expanded and used; otherwise the folder under the home
  // directory is used.
  if (g && !g->empty()) return expandPath(*g);
  return expandPath("~/.grok");
}
std::string GrokDetector::ConfigPath() { return folder() + "/config.toml"; }
std::vector<std::string> GrokDetector::standardPaths() {
  return {"/usr/local/bin/grok", "/opt/homebrew/bin/grok", "~/.local/bin/grok", "~/.npm-global/bin/grok"};
}
std::string GrokDetector::parseVersion(std::string_view output) { return parseGrokVersion(output); }

}  // namespace orvik::clients
