// The add command's registry path: resolve, choose, prompt, test-start,
// admit and save one connector.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/result.h"

namespace orvik::cli::commands {

// AddOutput is where the command writes and how it asks; tests replace it.
struct AddOutput {
  std::function<void(std::string_view)> out;
  // readSecret reads one line without echo (required variables are often
  // keys or tokens).
  std::function<base::Result<std::string>()> readSecret;
  std::function<base::Result<bool>(const std::string& question)> confirm;
  // selectIndex returns the chosen index, -1 when cancelled.
  std::function<base::Result<int>(const std::string& title, const std::vector<std::string>& options)> selectIndex;
};

// runAddFromRegistry runs the registry path of `add` for an argument that
// is no URL and returns the exit code: 0 for an add or a cancelled choice,
// 1 for every failure (its line already written).
int runAddFromRegistry(const base::Context& ctx, const std::string& arg, const std::string& name, bool disabled,
                       bool yes, const std::string& config_path, const AddOutput& output);

// TerminalAddOutput writes to stdout and asks on the terminal.
AddOutput TerminalAddOutput();

}  // namespace orvik::cli::commands
