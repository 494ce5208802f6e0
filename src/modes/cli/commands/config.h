// The `config` command: a connector's token or one of its headers, the
// workspace deploy key, the device e-mail and the drift-enforcement mode,
// each changed under the configuration file lock; `get` and `path` read.
// `set` and `get` print failures on stderr, the rest everything on stdout;
// every failure ends with exit code 1.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "lib/base/result.h"
#include "lib/cmdline/command.h"

namespace orvik::cli::commands {

std::unique_ptr<cmdline::Command> ConfigCmd();

// ConfigOutput is where the subcommands write and how they read; tests
// replace it.
struct ConfigOutput {
  std::function<void(std::string_view)> out, err;
  bool stdinIsTerminal = false;
  // readAll reads the whole of standard input; readLine one line (without
  // echo when it is a terminal).
  std::function<base::Result<std::string>()> readAll, readLine;
};

// Each returns the exit code.
int runConfigSet(const std::string& key, const std::string& value, const ConfigOutput& o);
int runConfigGet(const std::string& key, const ConfigOutput& o);
int runConfigSetToken(const std::string& name, const std::string& token, bool interactive,
                      const std::string& config_path, const ConfigOutput& o);
int runConfigSetHeader(const std::string& name, const std::string& header, const std::string& value,
                       const ConfigOutput& o);
int runConfigPath(const ConfigOutput& o);

// `normalizeAndValidateDeviceEmail`: trimmed, lower-cased, and one bare
// address (no display name, brackets or comment). Error: "device email
// must be a valid email address".
base::Result<std::string> normalizeAndValidateDeviceEmail(std::string_view text);

}  // namespace orvik::cli::commands
