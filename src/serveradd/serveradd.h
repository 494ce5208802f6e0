// Package serveradd: the one pipeline by which a connector is added, shared
// by the terminal, the management tools and the workspace-profile seeding.
//
// `Resolve` turns what the user typed (a URL, "npm:<package>", a qualified
// identifier or a short name) into one registry entry and changes nothing;
// `Apply` turns that entry into a configured connector under the
// environment rules and governance admission.
//
//   auto r = serveradd::Resolve(ctx, req);
//   if (!r) { if (base::As<serveradd::SelectionRequiredError>(r.error())) ...; }
//   auto added = serveradd::Apply(ctx, *r, {.Request = req, .Config = cfg, .ConfigPath = path});
//
// Callers tell outcomes apart by the error's payload type (`base::As<T>`);
// each error's message is the text its type documents.
//
// Thread safety: Resolve keeps no state; Apply changes the given Config and
// must not run concurrently on one Config.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "src/clients/server_admission.h"
#include "src/config/config.h"
#include "src/registry/registry.h"

namespace orvik::servers {
struct ServerInfo;
}

namespace orvik::serveradd {

// `AddRequest` is one add request; Resolve reads only Server and CustomName.
struct AddRequest {
  std::string Server;      // what the user typed; surrounding blanks ignored
  std::string CustomName;  // empty: derive the name
  std::map<std::string, std::string> Env;
  std::map<std::string, std::string> Headers;
  std::string ClientID;
  bool Disabled = false;
  std::vector<config::ProfileConfigValue> ConfigValues;
  std::string ClientSecret;
  std::map<std::string, std::string> Extra;
  std::string ManagedBy;
  bool AllowMissingRequiredEnv = false;
  std::string DescriptionNote;
};

// `ResolveResult` is the entry to add.
struct ResolveResult {
  registry::ServerEntry Entry;
  bool FromURLInput = false;  // built from a URL, not found in a registry
};

// Resolve's error payloads.
struct InvalidURLError {};      // "invalid URL"
struct NameRequiredError {};    // "server name required"
struct RegistryLookupError {    // the cause's text
  base::Error Err;
};
struct RegistrySearchError {  // the cause's text
  base::Error Err;
};
struct NotFoundError {  // "server %q not found"
  std::string Server;
};
struct SelectionRequiredError {  // "no exact match for %q; %d candidate(s) require explicit selection"
  std::string Query;
  std::vector<registry::SearchResult> Candidates;
};
struct SchemeRequiredError {  // "%q looks like a URL missing its scheme; retry with %q"
  std::string Input;
  std::string Suggested;
};
// InvalidPackageError: a package identifier that could be read as an
// option or is no valid package name ("invalid package name %q"). Such a
// name is never placed on a command line.
struct InvalidPackageError {
  std::string Identifier;
};

// Apply's error payloads.
struct EnvValidationError {  // "environment variables are not allowed: a, b"
  std::vector<std::string> Rejected;
};
struct ConfigValueError {  // "config values are not allowed: a, b"
  std::vector<std::string> Rejected;
};
struct AdmissionCheckError {  // the cause's text
  base::Error Err;
};
struct AdmissionBlockedError {  // the decision's BlockMessage
  clients::ServerAdmission Decision;
};
struct MissingEnvError {  // "missing required environment variables: a, b"
  std::string EntryName;
  std::vector<std::string> Missing;
  std::optional<std::map<std::string, std::string>> OptionalEnv;
};
struct SaveError {  // the cause's text
  base::Error Err;
};

// Constructors of the errors above with their texts.
base::Error MakeError(InvalidURLError e);
base::Error MakeError(NameRequiredError e);
base::Error MakeError(RegistryLookupError e);
base::Error MakeError(RegistrySearchError e);
base::Error MakeError(NotFoundError e);
base::Error MakeError(SelectionRequiredError e);
base::Error MakeError(SchemeRequiredError e);
base::Error MakeError(InvalidPackageError e);
base::Error MakeError(EnvValidationError e);
base::Error MakeError(ConfigValueError e);
base::Error MakeError(AdmissionCheckError e);
base::Error MakeError(AdmissionBlockedError e);
base::Error MakeError(MissingEnvError e);
base::Error MakeError(SaveError e);

// `registrySources` yields the sources Resolve asks, in asking order: by
// default a fresh official source and a fresh npm source. Replaceable.
extern std::function<std::vector<std::shared_ptr<const registry::Source>>()> registrySources;

// `IsURL`: begins with "http://" or "https://" (lower case only).
bool IsURL(std::string_view text);

// `Resolve` finds the entry for req.Server; see the error payloads above.
base::Result<ResolveResult> Resolve(const base::Context& ctx, const AddRequest& req);

// `missingSchemeSuggestion` offers a URL for input that looks like one
// typed without its scheme.
std::optional<std::string> missingSchemeSuggestion(std::string_view input);

// `ExtractNameFromURL`: the first host label that is not api, mcp, www or
// server; "" when none or the URL does not parse.
std::string ExtractNameFromURL(std::string_view url);

// ValidPackageName: an npm package name ("name" or "@scope/name", with an
// optional "@version"), or for scheme "pypi" a Python distribution name;
// never one that begins with "-".
bool ValidPackageName(std::string_view name, std::string_view scheme = "npm");

// SafeLaunchArgs checks the package of an "npx" command built from
// registry input and puts "--" before it, so the launcher reads it as a
// package and never as an option. Other commands are returned unchanged.
base::Result<std::vector<std::string>> SafeLaunchArgs(const std::string& command,
                                                      const std::vector<std::string>& args);

// `GovernanceRecorder` stores an admission decision.
class GovernanceRecorder {
 public:
  virtual ~GovernanceRecorder() = default;
  virtual base::Status RecordGovernanceAdmission(const base::Context& ctx, const std::string& server_name,
                                                 const std::string& server_identity, const std::string& operation,
                                                 const std::string& client_type, const std::string& action,
                                                 const std::string& reason, const std::string& rule_name,
                                                 const std::string& posture) = 0;
};

// `ApplyOptions` are the options of one Apply call.
struct ApplyOptions {
  AddRequest Request;
  std::shared_ptr<config::Config> Config;  // required
  std::string ConfigPath;
  clients::ServerAdmissionFunc Admission;  // empty: no check
  std::shared_ptr<GovernanceRecorder> Recorder;  // empty: no recording
  bool NoSave = false;
};

// `AddResult` is a successful add or skip.
struct AddResult {
  std::string ServerName;
  registry::ServerEntry Entry;
  config::UpstreamServer Upstream;  // empty when skipped
  bool Skipped = false;
  std::string SkipReason;
};

// `Apply` adds the resolved entry; a skip (the name exists) is a success.
base::Result<AddResult> Apply(const base::Context& ctx, const ResolveResult* result, ApplyOptions opts);

// `ServerName` is the connector name of a resolved entry.
std::string ServerName(const ResolveResult* result, const std::string& custom_name);

// `BuildUpstreamServer` is the connector entry to store.
base::Result<config::UpstreamServer> BuildUpstreamServer(const registry::ServerEntry& entry, const AddRequest& req);

// `RouteConfigValues` moves a profile's typed values into Env, Extra,
// ClientID and ClientSecret, or refuses them all (ConfigValueError).
base::Result<AddRequest> RouteConfigValues(AddRequest req);

// `ValidateEnvVars` returns the refused names: every name on the deny list
// of code-injection and launcher variables (compared in upper case, also
// for entries that declare their own variables), and, for an entry that
// declares variables, every name it does not declare.
std::vector<std::string> ValidateEnvVars(const std::map<std::string, std::string>& env,
                                         const registry::ServerEntry& entry);

// IsDeniedEnvVar: the name, in upper case, is on the deny list.
bool IsDeniedEnvVar(std::string_view name);

// `MissingRequiredEnv`: the entry's RequiredEnv, in order, missing or empty
// in env.
std::vector<std::string> MissingRequiredEnv(const registry::ServerEntry& entry,
                                            const std::map<std::string, std::string>& env);

// `collisionDetail`: " (command: X)", " (url: X)" or "".
std::string collisionDetail(const servers::ServerInfo* existing);

// `RecordGovernanceAdmission` records a decision; failures only warn.
void RecordGovernanceAdmission(const base::Context& ctx, GovernanceRecorder* recorder, const std::string& server_name,
                               const std::string& identity, const std::string& operation,
                               const std::string& client_type, const clients::ServerAdmission& decision);

}  // namespace orvik::serveradd
