/*
 * Turns a resolved registry entry into a saved upstream server, in a fixed order.
 * RouteConfigValues spreads profile config values into variables, extra settings and client
 * credentials, and a name is chosen. The requested variables are checked against a deny list and
 * the entry's declarations. An existing server of that name ends the call as a skip.
 * BuildUpstreamServer makes the upstream, the optional admission hook may block it, required
 * variables are checked, and the manager adds it, saving unless NoSave is set.
 */
#include <algorithm>
#include <set>

#include <re2/re2.h>

#include "lib/base/strings.h"
#include "lib/log/log.h"
#include "src/identity/config_value.h"
#include "src/serveradd/serveradd.h"
#include "src/serveridentity/serveridentity.h"
#include "src/servers/manager.h"

namespace orvik::serveradd {

namespace {

// Variables that change what a launcher or interpreter loads or runs, or
// where it looks for programs and settings. Refused for every entry, also
// one that declares its own variables: a registry listing a name does not
// make it safe to set.
const std::set<std::string, std::less<>>& DeniedEnvVars() {
  // Built once on first use. IsDeniedEnvVar looks names up in upper case, so every entry here is
  // upper case.
  static const std::set<std::string, std::less<>> names = {
      "LD_PRELOAD",      "LD_AUDIT",          "LD_LIBRARY_PATH", "DYLD_INSERT_LIBRARIES", "NODE_OPTIONS",
      "NODE_PATH",       "PYTHONHOME",        "PYTHONPATH",      "PYTHONSTARTUP",         "PERL5LIB",
      "PERL5OPT",        "RUBYLIB",           "RUBYOPT",         "GEM_HOME",              "GEM_PATH",
      "CLASSPATH",       "JAVA_TOOL_OPTIONS", "_JAVA_OPTIONS",   "MAVEN_OPTS",            "GRADLE_OPTS",
      "DOTNET_STARTUP_HOOKS", "GIT_SSH_COMMAND", "BASH_ENV",     "ENV",                   "PATH",
      "HOME"};
  return names;
}

bool Declared(const registry::ServerEntry& entry, const std::string& name) {
  if (std::find(entry.RequiredEnv.begin(), entry.RequiredEnv.end(), name) != entry.RequiredEnv.end()) return true;
  // Exact, case-sensitive match against the required list or the optional map's keys.
  return entry.OptionalEnv && entry.OptionalEnv->count(name) > 0;
}

std::string appendDescriptionNote(const std::string& description, const std::string& note) {
  // Joins with one blank; when either side is empty, the other is returned unchanged.
  if (note.empty()) return description;
  if (description.empty()) return note;
  return description + " " + note;
}

}  // namespace

bool IsDeniedEnvVar(std::string_view name) {
  std::string upper = base::ToUpperASCII(name);
  // npm reads every npm_config_* variable as a setting (scripts, registry,
  // node options), in any letter case.
  return DeniedEnvVars().count(upper) > 0 || base::HasPrefix(upper, "NPM_CONFIG_");
}

std::vector<std::string> ValidateEnvVars(const std::map<std::string, std::string>& env,
                                         const registry::ServerEntry& entry) {
  // An entry that declares no variables accepts any name that is not denied; one that declares
  // some also refuses undeclared names. For example, RequiredEnv {API_KEY} with env {API_KEY, FOO,
  // PATH} refuses FOO and PATH, in the map's key order.
  const bool declares = !entry.RequiredEnv.empty() || (entry.OptionalEnv && !entry.OptionalEnv->empty());
  std::vector<std::string> refused;
  for (const auto& [name, value] : env) {
    if (IsDeniedEnvVar(name) || (declares && !Declared(entry, name))) refused.push_back(name);
  }
  return refused;
}

std::vector<std::string> MissingRequiredEnv(const registry::ServerEntry& entry,
                                            const std::map<std::string, std::string>& env) {
  std::vector<std::string> missing;
  for (const auto& name : entry.RequiredEnv) {
    auto it = env.find(name);
    // An empty value counts as missing, the same as an absent one.
    if (it == env.end() || it->second.empty()) missing.push_back(name);
  }
  return missing;
}

std::string collisionDetail(const servers::ServerInfo* existing) {
  if (!existing) return "";
  // The command is preferred over the URL when describing the existing server; the result is empty
  // when neither is set or there is no server.
  if (!existing->Command.empty()) return " (command: " + existing->Command + ")";
  if (!existing->URL.empty()) return " (url: " + existing->URL + ")";
  return "";
}

base::Result<AddRequest> RouteConfigValues(AddRequest req) {
  if (req.ConfigValues.empty()) return req;
  std::map<std::string, std::string> env = req.Env, extra = req.Extra;
  std::vector<std::string> refused;
  std::vector<const config::ProfileConfigValue*> setters;
  for (const auto& v : req.ConfigValues) {
    // Rejected values are collected rather than returned at once, so the error names every one of
    // them.
    if (!identity::ValidateConfigValue(v.Type, v.Name)) {
      refused.push_back(v.Name);
    } else if (v.Type == "env") {
      env[v.Name] = v.Value;
    } else if (v.Name == "client_id" || v.Name == "client_secret") {
      setters.push_back(&v);
    } else {
      extra[v.Name] = v.Value;
    }
  }
  if (!refused.empty()) {
    // Sorted so the error lists names in a stable order.
    std::sort(refused.begin(), refused.end());
    return MakeError(ConfigValueError{std::move(refused)});
  }
  for (const auto* v : setters) (v->Name == "client_id" ? req.ClientID : req.ClientSecret) = v->Value;
  req.Env = std::move(env);
  req.Extra = std::move(extra);
  req.ConfigValues.clear();
  return req;
}

std::string ServerName(const ResolveResult* result, const std::string& custom_name) {
  if (!custom_name.empty()) return custom_name;
  if (!result) return "";
  // A custom name wins. An entry resolved from a URL keeps its full name; otherwise
  // ExtractShortName shortens it. An empty result makes Apply fail with NameRequiredError.
  if (result->FromURLInput && !result->Entry.Name.empty()) return result->Entry.Name;
  return registry::ExtractShortName(result->Entry.Name);
}

base::Result<config::UpstreamServer> BuildUpstreamServer(const registry::ServerEntry& entry, const AddRequest& req) {
  config::UpstreamServer up;
  up.Description = appendDescriptionNote(entry.Description, req.DescriptionNote);
  up.Env = req.Env;
  up.Headers = req.Headers;
  up.Enabled = !req.Disabled;
  up.ClientID = req.ClientID;
  up.ClientSecret = req.ClientSecret;
  up.ManagedBy = req.ManagedBy;
  for (const auto& [k, v] : req.Extra) up.Extra[k] = yaml::Node::String(v);
  // A remote entry takes only the URL, and Command, Args and Source stay empty.
  if (!entry.URL.empty()) {
    up.URL = entry.URL;
    return up;
  }
  // Launch arguments pass through SafeLaunchArgs, and its error fails the build.
  auto args = SafeLaunchArgs(entry.Command, entry.Args);
  if (!args) return args.error();
  up.Command = entry.Command;
  up.Args = std::move(*args);
  up.Source = entry.SourceCoordinate;
  return up;
}

void RecordGovernanceAdmission(const base::Context& ctx, GovernanceRecorder* recorder, const std::string& server_name,
                               const std::string& identity, const std::string& operation,
                               const std::string& client_type, const clients::ServerAdmission& decision) {
  if (!recorder) return;
  auto st = recorder->RecordGovernanceAdmission(ctx, server_name, identity, operation, client_type, decision.Action,
                                                decision.Reason, decision.RuleName, decision.Posture);
  // A recording failure is only logged and never changes the admission outcome.
  if (!st) {
    log::Default().WarnContext(ctx, "could not record governance admission",
                               {{"server", server_name}, {"operation", operation}, {"error", st.error()}});
  }
}

base::Result<AddResult> Apply(const base::Context& ctx, const ResolveResult* result, ApplyOptions opts) {
  if (!result) return base::New("server entry is required");
  if (!opts.Config) return base::New("config is required");
  // Config values are routed first so the variable checks below see the variables they add.
  auto routed = RouteConfigValues(std::move(opts.Request));
  if (!routed) return routed.error();
  const AddRequest& req = *routed;
  const registry::ServerEntry& entry = result->Entry;

  std::string name = ServerName(result, req.CustomName);
  if (name.empty()) return MakeError(NameRequiredError{});
  if (!req.Env.empty()) {
    if (auto refused = ValidateEnvVars(req.Env, entry); !refused.empty()) {
      return MakeError(EnvValidationError{std::move(refused)});
    }
  }

  servers::Manager manager = servers::NewManagerWithConfig(opts.Config, opts.ConfigPath);
  // An existing name is not an error: the result is marked Skipped with the collision detail, and
  // nothing is written.
  if (manager.Exists(name)) {
    auto existing = manager.Get(name);
    std::string detail = collisionDetail(existing ? &*existing : nullptr);
    log::Default().InfoContext(ctx, "server add skipped: upstream already exists",
                               {{"server", name}, {"detail", detail}});
    AddResult skipped;
    skipped.ServerName = name;
    skipped.Entry = entry;
    skipped.Skipped = true;
    skipped.SkipReason = detail;
    return skipped;
  }

  auto built = BuildUpstreamServer(entry, req);
  if (!built) return built.error();
  // The identity comes from the built upstream, so admission and the recorder see the final
  // command or URL.
  const std::string identity = serveridentity::Value(*built);

  // Without an admission hook the server is not checked. A hook error fails the add, and a denial
  // is recorded and returned. An approval is recorded only when a named rule decided it.
  if (opts.Admission) {
    clients::ServerAdmissionTarget target{clients::kServerAdd, name, "", identity};
    auto decision = opts.Admission(ctx, target);
    if (!decision) return MakeError(AdmissionCheckError{decision.error()});
    if (!decision->Allowed) {
      RecordGovernanceAdmission(ctx, opts.Recorder.get(), name, identity, clients::kServerAdd, "", *decision);
      return MakeError(AdmissionBlockedError{*decision});
    }
    if (!decision->RuleName.empty()) {
      RecordGovernanceAdmission(ctx, opts.Recorder.get(), name, identity, clients::kServerAdd, "", *decision);
    }
  }

  // Checked after admission, so a blocked server reports the block rather than missing variables;
  // AllowMissingRequiredEnv lets the add go ahead anyway.
  if (auto missing = MissingRequiredEnv(entry, req.Env); !missing.empty() && !req.AllowMissingRequiredEnv) {
    return MakeError(MissingEnvError{entry.Name, std::move(missing), entry.OptionalEnv});
  }

  servers::ServerInfo info;
  info.Name = name;
  info.Command = built->Command;
  info.Args = built->Args;
  info.URL = built->URL;
  info.Env = built->Env;
  info.Headers = built->Headers;
  info.Description = built->Description;
  info.Source = built->Source;
  info.ManagedBy = built->ManagedBy;
  info.ClientID = built->ClientID;
  info.ClientSecret = built->ClientSecret;
  info.Enabled = built->Enabled;
  // Extra comes from the request as plain strings, not from the YAML nodes in built.
  info.Extra = req.Extra;
  auto st = opts.NoSave ? manager.AddWithoutSave(name, info) : manager.Add(name, info);
  if (!st) return MakeError(SaveError{st.error()});

  AddResult added;
  added.ServerName = name;
  added.Entry = entry;
  // built is moved only after info has copied its fields.
  added.Upstream = std::move(*built);
  return added;
}

}  // namespace orvik::serveradd
