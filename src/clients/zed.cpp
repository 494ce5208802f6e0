/*
 * Reads and edits the context_servers section of Zed's settings.json, a file with comments that
 * also holds the user's other settings. Reading blanks out comments, parses, and maps each entry
 * through ReadServer, whose helpers read loosely typed values as text. Writing does not
 * re-serialise the file: writeZedText applies path-based SetRaw and Delete edits to the existing
 * text. It deletes servers that are gone, changes only the differing fields of existing object
 * entries, and inserts new ones. The text must parse both before and after editing, or nothing is
 * returned to write.
 */
#include "lib/base/os.h"
#include "lib/base/strings.h"
#include "lib/json/json.h"
#include "lib/json/text.h"
#include "src/clients/adapters.h"
#include "src/clients/config_files.h"

namespace orvik::clients {
namespace {

const std::vector<std::string> kZedCandidates = {"/usr/bin/zed", "/usr/local/bin/zed", "~/.local/bin/zed"};

// Text is how the reader sees a value: a string as itself, null as empty,
// any other kind as its JSON text.
std::string Text(const json::Value* v) {
  if (!v || v->IsNull()) return "";
  if (v->IsString()) return v->AsString();
  return json::Write(*v);
}

// A non-object gives nullopt, which callers turn into an empty map. Values of other kinds become
// text, so {"PORT":8080} reads as PORT="8080".
std::optional<std::map<std::string, std::string>> TextMap(const json::Value* v) {
  if (!v || !v->IsObject()) return std::nullopt;
  std::map<std::string, std::string> out;
  for (const auto& m : v->AsObject()) out[m.name] = Text(&m.value);
  return out;
}

// A lone non-array value becomes a one-element list: "args":"-v" reads as {"-v"}.
std::vector<std::string> TextList(const json::Value* v) {
  std::vector<std::string> out;
  if (!v || v->IsNull()) return out;
  if (!v->IsArray()) return {Text(v)};
  for (const auto& e : v->AsArray()) out.push_back(Text(&e));
  return out;
}

// Absent means unset. A number is true when non-zero, and a string is true only for true, t or 1
// in any case. Null, arrays and objects read as false.
std::optional<bool> Flag(const json::Value* v) {
  if (!v) return std::nullopt;
  if (v->IsBool()) return v->AsBool();
  if (v->IsNumber()) return v->AsDouble().value_or(0) != 0;
  if (v->IsString()) {
    std::string s = base::ToLowerASCII(v->AsString());
    return s == "true" || s == "t" || s == "1";
  }
  return false;
}

MCPServerConfig ReadServer(const json::Value& v) {
  MCPServerConfig s;
  if (!v.IsObject()) return s;
  s.Command = Text(v.Find("command"));
  s.URL = Text(v.Find("url"));
  s.Enabled = Flag(v.Find("enabled"));
  s.Args = TextList(v.Find("args"));
  s.Env = TextMap(v.Find("env")).value_or(std::map<std::string, std::string>{});
  s.Headers = TextMap(v.Find("headers")).value_or(std::map<std::string, std::string>{});
  return s;
}

json::Value StringMap(const std::map<std::string, std::string>& m) {
  json::Object o;
  for (const auto& [k, v] : m) o.Set(k, v);
  return o;
}

json::Value StringList(const std::vector<std::string>& l) {
  json::Array a;
  for (const auto& s : l) a.push_back(s);
  return a;
}

bool Blank(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

base::Result<json::Value> Decode(std::string_view text) { return json::Parse(json::BlankComments(text)); }

}  // namespace

std::string ZedDetector::ConfigPath() { return xdgConfigHome() + "/zed/settings.json"; }
std::string ZedDetector::InstallPath() { return firstExisting(kZedCandidates, "/usr/bin/zed"); }

base::Result<std::optional<ClientConfig>> ZedDetector::readConfig(const std::string& path) {
  auto data = base::ReadFile(path);
  if (!data) return base::Wrap(data.error(), "failed to read file");
  // An empty or whitespace-only file means no config rather than an error, and so does a file
  // without context_servers.
  if (Blank(*data)) return std::optional<ClientConfig>();
  if (!parseableJSONC(*data)) return base::New("settings.json is not valid JSON");
  auto doc = Decode(*data);
  if (!doc) return base::New("settings.json is not valid JSON");
  const json::Value* servers = doc->Find("context_servers");
  if (!servers) return std::optional<ClientConfig>();
  ClientConfig cfg;
  cfg.MCPServers.emplace();
  // A context_servers of any other kind, such as [], yields a config with an empty server map.
  if (servers->IsObject()) {
    for (const auto& m : servers->AsObject()) (*cfg.MCPServers)[m.name] = ReadServer(m.value);
  }
  return std::optional<ClientConfig>(std::move(cfg));
}

base::Result<Client> ZedDetector::Detect(const base::Context& ctx) {
  Client c;
  c.Type = kZed;
  c.Name = "Zed";
  c.Installed = detectWithFallbacks(kZedCandidates, true, "zed", "Zed");
  if (c.Installed) {
    auto out = runVersionCommand(ctx, "zed", {"--version"});
    c.Version = out ? versionWholeOutput(*out) : "";
    if (c.Version.empty()) c.Version = "unknown";
  }
  fillClientConfig(c, ConfigPath(), &ZedDetector::readConfig);
  return c;
}

base::Result<std::string> ZedDetector::writeZedText(std::string_view current,
                                                    const std::map<std::string, MCPServerConfig>& servers) {
  // A blank file starts as {} so that the section and its servers can be inserted into it.
  std::string text = Blank(current) ? "{}" : std::string(current);
  if (!parseableJSONC(text)) return base::New("refusing to write: existing settings.json is not valid JSON");
  auto doc = Decode(text);
  if (!doc) return base::New("refusing to write: existing settings.json is not valid JSON");
  if (!doc->IsObject()) {
    return base::Wrap(base::New("the top level is not an object"), "failed to initialize context_servers in settings.json");
  }
  const json::Value* list = doc->Find("context_servers");
  json::Object existing;
  // existing keeps the old entries as parsed; the loops below consult it while text keeps changing
  // underneath them.
  if (list && list->IsObject()) existing = list->AsObject();
  if (!list || !list->IsObject()) {
    // A value that is not an object holds no servers: it becomes an empty one.
    auto out = json::SetRaw(text, "context_servers", "{}", json::kJSONC);
    if (!out) return base::Wrap(out.error(), "failed to initialize context_servers in settings.json");
    text = std::move(*out);
  }
  // Every old entry that is not in servers is removed, whatever its kind, so an empty servers map
  // leaves context_servers as {}.
  for (const auto& m : existing) {
    if (servers.count(m.name)) continue;
    auto out = json::Delete(text, "context_servers." + jsonPathKeyEscaper(m.name), json::kJSONC);
    if (!out) return base::Wrap(out.error(), fmt::format("failed to remove server {} from settings.json", base::Quote(m.name)));
    text = std::move(*out);
  }
  for (const auto& entry : servers) {
    const std::string& name = entry.first;
    const auto& s = entry.second;
    std::string path = "context_servers." + jsonPathKeyEscaper(name);
    auto fail = [&](const base::Error& e) {
      return base::Wrap(e, fmt::format("failed to update server {} in settings.json", base::Quote(name)));
    };
    const json::Value* old = existing.Find(name);
    // A non-object old entry that is launchable skips the patch branch below and is replaced whole
    // by the insert path.
    bool launchable = hasLaunchTarget(s);
    if (old && !old->IsObject() && !launchable) continue;  // nothing to say about it: left as the user wrote it
    if (old && old->IsObject()) {
      // Each managed field is set or removed; a field whose value already
      // reads as the desired one stays as written, so values of other kinds
      // keep their kind.
      MCPServerConfig was = ReadServer(*old);
      std::vector<std::pair<std::string, std::optional<json::Value>>> fields;
      if (launchable) {
        // A launchable entry without a URL gets source set to custom, and one with a URL has
        // source removed. Otherwise source is left alone.
        fields.emplace_back("source", s.URL.empty() ? std::optional<json::Value>("custom") : std::nullopt);
      }
      if (was.Command != s.Command)
        fields.emplace_back("command", s.Command.empty() ? std::nullopt : std::optional<json::Value>(s.Command));
      if (was.Args != s.Args)
        fields.emplace_back("args", s.Args.empty() ? std::nullopt : std::optional<json::Value>(StringList(s.Args)));
      // Also rewritten when no env is wanted but an object env exists, because {} reads the same
      // as an absent env. For example, with no env wanted, an old "env":{} is deleted while an old
      // "env":"x" is kept.
      if (was.Env != s.Env || (s.Env.empty() && old->Find("env") && old->Find("env")->IsObject()))
        fields.emplace_back("env", s.Env.empty() ? std::nullopt : std::optional<json::Value>(StringMap(s.Env)));
      if (was.URL != s.URL) fields.emplace_back("url", s.URL.empty() ? std::nullopt : std::optional<json::Value>(s.URL));
      if (was.Headers != s.Headers || (s.Headers.empty() && old->Find("headers") && old->Find("headers")->IsObject()))
        fields.emplace_back("headers",
                            s.Headers.empty() ? std::nullopt : std::optional<json::Value>(StringMap(s.Headers)));
      // Both values are optional: when a present old value differs from an unset desired one, the
      // key is deleted.
      if (was.Enabled != s.Enabled)
        fields.emplace_back("enabled", s.Enabled ? std::optional<json::Value>(*s.Enabled) : std::nullopt);
      for (const auto& [key, value] : fields) {
        std::string at = path + "." + key;
        if (value) {
          // Patched values are written in compact form by the default Write; new entries below use
          // a two-space indent.
          auto out = json::SetRaw(text, at, json::Write(*value), json::kJSONC);
          if (!out) return fail(out.error());
          text = std::move(*out);
        } else {
          auto out = json::Delete(text, at, json::kJSONC);
          if (!out) return fail(out.error());
          text = std::move(*out);
        }
      }
      continue;
    }
    // This is the insert path for new names and for replaced non-object entries. Here source is
    // custom whenever there is no URL, regardless of launchability.
    json::Object o;
    if (s.URL.empty()) o.Set("source", "custom");
    if (!s.Command.empty()) o.Set("command", s.Command);
    if (!s.Args.empty()) o.Set("args", StringList(s.Args));
    if (!s.Env.empty()) o.Set("env", StringMap(s.Env));
    if (!s.URL.empty()) o.Set("url", s.URL);
    if (!s.Headers.empty()) o.Set("headers", StringMap(s.Headers));
    if (s.Enabled) o.Set("enabled", *s.Enabled);
    json::WriteOptions wo;
    wo.indent = "  ";
    wo.escape_html = true;
    auto out = json::SetRaw(text, path, json::Write(json::Value(o), wo), json::kJSONC);
    if (!out) return fail(out.error());
    text = std::move(*out);
  }
  // A bad edit is returned as an error, so the caller never gets text that fails to parse.
  if (!parseableJSONC(text)) return base::New("refusing to write: edited settings.json would be invalid JSON");
  return text;
}

// With no server map, servers is empty and every existing context_servers entry is removed. A
// missing file starts from {}.
base::Status ZedDetector::WriteConfig(const base::Context&, const ClientConfig& config) {
  std::map<std::string, MCPServerConfig> servers;
  if (config.MCPServers) servers = *config.MCPServers;
  return rewriteAgentFile(ConfigPath(), [&](const std::optional<std::string>& current)
                                            -> base::Result<std::optional<std::string>> {
    auto text = writeZedText(current.value_or(""), servers);
    if (!text) return text.error();
    return std::optional<std::string>(std::move(*text));
  });
}

}  // namespace orvik::clients
