// Repointing agents' gateway entries when the gateway's executable moves
// (for example to the user-owned managed copy that self-update keeps).
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "src/clients/detector.h"

namespace orvik::clients {

// `RewriteClientResult` is the outcome for one installed agent. Changed
// stays true when the backup or the write then failed; Err says which.
struct RewriteClientResult {
  ::orvik::clients::ClientType ClientType;
  std::string ClientName;
  bool Changed = false;
  std::string BackupPath;
  std::optional<base::Error> Err;
};

// `RewriteOrvikCommandPathInConfig` decides without touching files: true
// and a copy whose `orvik` entry runs new_path when that entry's command is
// the gateway's, equals one of old_paths byte for byte and is not new_path.
std::pair<bool, std::optional<ClientConfig>> RewriteOrvikCommandPathInConfig(
    const std::optional<ClientConfig>& config, const std::vector<std::string>& old_paths, const std::string& new_path);

// `RewriteOrvikCommandPath` repoints every installed agent that needs it,
// backing each file up first when backup is set. Errors per agent: "client
// detector not found", "backup config: %w" (the file is then untouched),
// "write config: %w"; a detection failure is one result holding only it.
std::vector<RewriteClientResult> RewriteOrvikCommandPath(const base::Context& ctx,
                                                         const std::vector<std::string>& old_paths,
                                                         const std::string& new_path, bool backup);

}  // namespace orvik::clients
