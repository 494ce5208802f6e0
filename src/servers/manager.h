// Package servers: the configured-servers manager.
//
// `Manager` lists, adds, removes, enables and disables connectors (the
// `upstream` entries of the gateway configuration) and sets their
// credentials. Every change that writes the file goes through
// config::UpdateConfigFile: under the configuration file lock it reloads
// the file, checks and changes the fresh copy and saves it, so a check
// ("does the name exist?") and the change it guards are one locked step and
// writers in other processes never lose each other's changes. After a
// successful save the changed entry is also put into the manager's own
// configuration, which callers may share.
//
//   auto m = servers::NewManager();
//   if (!m) return m.error();
//   if (auto st = m->Enable("filesystem"); !st) return st.error();
//
// Thread safety: a Manager has no lock of its own; threads that share its
// configuration coordinate themselves.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/yaml/node.h"
#include "src/config/config.h"

namespace orvik::servers {

// `ServerStatus` is "enabled" or "disabled".
using ServerStatus = std::string;
inline constexpr const char* kStatusEnabled = "enabled";
inline constexpr const char* kStatusDisabled = "disabled";

// `ServerInfo` is one connector as the manager shows it: a copy; changing
// it changes nothing until it is passed to Add.
struct ServerInfo {
  std::string Name;
  std::string Command;
  std::vector<std::string> Args;
  std::string URL;
  std::map<std::string, std::string> Env;
  std::map<std::string, std::string> Headers;
  std::string Description;
  std::string Source;
  std::string ManagedBy;
  std::string ClientID;
  std::string ClientSecret;  // never in a JSON form of the record
  // Extra is the entry's other keys as text (never in a JSON form).
  std::map<std::string, std::string> Extra;
  // ExtraValues holds the same keys with their YAML values as read, so a
  // record passed back to Add unchanged writes numbers as numbers and lists
  // as lists. A key whose Extra text was changed is written as that text.
  std::map<std::string, yaml::Node> ExtraValues;
  bool Enabled = false;
  ServerStatus Status = kStatusDisabled;
};

// ErrServerExists: AddIfAbsent found the name already configured.
extern const base::Error ErrServerExists;  // "server already exists"

class Manager {
 public:
  Manager(std::shared_ptr<config::Config> cfg, std::string path)
      : config(std::move(cfg)), configPath(std::move(path)) {}

  const std::string& ConfigPath() const { return configPath; }
  const std::shared_ptr<config::Config>& GetConfig() const { return config; }

  bool Exists(const std::string& name) const;
  int Count() const;
  int EnabledCount() const;
  // List returns every connector, sorted by config::LessUpstreamName.
  std::vector<ServerInfo> List() const;
  std::optional<ServerInfo> Get(const std::string& name) const;

  // Add stores (or replaces) the connector and saves. Errors: "either
  // command or url is required", "cannot specify both command and url", and
  // a refusal when another connector's name maps to the same credential
  // file name.
  base::Status Add(const std::string& name, const ServerInfo& info);
  // AddIfAbsent is Add that refuses, in the same locked step, a name the
  // file already has: the error wraps ErrServerExists.
  base::Status AddIfAbsent(const std::string& name, const ServerInfo& info);
  // AddWithoutSave makes the same change to the manager's configuration
  // only, for callers that save it themselves.
  base::Status AddWithoutSave(const std::string& name, const ServerInfo& info);
  // Remove deletes the connector, saves, then deletes its token and client
  // files (a failure there is only a logged warning, handed to the caller
  // through credentials_error when given).
  base::Status Remove(const base::Context& ctx, const std::string& name,
                      std::optional<base::Error>* credentials_error = nullptr);
  base::Status Enable(const std::string& name);
  base::Status Disable(const std::string& name);
  // SetToken makes the headers exactly "Authorization: Bearer <token>".
  base::Status SetToken(const std::string& name, const std::string& token);
  base::Status SetHeaders(const std::string& name, std::map<std::string, std::string> headers);

 private:
  // Change runs one locked reload-change-save of the file; the change
  // returns the entry as it now stands (none for a removal), which is then
  // put into the manager's configuration under name.
  base::Status Change(const std::string& name,
                      const std::function<base::Result<std::optional<config::UpstreamServer>>(config::Config&)>& fn);

  std::shared_ptr<config::Config> config;
  std::string configPath;
};

// `NewManager` loads the configuration by the search order (defaults when
// no file exists). Error: "failed to load config: %w".
base::Result<Manager> NewManager();
// `NewManagerWithConfig` wraps a configuration the caller holds.
Manager NewManagerWithConfig(std::shared_ptr<config::Config> cfg, std::string path);
// newManagerForConfig loads path (empty: the search order) and returns the
// load error unchanged.
base::Result<Manager> newManagerForConfig(const std::string& path);

// extraStrings is the text form of extra values: text unchanged, numbers
// as their digits, true or false, lists as their items in brackets.
std::map<std::string, std::string> extraStrings(const std::map<std::string, yaml::Node>& extra);
std::string ExtraText(const yaml::Node& value);

// CredentialFileName is the file a connector's token and client
// registration are stored in: its safe name segment plus ".json".
std::string CredentialFileName(const std::string& name);

// removeServerSecrets deletes the connector's token and client files in the
// current profile; a missing file is no error.
base::Status removeServerSecrets(const std::string& name);

}  // namespace orvik::servers
