// The `add` command: a connector from a registry (an exact identifier, a
// coordinate or a short name the user picks from) or from a URL; required
// variables and tokens are asked for, a command connector is test-started
// once the user agreed, a remote one probed for authentication, governance
// admission enforced, the connector saved and an OAuth connector signed in.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/cmdline/command.h"

namespace orvik::servers {
class Manager;
}

namespace orvik::cli::commands {

// AddOutput is where the command writes and how it asks; tests replace it.
struct AddOutput {
  std::function<void(std::string_view)> out;
  // readLine reads one line of standard input (the connector name prompt).
  std::function<base::Result<std::string>()> readLine;
  // readSecret reads one line without echo when standard input is a
  // terminal (required variables and tokens are often keys).
  std::function<base::Result<std::string>()> readSecret;
  std::function<base::Result<bool>(const std::string& question)> confirm;
  // selectIndex returns the chosen index, -1 when cancelled.
  std::function<base::Result<int>(const std::string& title, const std::vector<std::string>& options)> selectIndex;
};

// AddCmd builds `add <connector|url>`.
std::unique_ptr<cmdline::Command> AddCmd();

// `runAdd` sends a URL argument to runAddURL and anything else to the
// registry path; returns the exit code: 0 for an add or a cancelled choice,
// 1 for every failure (its line already written).
int runAdd(const base::Context& ctx, const std::string& arg, const std::string& name, bool disabled, bool yes,
           const std::string& config_path, const AddOutput& output);
int runAddFromRegistry(const base::Context& ctx, const std::string& arg, const std::string& name, bool disabled,
                       bool yes, const std::string& config_path, const AddOutput& output);
int runAddURL(const base::Context& ctx, const std::string& url, const std::string& name, bool disabled, bool yes,
              const std::string& config_path, const AddOutput& output);

// `extractNameFromURL` names a URL connector: an IP host with "." and ":"
// turned into "-", else the first host label that is not api, mcp, www or
// server (the first label when all are); "" for no host.
std::string extractNameFromURL(std::string_view url);

// `authProbe` is what the connection test found out.
struct authProbe {
  std::map<std::string, std::string> headers;  // the token header, when one was typed
  bool oauth = false;
};

// `testConnectionAndPromptForAuth` probes url and asks for a token when the
// endpoint wants one (never printed).
authProbe testConnectionAndPromptForAuth(const base::Context& ctx, const std::string& name, const std::string& url,
                                         const std::string& config_path, const AddOutput& output);

// `handlePostAddOAuth` signs an enabled OAuth connector in (or tells how
// for a disabled one); false when a sign-in was attempted and failed.
bool handlePostAddOAuth(const base::Context& ctx, servers::Manager& manager, const std::string& name,
                        const std::string& config_path, bool oauth, bool disabled, const AddOutput& output);

// TerminalAddOutput writes to stdout and asks on the terminal.
AddOutput TerminalAddOutput();

}  // namespace orvik::cli::commands
