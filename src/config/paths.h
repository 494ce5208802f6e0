// Profiles and the program's directories.
//
// A profile is an independent set of configuration and state under its own
// name; the default profile has the empty name. The command-line root sets
// it once with `SetProfile` before any command runs; everything else reads
// it. The path functions only compute paths; none creates a directory.
#pragma once

#include <string>
#include <string_view>

namespace orvik::config {

// `SetProfile` stores the sanitized form of name (`SanitizeProfile`) as the
// process-wide profile. When a non-empty name had to be changed it logs the
// warning "profile name contained unsafe characters and was sanitized" with
// the attributes `input` and `sanitized` through the default structured
// logger (lib/log). The empty name selects the default
// profile. Never fails; safe from any thread.
void SetProfile(std::string_view name);

// `Profile` is the current profile name, empty for the default profile.
std::string Profile();

// `SanitizeProfile` is `SafeSegment` with dot collapsing, then "_" in front
// of a result that begins with "-". The empty name stays empty.
std::string SanitizeProfile(std::string_view name);

// `RootDir` is the configuration root: `orvik` under XDG_CONFIG_HOME when
// that is set and not empty (taken as it is, relative or not), else
// `.config/orvik` under HOME, else `.config/orvik` relative to the working
// directory.
std::string RootDir();

// `StateRoot` is `orvik` under the user configuration directory
// (XDG_CONFIG_HOME when set and absolute, else `.config` under HOME), or
// `orvik` relative to the working directory when there is none.
std::string StateRoot();

// `DefaultConfigPath` is RootDir/[profiles/<profile>/]config.yaml.
std::string DefaultConfigPath();
// `StateDir` is StateRoot[/profiles/<profile>]: orvik.db, logs, crash.log
// and sync.log live there.
std::string StateDir();
// `TokenDir` and `ClientDir` hold connectors' OAuth token files and client
// registrations: RootDir[/profiles/<profile>]/tokens and .../clients.
std::string TokenDir();
std::string ClientDir();

}  // namespace orvik::config
