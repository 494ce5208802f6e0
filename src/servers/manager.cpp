/*
 * Manages the connector entries of a configuration file through Manager, which holds a shared
 * in-memory config and the file's path. Changes go through Change: it has UpdateConfigFile re-read
 * the file, applies a closure to that fresh copy, and only after a successful write copies the one
 * affected entry into the in-memory config. Reads such as List, Get and Count use only the
 * in-memory copy. ToInfo and ToUpstream convert between ServerInfo and config entries; unchanged
 * Extra values keep their original YAML nodes. CheckNameFree stops two connector names from
 * sharing one credential file.
 */
#include "src/servers/manager.h"

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <algorithm>

#include "lib/base/os.h"
#include "lib/base/strings.h"
#include "lib/log/log.h"
#include "src/pathutil/pathutil.h"

namespace orvik::servers {
namespace {

// Extra is given both as display texts and as the original nodes, so that ToUpstream can put back
// nodes whose text was not edited.
ServerInfo ToInfo(const std::string& name, const config::UpstreamServer& s) {
  ServerInfo info;
  info.Name = name;
  info.Command = s.Command;
  info.Args = s.Args;
  info.URL = s.URL;
  info.Env = s.Env;
  info.Headers = s.Headers;
  info.Description = s.Description;
  info.Source = s.Source;
  info.ManagedBy = s.ManagedBy;
  info.ClientID = s.ClientID;
  info.ClientSecret = s.ClientSecret;
  if (!s.Extra.empty()) {
    info.Extra = extraStrings(s.Extra);
    info.ExtraValues = s.Extra;
  }
  info.Enabled = s.Enabled;
  info.Status = s.Enabled ? kStatusEnabled : kStatusDisabled;
  return info;
}

base::Result<config::UpstreamServer> ToUpstream(const ServerInfo& info) {
  // Exactly one of Command and URL must be set.
  if (info.Command.empty() && info.URL.empty()) return base::New("either command or url is required");
  if (!info.Command.empty() && !info.URL.empty()) return base::New("cannot specify both command and url");
  config::UpstreamServer s;
  s.Command = info.Command;
  s.Args = info.Args;
  s.URL = info.URL;
  s.Env = info.Env;
  s.Headers = info.Headers;
  s.Description = info.Description;
  s.Source = info.Source;
  s.ManagedBy = info.ManagedBy;
  s.ClientID = info.ClientID;
  s.ClientSecret = info.ClientSecret;
  s.Enabled = info.Enabled;
  // An Extra entry keeps its original node only if ExtraText of that node still equals the given
  // text. Otherwise it is stored as a YAML string. Keys present only in ExtraValues are dropped.
  for (const auto& [key, text] : info.Extra) {
    auto kept = info.ExtraValues.find(key);
    if (kept != info.ExtraValues.end() && ExtraText(kept->second) == text) {
      s.Extra[key] = kept->second;
    } else {
      s.Extra[key] = yaml::Node::String(text);
    }
  }
  return s;
}

// CheckNameFree refuses a new name whose credential file name another
// connector already uses: the two would share token and client files.
base::Status CheckNameFree(const config::Config& cfg, const std::string& name) {
  // A name that is empty after trimming white space is rejected.
  if (base::TrimSpace(name).empty()) return base::New("connector name is required");
  // An existing name passes here. Add then replaces that entry, and AddIfAbsent refuses it before
  // reaching this check.
  if (cfg.HasUpstream(name)) return base::Ok();
  const std::string file = CredentialFileName(name);
  for (const auto& [other, entry] : cfg.Upstream) {
    (void)entry;
    // File names are compared, not connector names, so two distinct names that map to the same
    // file conflict.
    if (CredentialFileName(other) == file) {
      return base::Errorf(
          "connector name {} conflicts with existing connector {}: both would keep their credentials in {}; "
          "choose another name",
          base::Quote(name), base::Quote(other), base::Quote(file));
    }
  }
  return base::Ok();
}

// Lock failures are recognised only by these exact message prefixes.
bool IsLockError(const base::Error& err) {
  const std::string& m = err.message();
  return base::HasPrefix(m, "create lock directory") || base::HasPrefix(m, "open lock file") ||
         base::HasPrefix(m, "acquire file lock");
}

base::Error NotFound(const std::string& name) { return base::New("server " + base::Quote(name) + " not found"); }

std::string ScalarText(const yaml::Node& n) {
  if (n.IsNull()) return "<nil>";
  return n.value;
}

}  // namespace

const base::Error ErrServerExists = base::Sentinel("server already exists");

// Renders a node as a fixed text. Sequences become "[x y]". Mapping children alternate key and
// value, a trailing odd child is ignored, and pairs are sorted, so {b: 2, a: 1} and {a: 1, b: 2}
// both give "map[a:1 b:2]". Null scalars and aliases still present after Resolve give "<nil>".
std::string ExtraText(const yaml::Node& raw) {
  const yaml::Node& n = raw.Resolve();
  switch (n.kind) {
    case yaml::Kind::kScalar:
      return ScalarText(n);
    case yaml::Kind::kSequence: {
      std::string out = "[";
      for (size_t i = 0; i < n.children.size(); ++i) out += (i ? " " : "") + ExtraText(n.children[i]);
      return out + "]";
    }
    case yaml::Kind::kMapping: {
      std::vector<std::pair<std::string, std::string>> pairs;
      for (size_t i = 0; i + 1 < n.children.size(); i += 2) {
        pairs.emplace_back(ExtraText(n.children[i]), ExtraText(n.children[i + 1]));
      }
      std::sort(pairs.begin(), pairs.end());
      std::string out = "map[";
      for (size_t i = 0; i < pairs.size(); ++i) out += (i ? " " : "") + pairs[i].first + ":" + pairs[i].second;
      return out + "]";
    }
    case yaml::Kind::kDocument:
      return n.children.empty() ? "<nil>" : ExtraText(n.children[0]);
    case yaml::Kind::kAlias:
      return "<nil>";
  }
  return "";
}

std::map<std::string, std::string> extraStrings(const std::map<std::string, yaml::Node>& extra) {
  std::map<std::string, std::string> out;
  for (const auto& [k, v] : extra) out[k] = ExtraText(v);
  return out;
}

// Token files and client files both use this same file name, in different directories.
std::string CredentialFileName(const std::string& name) { return pathutil::SafeSegment(name, false) + ".json"; }

// Both directories are tried even if the first removal fails. A missing file (ENOENT) is not an
// error, and any failures are joined into one.
base::Status removeServerSecrets(const std::string& name) {
  const std::string file = CredentialFileName(name);
  std::vector<base::Error> errs;
  for (const std::string& dir : {config::TokenDir(), config::ClientDir()}) {
    std::string path = dir + "/" + file;
    if (std::remove(path.c_str()) != 0 && errno != ENOENT) {
      errs.push_back(base::New("remove " + path + ": " + base::ErrnoText(errno)));
    }
  }
  if (errs.empty()) return base::Ok();
  return base::Join(std::move(errs));
}

// Unlike newManagerForConfig, a load error is wrapped with context here.
base::Result<Manager> NewManager() {
  auto loaded = config::LoadOrCreate("");
  if (!loaded) return base::Wrap(loaded.error(), "failed to load config");
  return Manager(std::make_shared<config::Config>(std::move(loaded->config)), loaded->path);
}

Manager NewManagerWithConfig(std::shared_ptr<config::Config> cfg, std::string path) {
  return Manager(std::move(cfg), std::move(path));
}

base::Result<Manager> newManagerForConfig(const std::string& path) {
  auto loaded = config::LoadOrCreate(path);
  if (!loaded) return loaded.error();
  return Manager(std::make_shared<config::Config>(std::move(loaded->config)), loaded->path);
}

bool Manager::Exists(const std::string& name) const { return config->HasUpstream(name); }

// Counts come from the in-memory config, which does not reflect file changes made elsewhere until
// those entries pass through Change.
int Manager::Count() const { return static_cast<int>(config->Upstream.size()); }

int Manager::EnabledCount() const {
  int n = 0;
  for (const auto& [name, s] : config->Upstream) n += s.Enabled ? 1 : 0;
  return n;
}

std::vector<ServerInfo> Manager::List() const {
  std::vector<ServerInfo> out;
  for (const auto& [name, s] : config->Upstream) out.push_back(ToInfo(name, s));
  std::sort(out.begin(), out.end(),
            [](const ServerInfo& a, const ServerInfo& b) { return config::LessUpstreamName(a.Name, b.Name); });
  return out;
}

std::optional<ServerInfo> Manager::Get(const std::string& name) const {
  auto it = config->Upstream.find(name);
  if (it == config->Upstream.end()) return std::nullopt;
  return ToInfo(name, it->second);
}

// fn gets the fresh config read from disk and returns either the entry to store under name or
// nullopt to remove it. If the update fails, the in-memory config is left untouched. Only the
// entry name is copied back into memory.
base::Status Manager::Change(
    const std::string& name,
    const std::function<base::Result<std::optional<config::UpstreamServer>>(config::Config&)>& fn) {
  std::optional<config::UpstreamServer> changed;
  auto written = config::UpdateConfigFile(configPath, [&](config::Config& fresh) -> base::Status {
    auto r = fn(fresh);
    if (!r) return r.error();
    changed = std::move(*r);
    return base::Ok();
  });
  if (!written) {
    // Lock failures get the "lock config" context; other errors pass through as they are.
    if (IsLockError(written.error())) return base::Wrap(written.error(), "lock config");
    return written.error();
  }
  if (changed) {
    config->AddUpstream(name, std::move(*changed));
  } else {
    config->RemoveUpstream(name);
  }
  return base::Ok();
}

base::Status Manager::Add(const std::string& name, const ServerInfo& info) {
  auto entry = ToUpstream(info);
  if (!entry) return entry.error();
  return Change(name, [&](config::Config& fresh) -> base::Result<std::optional<config::UpstreamServer>> {
    if (auto st = CheckNameFree(fresh, name); !st) return st.error();
    fresh.AddUpstream(name, *entry);
    // The in-memory copy receives the entry as stored in the fresh config.
    return fresh.GetUpstream(name);
  });
}

base::Status Manager::AddIfAbsent(const std::string& name, const ServerInfo& info) {
  auto entry = ToUpstream(info);
  if (!entry) return entry.error();
  return Change(name, [&](config::Config& fresh) -> base::Result<std::optional<config::UpstreamServer>> {
    if (fresh.HasUpstream(name)) {
      // Wrapping ErrServerExists lets callers detect this case by the sentinel and still get a
      // message naming the server.
      return base::WrapWithText(ErrServerExists, "server " + base::Quote(name) + " already exists");
    }
    if (auto st = CheckNameFree(fresh, name); !st) return st.error();
    fresh.AddUpstream(name, *entry);
    return fresh.GetUpstream(name);
  });
}

// Changes only the in-memory config, checks names against it rather than the file, and writes
// nothing.
base::Status Manager::AddWithoutSave(const std::string& name, const ServerInfo& info) {
  auto entry = ToUpstream(info);
  if (!entry) return entry.error();
  if (auto st = CheckNameFree(*config, name); !st) return st;
  config->AddUpstream(name, std::move(*entry));
  return base::Ok();
}

base::Status Manager::Remove(const base::Context& ctx, const std::string& name,
                             std::optional<base::Error>* credentials_error) {
  auto st = Change(name, [&](config::Config& fresh) -> base::Result<std::optional<config::UpstreamServer>> {
    // Returning an empty optional makes Change remove the entry from memory as well.
    if (!fresh.RemoveUpstream(name)) return NotFound(name);
    return std::optional<config::UpstreamServer>();
  });
  if (!st) return st;
  // Credentials are deleted only after the config write succeeds. A failure here is logged and
  // stored in credentials_error when given, but Remove still returns Ok.
  if (auto secrets = removeServerSecrets(name); !secrets) {
    log::Default().WarnContext(ctx, "removed server from config but could not delete its stored credentials",
                               {{"server", name}, {"error", secrets.error()}});
    if (credentials_error) *credentials_error = secrets.error();
  }
  return base::Ok();
}

base::Status Manager::Enable(const std::string& name) {
  return Change(name, [&](config::Config& fresh) -> base::Result<std::optional<config::UpstreamServer>> {
    // Returning the updated entry makes Change copy its new Enabled state into memory.
    if (auto st = fresh.SetUpstreamEnabled(name, true); !st) return base::Wrap(st.error(), "enable server");
    return fresh.GetUpstream(name);
  });
}

base::Status Manager::Disable(const std::string& name) {
  return Change(name, [&](config::Config& fresh) -> base::Result<std::optional<config::UpstreamServer>> {
    if (auto st = fresh.SetUpstreamEnabled(name, false); !st) return base::Wrap(st.error(), "disable server");
    return fresh.GetUpstream(name);
  });
}

base::Status Manager::SetToken(const std::string& name, const std::string& token) {
  return Change(name, [&](config::Config& fresh) -> base::Result<std::optional<config::UpstreamServer>> {
    // Existence is checked first so that a missing server gets the NotFound message rather than a
    // wrapped error.
    if (!fresh.HasUpstream(name)) return NotFound(name);
    // The headers passed contain only Authorization, set to "Bearer " followed by the token.
    if (auto st = fresh.SetUpstreamHeaders(name, {{"Authorization", "Bearer " + token}}); !st) {
      return base::Wrap(st.error(), "set server token");
    }
    return fresh.GetUpstream(name);
  });
}

base::Status Manager::SetHeaders(const std::string& name, std::map<std::string, std::string> headers) {
  return Change(name, [&](config::Config& fresh) -> base::Result<std::optional<config::UpstreamServer>> {
    if (!fresh.HasUpstream(name)) return NotFound(name);
    // headers is taken by value and captured by reference for the closure, which runs before
    // Change returns.
    if (auto st = fresh.SetUpstreamHeaders(name, headers); !st) return base::Wrap(st.error(), "set server headers");
    return fresh.GetUpstream(name);
  });
}

}  // namespace orvik::servers
