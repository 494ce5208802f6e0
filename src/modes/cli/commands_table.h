#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "lib/cmdline/command.h"
#include "src/modes/cli/cli.h"

namespace orvik::cli {

// CommandConstructor builds one top-level command for the build.
using CommandConstructor = std::function<std::unique_ptr<cmdline::Command>(const BuildInfo&)>;

// TopLevelCommands lists the constructors of the top-level commands in
// registration order.
const std::vector<CommandConstructor>& TopLevelCommands();

// The commands this package builds itself.
std::unique_ptr<cmdline::Command> GatewayServerCmd();
std::unique_ptr<cmdline::Command> HubCmd();

}  // namespace orvik::cli
