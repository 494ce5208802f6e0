// The YAML form of the configuration records, for writers that show a part
// of a configuration as the file would hold it (the migrate preview, the
// diagnostics snapshot). Keys come in the order of the file; entries of maps
// in NaturalLess order; keys marked "left out when empty" are left out.
//
//   yaml::Node entry = config::EncodeYAML(server);   // command, args, env, ...
//   yaml::SortKeys(entry);                           // when a display wants sorted keys
#pragma once

#include "lib/base/result.h"
#include "lib/yaml/node.h"
#include "src/config/config.h"

namespace orvik::config {

base::Status DecodeYAML(const yaml::Node& n, ServerConfig& v);
base::Status DecodeYAML(const yaml::Node& n, ObservabilityConfig& v);
base::Status DecodeYAML(const yaml::Node& n, UpdateConfig& v);
base::Status DecodeYAML(const yaml::Node& n, GuardrailRuleConfig& v);
base::Status DecodeYAML(const yaml::Node& n, GuardrailsConfig& v);
base::Status DecodeYAML(const yaml::Node& n, AgentConfig& v);
base::Status DecodeYAML(const yaml::Node& n, DriftDetectionConfig& v);
base::Status DecodeYAML(const yaml::Node& n, UpstreamServer& v);
base::Status DecodeYAML(const yaml::Node& n, ProfileConfigValue& v);
base::Status DecodeYAML(const yaml::Node& n, ProfileEntry& v);
base::Status DecodeYAML(const yaml::Node& n, ProfileConfig& v);
base::Status DecodeYAML(const yaml::Node& n, LogShippingConfig& v);
base::Status DecodeYAML(const yaml::Node& n, HubConfig& v);
base::Status DecodeYAML(const yaml::Node& n, Config& v);

yaml::Node EncodeYAML(const ServerConfig& v);
yaml::Node EncodeYAML(const ObservabilityConfig& v);
yaml::Node EncodeYAML(const UpdateConfig& v);
yaml::Node EncodeYAML(const GuardrailRuleConfig& v);
yaml::Node EncodeYAML(const GuardrailsConfig& v);
yaml::Node EncodeYAML(const AgentConfig& v);
yaml::Node EncodeYAML(const DriftDetectionConfig& v);
yaml::Node EncodeYAML(const UpstreamServer& v);
yaml::Node EncodeYAML(const ProfileConfigValue& v);
yaml::Node EncodeYAML(const ProfileEntry& v);
yaml::Node EncodeYAML(const ProfileConfig& v);
yaml::Node EncodeYAML(const LogShippingConfig& v);
yaml::Node EncodeYAML(const HubConfig& v);
yaml::Node EncodeYAML(const Config& v);

}  // namespace orvik::config
