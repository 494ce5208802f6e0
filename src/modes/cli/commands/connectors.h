// The `connectors` command (alias `servers`): lists the connectors of the
// gateway configuration and adds, removes, enables and disables them by
// name through the configured-servers manager. Output goes to standard
// output; a failure prints one "Error: " line and ends with exit code 1.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/cmdline/command.h"

namespace orvik::cli::commands {

// ConnectorsCmd builds the `connectors` command tree.
std::unique_ptr<cmdline::Command> ConnectorsCmd();

// ConnectorsOutput is where the connectors commands write.
struct ConnectorsOutput {
  std::function<void(std::string_view)> out;
  std::function<void(std::string_view)> err;
  // confirm asks a yes/no question on the terminal: true to go on, false
  // when the user declines or aborts, an error when it cannot be shown.
  std::function<base::Result<bool>(const std::string& title, const std::string& description)> confirm;
  // width is the terminal's width in cells, 0 when not a terminal.
  int width = 0;
};

// Each returns the process exit code.
int runConnectorsList(const ConnectorsOutput& output);
int runConnectorsAdd(const std::string& name, const std::string& command, const std::string& args,
                     const std::string& url, bool disabled, const std::string& description,
                     const std::vector<std::string>& env, const ConnectorsOutput& output);
int runConnectorsRemove(const base::Context& ctx, const std::string& name, bool force,
                        const ConnectorsOutput& output);
int runConnectorsEnable(const std::string& name, const std::string& config_path, const ConnectorsOutput& output);
int runConnectorsDisable(const std::string& name, const std::string& config_path, const ConnectorsOutput& output);

}  // namespace orvik::cli::commands
