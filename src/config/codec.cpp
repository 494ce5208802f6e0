// The configuration file's YAML form: every record's keys in table order.
#include "src/config/codec.h"

#include "lib/yaml/codec.h"

#include "lib/yaml/emit.h"
#include "lib/yaml/parse.h"
#include "src/config/config.h"

namespace orvik::config {

namespace {

// Every key that DecodeYAML(UpstreamServer) names. EncodeYAML drops Extra keys found here, and
// ConfigSchema builds the upstream schema from this list. A key added to the decoder but not here
// would be flagged as unknown and could be written twice from Extra.
const char* const kUpstreamKeys[] = {"command",     "args",   "env",        "url",
                                     "headers",     "enabled", "description", "source",
                                     "managed_by",  "client_id", "client_secret"};

// An exact, case-sensitive search through the eleven names.
bool IsUpstreamKey(const std::string& k) {
  for (const char* known : kUpstreamKeys) {
    if (k == known) return true;
  }
  return false;
}

// Builder appends pairs in the order of the record's table.
class Builder {
 public:
  // Encodes value with yaml::Encode and appends it under key. Returning *this lets a record be
  // built as one chained expression.
  template <class T>
  Builder& Put(const char* key, const T& value) {
    node_.AppendPair(yaml::Node::String(key), yaml::Encode(value));
    return *this;
  }
  // A false present leaves the key out of the file entirely instead of writing an empty value.
  template <class T>
  Builder& PutIf(bool present, const char* key, const T& value) {
    if (present) Put(key, value);
    return *this;
  }
  // Moves the mapping out, so each Builder yields one record.
  yaml::Node Done() { return std::move(node_); }

