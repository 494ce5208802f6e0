// Uninstall clean-up of agents' configuration files: every supported
// agent's file loses the gateway's entry and nothing else, and on request
// the user's own servers come back from the file's timestamped backups.
//
// The clean-up works on the file's text through each adapter's
// text-preserving edit (native_edit.h), takes no lock, and writes a file
// only when it still holds the bytes the edit was computed from; the
// written file is read back and verified. It makes no backup of its own and
// never changes or deletes one.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "src/clients/detector.h"
#include "src/clients/native_edit.h"

namespace orvik::clients {

// `CleanupConfigResult` is the outcome for one file.
struct CleanupConfigResult {
  std::string ClientName;
  std::string ConfigPath;
  // OrvikRemoved: the file no longer holds the gateway entry (removed and
  // verified by this run, or found gone on a re-read).
  bool OrvikRemoved = false;
  // RestoredCount: servers inserted by the write that was made and verified.
  int RestoredCount = 0;
  // RestoredFrom: the newest backup that supplied a restored server (before
  // the write: the newest usable backup); empty when restoring was not
  // asked for or no backup was usable.
  std::string RestoredFrom;
  // RestoredSources: every backup that supplied a restored server, newest
  // first.
  std::vector<std::string> RestoredSources;
  // BackupPaths: every backup of the file beside it, newest first.
  std::vector<std::string> BackupPaths;
  // Warnings: one line per backup passed over.
  std::vector<std::string> Warnings;
  std::optional<base::Error> Err;
};

// `cleanupFileStatus` is what the clean-up needs of a path's status
// (symbolic links followed).
struct cleanupFileStatus {
  bool exists = false;
  bool regular = false;
  uint64_t size = 0;
};

// The file operations of the clean-up, replaceable in tests. A missing file
// is a status with exists false, not an error.
using cleanupStatFunc = std::function<base::Result<cleanupFileStatus>(const std::string& path)>;
using cleanupReadFunc = std::function<base::Result<std::string>(const std::string& path)>;
using cleanupWriteFunc = std::function<base::Status(const std::string& path, std::string_view data)>;

// `cleanupTarget` is one file to clean.
struct cleanupTarget {
  configCleanupMutator* cleaner = nullptr;
  std::string name;
  std::string path;
  std::string key;
};

// `CleanupClientConfigs` cleans every supported agent's files with the real
// file operations and returns a result for each file with something to
// report, in the detector's order. It never fails as a whole.
std::vector<CleanupConfigResult> CleanupClientConfigs(const base::Context& ctx, bool restore);

// `cleanupClientConfigsWithFileOps` is the same over the given adapters and
// file operations.
std::vector<CleanupConfigResult> cleanupClientConfigsWithFileOps(
    const base::Context& ctx, const std::vector<std::shared_ptr<ClientDetector>>& adapters, bool restore,
    const cleanupStatFunc& stat, const cleanupReadFunc& read, const cleanupWriteFunc& write);

// `uniqueCleanupTargets` lists the adapters' clean-up paths (trimmed, empty
// ones skipped), a file named twice kept under the first adapter only. The
// targets point into the adapters, which must outlive them.
std::vector<cleanupTarget> uniqueCleanupTargets(const std::vector<std::shared_ptr<ClientDetector>>& adapters);

// `physicalConfigPathKey` is the absolute, link-resolved (when possible),
// lexically cleaned form of path: equal keys name the same file.
std::string physicalConfigPathKey(const std::string& path);

// `cleanupClientConfig` cleans one file.
CleanupConfigResult cleanupClientConfig(const base::Context& ctx, bool restore, const cleanupStatFunc& stat,
                                        const cleanupReadFunc& read, const cleanupWriteFunc& write,
                                        configCleanupMutator& cleaner, const std::string& name,
                                        const std::string& path);

// `usableNativeBackup` is one backup the adapter's edit accepts.
struct usableNativeBackup {
  std::string path;
  std::string data;
};

// `usableNativeBackups` reads the backups (newest first) and keeps every one
// the adapter's edit accepts; each one passed over adds a warning ("ignored
// unreadable backup %s: %v", "ignored invalid backup %s: %v"). All of them
// are kept, not only the newest: the newest is often taken after the
// user's servers had moved out of the file.
std::vector<usableNativeBackup> usableNativeBackups(configCleanupMutator& cleaner,
                                                    const std::vector<std::string>& backup_paths,
                                                    const cleanupReadFunc& read, std::vector<std::string>* warnings);

// `cleanupMutatorForPath` is the adapter of NewDetector's whose clean-up
// paths name the same file as path, or nullptr; `holder` keeps it alive.
configCleanupMutator* cleanupMutatorForPath(const std::string& path, std::shared_ptr<ClientDetector>* holder);

}  // namespace orvik::clients
