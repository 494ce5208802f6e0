/*
 * Reads and writes the YAML configs of agents that keep MCP servers in a mapping. Goose-style
 * files use the "extensions" key with "cmd", "envs" and "type" fields; the others use
 * "mcp_servers" with "command", "env" and "headers". readConfig decodes the top-level mapping and
 * turns each entry into an MCPServerConfig. mergeText decodes the current text and keeps each
 * named server's old record, so keys it does not manage survive. It then overwrites the managed
 * fields, drops servers that were not passed in, and emits the whole document in key order.
 * WriteConfig runs mergeText inside rewriteAgentFile.
 */
#include <algorithm>

#include "lib/base/process.h"
#include "lib/base/os.h"
#include "lib/base/strings.h"
#include "lib/yaml/codec.h"
#include "lib/yaml/emit.h"
#include "lib/yaml/parse.h"
#include "src/clients/adapters.h"
#include "src/clients/config_files.h"

namespace orvik::clients {
namespace {

std::string KeyOf(const yaml::Node& k) { return yaml::internal::KeyText(k); }

// SortPairs puts a mapping's pairs in the writer's key order.
void SortPairs(yaml::Node& m) {
  if (!m.IsMapping()) return;
  std::vector<std::pair<yaml::Node, yaml::Node>> pairs;
  // Mapping children alternate key and value, so pairs are taken two at a time.
  for (size_t i = 0; i + 1 < m.children.size(); i += 2) pairs.emplace_back(m.children[i], m.children[i + 1]);
  // stable_sort keeps pairs with equal keys in their file order.
  std::stable_sort(pairs.begin(), pairs.end(),
                   [](const auto& a, const auto& b) { return yaml::NaturalLess(KeyOf(a.first), KeyOf(b.first)); });
  m.children.clear();
  for (auto& [k, v] : pairs) {
    m.children.push_back(std::move(k));
    m.children.push_back(std::move(v));
  }
}

// Normalize makes a decoded value look freshly encoded: default styles and
// every mapping in key order.
void Normalize(yaml::Node& n) {
  // Resetting the style lets the emitter choose it, instead of keeping the style that was parsed.
  n.style = yaml::Style::kAny;
  for (auto& c : n.children) Normalize(c);
  SortPairs(n);
}

// Only space, tab, newline and carriage return count as blank; an empty string is blank.
bool Blank(std::string_view s) {
  for (char c : s) {
    if (c != ' ' && c != '\t' && c != '\n' && c != '\r') return false;
  }
  return true;
}

// DecodeRoot is the document's top-level mapping, aliases expanded and
// comments dropped; an empty document or a null is an empty mapping.
base::Result<yaml::Node> DecodeRoot(std::string_view text) {
  yaml::Node root = yaml::Node::Mapping();
  // Whitespace-only text skips the parser and yields an empty mapping, so a new or empty file can
  // still be merged into.
  if (Blank(text)) return root;
  auto doc = yaml::Parse(text);
  if (!doc) return doc.error();
  // Only the first child of the parsed document is decoded; a missing or null one reads as an
  // empty mapping.
  if (doc->children.empty() || doc->children[0].Resolve().IsNull()) return root;
  yaml::Node value;
  if (auto st = yaml::DecodeValue(doc->children[0], value); !st) return st.error();
  if (!value.IsMapping()) return base::New("the top level is not a mapping");
  return value;
}

base::Status Field(const yaml::Node& rec, const char* key, std::string& out) {
  const yaml::Node* v = rec.Find(key);
  // An absent key or an explicit null leaves the field at its default instead of failing.
  if (!v || v->Resolve().IsNull()) return base::Ok();
  return yaml::DecodeValue(*v, out);
}

template <class T>
base::Status FieldOf(const yaml::Node& rec, const char* key, T& out) {
  const yaml::Node* v = rec.Find(key);
  if (!v || v->Resolve().IsNull()) return base::Ok();
  return yaml::DecodeValue(*v, out);
}

// `goose` selects the key names. A null entry reads as a default server config. Decoding stops at
// the first field that fails and returns its error.
base::Result<MCPServerConfig> ReadRecord(const yaml::Node& rec, bool goose) {
  MCPServerConfig s;
  if (rec.IsNull()) return s;
  if (!rec.IsMapping()) return base::New("an entry is not a mapping");
  base::Status st = base::Ok();
  if (st) st = Field(rec, goose ? "cmd" : "command", s.Command);
  if (st) st = FieldOf(rec, "args", s.Args);
  if (st) st = FieldOf(rec, goose ? "envs" : "env", s.Env);
  if (st) st = Field(rec, "url", s.URL);
  // Headers are read only from non-goose files.
  if (st && !goose) st = FieldOf(rec, "headers", s.Headers);
  if (st) st = FieldOf(rec, "enabled", s.Enabled);
  if (!st) return st.error();
  return s;
}

yaml::Node Strings(const std::vector<std::string>& l) {
  yaml::Node s = yaml::Node::Sequence();
  for (const auto& a : l) s.Push(yaml::Node::String(a));
  return s;
}

yaml::Node StringMap(const std::map<std::string, std::string>& m) {
  yaml::Node o = yaml::Node::Mapping();
  for (const auto& [k, v] : m) o.Set(k, yaml::Node::String(v));
  // std::map iterates in byte order, so the keys are re-sorted with NaturalLess to match the
  // writer's order.
  SortPairs(o);
  return o;
}

// Only these three types count as remote; anything else, such as "stdio" or a built-in's own type,
// is treated as local.
bool IsRemoteKind(std::string_view t) { return t == "http" || t == "sse" || t == "streamable_http"; }

// GooseType is the type written for a server. A type the file already gave
// the extension stays while it still fits the server: a built-in extension
// (neither a command nor a URL) always keeps its own.
std::string GooseType(const MCPServerConfig& s, const yaml::Node* old) {
  std::string was;
  // A missing, non-scalar or null old type counts as none.
  if (old && old->IsScalar() && !old->IsNull()) was = old->value;
  // Example: a URL server whose old type is "sse" keeps "sse"; with old type "stdio" or none, it
  // gets "http".
  if (!s.URL.empty()) return !was.empty() && was != "stdio" && IsRemoteKind(was) ? was : "http";
  // Example: a command server whose old type is "sse" becomes "stdio"; one with a non-remote old
  // type such as "builtin" keeps it.
  if (!s.Command.empty()) return !was.empty() && !IsRemoteKind(was) ? was : "stdio";
  // With neither a URL nor a command, the old type stays, or "stdio" when there was none.
  return was.empty() ? "stdio" : was;
}

}  // namespace

std::string HermesDetector::folder() {
  auto h = base::Getenv("HERMES_HOME");
  // A HERMES_HOME that is unset, or blank after trimming, falls back to ~/.hermes.
  std::string v = h ? std::string(base::TrimSpace(*h)) : "";
  return v.empty() ? expandPath("~/.hermes") : v;
}

base::Result<std::optional<ClientConfig>> yamlDetector::readConfig(const std::string& path) {
  auto data = base::ReadFile(path);
  if (!data) return base::Wrap(data.error(), "failed to read file");
  auto root = DecodeRoot(*data);
  if (!root) return base::Wrap(root.error(), "failed to parse YAML");
  const yaml::Node* list = root->Find(goose() ? "extensions" : "mcp_servers");
  // A missing or null server list returns an empty optional, which differs from a config with an
  // empty server map.
  if (!list || list->IsNull()) return std::optional<ClientConfig>();
  if (!list->IsMapping()) return base::Wrap(base::New("the server list is not a mapping"), "failed to parse YAML");
  ClientConfig cfg;
  // The map is created before the loop, so a list with no entries still yields a config with zero
  // servers.
  cfg.MCPServers.emplace();
  for (size_t i = 0; i + 1 < list->children.size(); i += 2) {
    std::string name = KeyOf(list->children[i]);
    auto s = ReadRecord(list->children[i + 1], goose());
    // The entry's name is added to the error before the parse prefix.
    if (!s) return base::Wrap(base::Wrap(s.error(), name), "failed to parse YAML");
    (*cfg.MCPServers)[name] = std::move(*s);
  }
  return std::optional<ClientConfig>(std::move(cfg));
}

base::Result<Client> yamlDetector::Detect(const base::Context& ctx) {
  Client c;
  c.Type = Type();
  c.Name = String(c.Type);
  std::string cmd = command();
  c.Installed =
      detectWithFallbacks({"/usr/local/bin/" + cmd, "/opt/homebrew/bin/" + cmd, "~/.local/bin/" + cmd}, true, cmd, cmd);
  // Config-only detection applies just when the command is not found but the agent's folder
  // exists.
  c.ConfigDetected = !c.Installed && dirExists(folder());
  if (c.Installed) {
    auto out = runVersionCommand(ctx, cmd, {"--version"});
    // A failed version command gives "unknown" instead of an error.
    c.Version = out ? versionLastWord(*out) : "unknown";
  }
  fillClientConfig(c, ConfigPath(), [this](const std::string& p) { return readConfig(p); });
  return c;
}

base::Result<std::string> yamlDetector::mergeText(std::string_view current,
                                                  const std::map<std::string, MCPServerConfig>& servers) {
  // An unparsable existing file aborts the write instead of being overwritten.
  auto root = DecodeRoot(current);
  if (!root) return base::Wrap(root.error(), "failed to parse existing config");
  // Normalizing the whole root means every part of the file, not only the server list, is
  // re-emitted in default style and key order.
  Normalize(*root);
  const char* list_key = goose() ? "extensions" : "mcp_servers";
  yaml::Node old = yaml::Node::Mapping();
  // An existing list that is not a mapping is treated as empty and replaced.
  if (const yaml::Node* l = root->Find(list_key); l && l->IsMapping()) old = *l;
  yaml::Node list = yaml::Node::Mapping();
  for (const auto& [name, s] : servers) {
    const yaml::Node* was = old.Find(name);
    // A kept record starts as a copy of the old mapping, so keys this code does not manage are
    // carried over.
    bool kept = was && was->IsMapping();
    yaml::Node rec = kept ? *was : yaml::Node::Mapping();
    // Absent values are erased, so a field emptied in the server config also leaves a kept record.
    auto put = [&](const char* key, bool present, yaml::Node v) {
      if (present) {
        rec.Set(key, std::move(v));
      } else {
        rec.Erase(key);
      }
    };
    if (goose()) {
      // The old type is consulted only when the old record was a mapping.
      std::string type = GooseType(s, kept ? was->Find("type") : nullptr);
      put("cmd", !s.Command.empty(), yaml::Node::String(s.Command));
      put("args", !s.Args.empty(), Strings(s.Args));
      put("type", true, yaml::Node::String(type));
      put("enabled", true, yaml::Node::Bool(s.IsEnabled()));
      put("envs", !s.Env.empty(), StringMap(s.Env));
      put("url", !s.URL.empty(), yaml::Node::String(s.URL));
    } else {
      put("command", !s.Command.empty(), yaml::Node::String(s.Command));
      put("args", !s.Args.empty(), Strings(s.Args));
      put("env", !s.Env.empty(), StringMap(s.Env));
      put("url", !s.URL.empty(), yaml::Node::String(s.URL));
      put("headers", !s.Headers.empty(), StringMap(s.Headers));
      put("enabled", true, yaml::Node::Bool(s.IsEnabled()));
      // Non-goose records are always sorted here; a new goose record is not re-sorted, and a kept
      // one is sorted below.
      SortPairs(rec);
    }
    if (kept) SortPairs(rec);
    list.Set(name, std::move(rec));
  }
  SortPairs(list);
  // The new list replaces the old one as a whole, so servers missing from `servers` disappear from
  // the file.
  root->Set(list_key, std::move(list));
  SortPairs(*root);
  auto text = yaml::Emit(*root, yaml::EmitOptions{.indent = 4});
  if (!text) return base::Wrap(text.error(), "failed to marshal YAML");
  return text;
}

base::Status yamlDetector::WriteConfig(const base::Context&, const ClientConfig& config) {
  std::map<std::string, MCPServerConfig> servers;
  // With no server map, an empty list is written, which removes every server from the file.
  if (config.MCPServers) servers = *config.MCPServers;
  return rewriteAgentFile(ConfigPath(), [&](const std::optional<std::string>& current)
                                            -> base::Result<std::optional<std::string>> {
    // An empty optional current text merges as an empty document.
    auto text = mergeText(current.value_or(""), servers);
    if (!text) return text.error();
    return std::optional<std::string>(std::move(*text));
  });
}

}  // namespace orvik::clients