 private:
  // Starts as an empty mapping, so a record whose every PutIf is false still emits {}.
  yaml::Node node_ = yaml::Node::Mapping();
};

}  // namespace

// Each DecodeYAML names the keys its record reads. That list must stay in step with the record's
// schema in ConfigSchema, or Unmarshal reports a key that is read as unknown.
base::Status DecodeYAML(const yaml::Node& n, ServerConfig& v) {
  return yaml::Fields(n).Field("name", v.Name).Field("log_level", v.LogLevel).Done();
}

base::Status DecodeYAML(const yaml::Node& n, ObservabilityConfig& v) {
  return yaml::Fields(n)
      .Field("enabled", v.Enabled)
      .Field("endpoint", v.Endpoint)
      .Field("service_name", v.ServiceName)
      .Done();
}

base::Status DecodeYAML(const yaml::Node& n, UpdateConfig& v) {
  return yaml::Fields(n).Field("enabled", v.Enabled).Field("check_interval", v.CheckInterval).Done();
}

base::Status DecodeYAML(const yaml::Node& n, GuardrailRuleConfig& v) {
  return yaml::Fields(n)
      .Field("guardrail_type", v.GuardrailType)
      .Field("enabled", v.Enabled)
      .Field("enforcement_mode", v.EnforcementMode)
      .Field("config", v.Config)
      .Done();
}

base::Status DecodeYAML(const yaml::Node& n, GuardrailsConfig& v) {
  return yaml::Fields(n).Field("rules", v.Rules).Done();
}

base::Status DecodeYAML(const yaml::Node& n, AgentConfig& v) {
  return yaml::Fields(n)
      .Field("provider", v.Provider)
      .Field("model", v.Model)
      .Field("base_url", v.BaseURL)
      .Field("system_prompt", v.SystemPrompt)
      .Field("max_tokens", v.MaxTokens)
      .Field("max_iterations", v.MaxIterations)
      .Done();
}

base::Status DecodeYAML(const yaml::Node& n, DriftDetectionConfig& v) {
  return yaml::Fields(n)
      .Field("enforcement", v.Enforcement)
      .Field("scan_interval", v.ScanInterval)
      .Field("terminate_bypassed", v.TerminateBypassed)
      .Done();
}

// Keys that are not listed go to Extra through Rest, decoded under their own name, and EncodeYAML
// writes them back beside the entry's fields.
base::Status DecodeYAML(const yaml::Node& n, UpstreamServer& v) {
  return yaml::Fields(n)
      .Field("command", v.Command)
      .Field("args", v.Args)
      .Field("env", v.Env)
      .Field("url", v.URL)
      .Field("headers", v.Headers)
      .Field("enabled", v.Enabled)
      .Field("description", v.Description)
      .Field("source", v.Source)
      .Field("managed_by", v.ManagedBy)
      .Field("client_id", v.ClientID)
      .Field("client_secret", v.ClientSecret)
      .Rest([&v](const std::string& key, const yaml::Node& value) {
        return yaml::DecodeValue(value, v.Extra[key]);
      })
      .Done();
}

base::Status DecodeYAML(const yaml::Node& n, ProfileConfigValue& v) {
  return yaml::Fields(n).Field("type", v.Type).Field("name", v.Name).Field("value", v.Value).Done();
}

base::Status DecodeYAML(const yaml::Node& n, ProfileEntry& v) {
  return yaml::Fields(n)
      .Field("name", v.Name)
      .Field("url", v.URL)
      .Field("source", v.Source)
      .Field("client_id", v.ClientID)
      .Field("server_identity_id", v.ServerIdentityID)
      .Field("origin", v.Origin)
      .Field("env", v.Env)
      .Field("enabled", v.Enabled)
      .Field("credential_mode", v.CredentialMode)
      .Field("status", v.Status)
      .Field("attempts", v.Attempts)
      .Field("config_values", v.ConfigValues)
      .Done();
}

// entries is a list of ProfileEntry records; the schema walks each item and reports paths such as
// hub.profile.entries[0].x.
base::Status DecodeYAML(const yaml::Node& n, ProfileConfig& v) {
  return yaml::Fields(n).Field("id", v.ID).Field("version", v.Version).Field("entries", v.Entries).Done();
}

base::Status DecodeYAML(const yaml::Node& n, LogShippingConfig& v) {
  return yaml::Fields(n).Field("interval", v.Interval).Done();
}

// Tokens and keys are decoded as plain fields like the rest; log_shipping and profile are nested
// records with decoders of their own.
base::Status DecodeYAML(const yaml::Node& n, HubConfig& v) {
  return yaml::Fields(n)
      .Field("enabled", v.Enabled)
      .Field("url", v.URL)
      .Field("gateway_id", v.GatewayID)
      .Field("access_token", v.AccessToken)
      .Field("refresh_token", v.RefreshToken)
      .Field("token_expiry", v.TokenExpiry)
      .Field("token_endpoint", v.TokenEndpoint)
      .Field("sync_token", v.SyncToken)
      .Field("sync_interval", v.SyncInterval)
      .Field("offline_mode", v.OfflineMode)
      .Field("workspace_id", v.WorkspaceID)
      .Field("deploy_key", v.DeployKey)
      .Field("device_email", v.DeviceEmail)
      .Field("log_shipping", v.LogShipping)
      .Field("profile", v.Profile)
      .Done();
}

base::Status DecodeYAML(const yaml::Node& n, Config& v) {
  return yaml::Fields(n)
      .Field("version", v.Version)
      .Field("server", v.Server)
      .Field("upstream", v.Upstream)
      .Field("observability", v.Observability)
      .Field("hub", v.Hub)
      .Field("update", v.Update)
      .Field("guardrails", v.Guardrails)
      .Field("agent", v.Agent)
      .Field("drift_detection", v.DriftDetection)
      .Done();
}

// Encoders write keys in the same order as the decoders list them. Put writes a field even when it
// is empty, while PutIf omits it.
yaml::Node EncodeYAML(const ServerConfig& v) {
  return Builder().Put("name", v.Name).Put("log_level", v.LogLevel).Done();
}

yaml::Node EncodeYAML(const ObservabilityConfig& v) {
  return Builder()
      .Put("enabled", v.Enabled)
      .Put("endpoint", v.Endpoint)
      .Put("service_name", v.ServiceName)
      .Done();
}

yaml::Node EncodeYAML(const UpdateConfig& v) {
  return Builder().Put("enabled", v.Enabled).Put("check_interval", v.CheckInterval).Done();
}

yaml::Node EncodeYAML(const GuardrailRuleConfig& v) {
  return Builder()
      .Put("guardrail_type", v.GuardrailType)
      .Put("enabled", v.Enabled)
      .Put("enforcement_mode", v.EnforcementMode)
      .Put("config", v.Config)
      .Done();
}

yaml::Node EncodeYAML(const GuardrailsConfig& v) { return Builder().Put("rules", v.Rules).Done(); }

yaml::Node EncodeYAML(const AgentConfig& v) {
  return Builder()
      .Put("provider", v.Provider)
      .Put("model", v.Model)
      .Put("base_url", v.BaseURL)
      .Put("system_prompt", v.SystemPrompt)
      .Put("max_tokens", v.MaxTokens)
      .Put("max_iterations", v.MaxIterations)
      .Done();
}

// terminate_bypassed is written only when it holds a value, so an unset setting is not emitted at
// all.
yaml::Node EncodeYAML(const DriftDetectionConfig& v) {
  return Builder()
      .Put("enforcement", v.Enforcement)
      .Put("scan_interval", v.ScanInterval)
      .PutIf(v.TerminateBypassed.has_value(), "terminate_bypassed", v.TerminateBypassed)
      .Done();
}

// command through description are always written; the four fields after them are written only when
// non-empty.
yaml::Node EncodeYAML(const UpstreamServer& v) {
  yaml::Node m = Builder()
                     .Put("command", v.Command)
                     .Put("args", v.Args)
                     .Put("env", v.Env)
                     .Put("url", v.URL)
                     .Put("headers", v.Headers)
                     .Put("enabled", v.Enabled)
                     .Put("description", v.Description)
                     .PutIf(!v.Source.empty(), "source", v.Source)
                     .PutIf(!v.ManagedBy.empty(), "managed_by", v.ManagedBy)
                     .PutIf(!v.ClientID.empty(), "client_id", v.ClientID)
                     .PutIf(!v.ClientSecret.empty(), "client_secret", v.ClientSecret)
                     .Done();
  // Extra keys sit beside the entry's own; one that repeats an own key
  // would make the file unreadable, so the field wins.
  yaml::Node extra = yaml::Encode(v.Extra);
  // The encoded map's children alternate key and value, hence the step of two. Example: Extra
  // {timeout: 5, url: x} gives [timeout, 5, url, x]. At i=0 the pair is appended; at i=2 it is
  // skipped because url is an own key.
  for (size_t i = 0; i + 1 < extra.children.size(); i += 2) {
    if (IsUpstreamKey(extra.children[i].value)) continue;
    m.AppendPair(std::move(extra.children[i]), std::move(extra.children[i + 1]));
  }
  return m;
}

yaml::Node EncodeYAML(const ProfileConfigValue& v) {
  return Builder().Put("type", v.Type).Put("name", v.Name).Put("value", v.Value).Done();
}

// name and enabled are always written. attempts is written only when non-zero, and the rest only
// when non-empty.
yaml::Node EncodeYAML(const ProfileEntry& v) {
  return Builder()
      .Put("name", v.Name)
      .PutIf(!v.URL.empty(), "url", v.URL)
      .PutIf(!v.Source.empty(), "source", v.Source)
      .PutIf(!v.ClientID.empty(), "client_id", v.ClientID)
      .PutIf(!v.ServerIdentityID.empty(), "server_identity_id", v.ServerIdentityID)
      .PutIf(!v.Origin.empty(), "origin", v.Origin)
      .PutIf(!v.Env.empty(), "env", v.Env)
      .Put("enabled", v.Enabled)
      .PutIf(!v.CredentialMode.empty(), "credential_mode", v.CredentialMode)
      .PutIf(!v.Status.empty(), "status", v.Status)
      .PutIf(v.Attempts != 0, "attempts", v.Attempts)
      .PutIf(!v.ConfigValues.empty(), "config_values", v.ConfigValues)
      .Done();
}

yaml::Node EncodeYAML(const ProfileConfig& v) {
  return Builder().Put("id", v.ID).Put("version", v.Version).Put("entries", v.Entries).Done();
}

yaml::Node EncodeYAML(const LogShippingConfig& v) { return Builder().Put("interval", v.Interval).Done(); }

// Tokens are written even when empty; token_endpoint, deploy_key, device_email and profile are
// written only when present.
yaml::Node EncodeYAML(const HubConfig& v) {
  return Builder()
      .Put("enabled", v.Enabled)
      .Put("url", v.URL)
      .Put("gateway_id", v.GatewayID)
      .Put("access_token", v.AccessToken)
      .Put("refresh_token", v.RefreshToken)
      .Put("token_expiry", v.TokenExpiry)
      .PutIf(!v.TokenEndpoint.empty(), "token_endpoint", v.TokenEndpoint)
      .Put("sync_token", v.SyncToken)
      .Put("sync_interval", v.SyncInterval)
      .Put("offline_mode", v.OfflineMode)
      .Put("workspace_id", v.WorkspaceID)
      .PutIf(!v.DeployKey.empty(), "deploy_key", v.DeployKey)
      .PutIf(!v.DeviceEmail.empty(), "device_email", v.DeviceEmail)
      .Put("log_shipping", v.LogShipping)
      .PutIf(v.Profile.has_value(), "profile", v.Profile)
      .Done();
}

// Sets the key order of the emitted file, from version first to drift_detection last.
yaml::Node EncodeYAML(const Config& v) {
  return Builder()
      .Put("version", v.Version)
      .Put("server", v.Server)
      .Put("upstream", v.Upstream)
      .Put("observability", v.Observability)
      .Put("hub", v.Hub)
      .Put("update", v.Update)
      .Put("guardrails", v.Guardrails)
      .Put("agent", v.Agent)
      .Put("drift_detection", v.DriftDetection)
      .Done();
}

// Errors from the emitter pass through unchanged to the caller.
base::Result<std::string> Marshal(const Config& cfg) { return yaml::Emit(EncodeYAML(cfg)); }

namespace {

// The keys the records read, as a tree, for naming the keys of a file that
// nothing reads (most often a typo, which would otherwise be dropped without
// a word). Free-form values (a rule's `config`, maps of texts) are leaves.
struct KeySchema;
// kValue is a leaf that is not looked into, and kRecord is a mapping checked against sub.
// kEachValue is a mapping from names to records like sub, as upstream is. kEachItem is a sequence
// of records like sub.
struct KeySpec {
  enum Shape { kValue, kRecord, kEachValue, kEachItem };
  const char* name;
  Shape shape = kValue;
  // Read only for kRecord, kEachValue and kEachItem, so any spec with one of those shapes must set
  // it.
  const KeySchema* sub = nullptr;
};
struct KeySchema {
  std::vector<KeySpec> keys;
};

// Function-local statics, built once on the first call. Each sub pointer names a static declared
// above it, and the returned root lives until the program ends.
const KeySchema& ConfigSchema() {
  // Built from kUpstreamKeys so that the schema and the encoder's collision check share one list.
  static const KeySchema upstream = [] {
    KeySchema s;
    for (const char* k : kUpstreamKeys) s.keys.push_back({k});
    return s;
  }();
  static const KeySchema server{{{"name"}, {"log_level"}}};
  static const KeySchema observability{{{"enabled"}, {"endpoint"}, {"service_name"}}};
  static const KeySchema log_shipping{{{"interval"}}};
  static const KeySchema config_value{{{"type"}, {"name"}, {"value"}}};
  static const KeySchema profile_entry{{{"name"},
                                        {"url"},
                                        {"source"},
                                        {"client_id"},
                                        {"server_identity_id"},
                                        {"origin"},
                                        {"env"},
                                        {"enabled"},
                                        {"credential_mode"},
                                        {"status"},
                                        {"attempts"},
                                        {"config_values", KeySpec::kEachItem, &config_value}}};
  static const KeySchema profile{{{"id"}, {"version"}, {"entries", KeySpec::kEachItem, &profile_entry}}};
  static const KeySchema hub{{{"enabled"},
                              {"url"},
                              {"gateway_id"},
                              {"access_token"},
                              {"refresh_token"},
                              {"token_expiry"},
                              {"token_endpoint"},
                              {"sync_token"},
                              {"sync_interval"},
                              {"offline_mode"},
                              {"workspace_id"},
                              {"deploy_key"},
                              {"device_email"},
                              {"log_shipping", KeySpec::kRecord, &log_shipping},
                              {"profile", KeySpec::kRecord, &profile}}};
  static const KeySchema update{{{"enabled"}, {"check_interval"}}};
  static const KeySchema rule{{{"guardrail_type"}, {"enabled"}, {"enforcement_mode"}, {"config"}}};
  static const KeySchema guardrails{{{"rules", KeySpec::kEachItem, &rule}}};
  static const KeySchema agent{
      {{"provider"}, {"model"}, {"base_url"}, {"system_prompt"}, {"max_tokens"}, {"max_iterations"}}};
  static const KeySchema drift{{{"enforcement"}, {"scan_interval"}, {"terminate_bypassed"}}};
  // Mirrors the Field list of DecodeYAML(Config); hub and guardrails nest deeper through their own
  // schemas.
  static const KeySchema root{{{"version"},
                               {"server", KeySpec::kRecord, &server},
                               {"upstream", KeySpec::kEachValue, &upstream},
                               {"observability", KeySpec::kRecord, &observability},
                               {"hub", KeySpec::kRecord, &hub},
                               {"update", KeySpec::kRecord, &update},
                               {"guardrails", KeySpec::kRecord, &guardrails},
                               {"agent", KeySpec::kRecord, &agent},
                               {"drift_detection", KeySpec::kRecord, &drift}}};
  return root;
}

// Walks node against schema and appends the dotted path of each key the schema lacks, such as
// upstream.github.comand or hub.profile.entries[2].nmae. An unknown key is reported once per
// occurrence, and its value is not looked into. A node that is not a mapping, or whose pairs
// cannot be read, adds nothing.
void CollectUnknownKeys(const yaml::Node& node, const KeySchema& schema, const std::string& prefix,
                        std::vector<std::string>& out) {
  const yaml::Node& n = node.Resolve();
  if (!n.IsMapping()) return;
  auto pairs = yaml::internal::Pairs(n);
  if (!pairs) return;
  for (auto [k, v] : *pairs) {
    std::string key = yaml::internal::KeyText(*k);
    const KeySpec* spec = nullptr;
    // An exact, case-sensitive match, so Enabled under a record is reported even though enabled is
    // known.
    for (const KeySpec& s : schema.keys) {
      if (key == s.name) {
        spec = &s;
        break;
      }
    }
    if (!spec) {
      out.push_back(prefix + key);
      continue;
    }
    const yaml::Node& value = v->Resolve();
    switch (spec->shape) {
      case KeySpec::kValue:
        break;
      case KeySpec::kRecord:
        // prefix grows by the key and a dot, so nested keys read like hub.log_shipping.interval.
        CollectUnknownKeys(value, *spec->sub, prefix + key + ".", out);
        break;
      case KeySpec::kEachValue:
        // Each upstream entry is checked under its own name; an upstream value that is not a
        // mapping is skipped here.
        if (value.IsMapping()) {
          if (auto entries = yaml::internal::Pairs(value)) {
            for (auto [ek, ev] : *entries) {
              CollectUnknownKeys(*ev, *spec->sub, prefix + key + "." + yaml::internal::KeyText(*ek) + ".", out);
            }
          }
        }
        break;
      case KeySpec::kEachItem:
        if (value.IsSequence()) {
          for (size_t i = 0; i < value.children.size(); ++i) {
            // The index goes into the path in brackets, so a typo in the second rule reads as
            // guardrails.rules[1].enforcment.
            CollectUnknownKeys(value.children[i], *spec->sub, prefix + key + "[" + std::to_string(i) + "].", out);
          }
        }
        break;
    }
  }
}

}  // namespace

// Parse and decode errors return before any key is collected, so unknown_keys is left as it was.
// On success, keys are appended rather than replaced, and a null unknown_keys skips the walk.
base::Status Unmarshal(std::string_view text, Config& cfg, std::vector<std::string>* unknown_keys) {
  auto doc = yaml::Parse(text);
  if (!doc) return doc.error();
  if (auto st = yaml::Decode(*doc, cfg); !st) return st;
  if (unknown_keys) {
    const yaml::Node& d = doc->Resolve();
    // The root may be a document node, of which only the first child is walked, or it may be a
    // mapping itself.
    if (d.IsDocument() && !d.children.empty()) CollectUnknownKeys(d.children[0], ConfigSchema(), "", *unknown_keys);
    if (d.IsMapping()) CollectUnknownKeys(d, ConfigSchema(), "", *unknown_keys);
  }
  return base::Ok();
}

}  // namespace orvik::config
