// The file operations every agent adapter shares: reading a JSON server
// list into common form, the merge-write that replaces only the server list
// of a JSON file, the guarded rewrite every agent-file write goes through,
// timestamped backups and their pruning, and two JSON helpers.
//
// Agents' files belong to the user and may be written by several gateway
// processes and commands at once. `rewriteAgentFile` therefore holds an
// advisory lock on the file while it re-reads it, refuses to go on when the
// edit fails (an unparsable file is never written), makes sure a backup of
// the bytes it is about to replace exists, and replaces the file atomically,
// keeping its permission bits and owner.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/result.h"
#include "lib/base/time.h"
#include "lib/json/value.h"
#include "src/clients/detector.h"

namespace orvik::clients {

// `readJSONFile` reads the file and decodes it as strict JSON. Errors:
// "failed to read file: %w", "failed to parse JSON: %w".
base::Result<json::Value> readJSONFile(const std::string& path);

// `decodeClientConfig` reads a decoded document into common form: the
// server list under "mcpServers" (the key matched ignoring case), each
// server's keys matched ignoring case, unknown keys ignored, null as
// absent. A value of the wrong JSON type is an error naming where it is.
base::Result<ClientConfig> decodeClientConfig(const json::Value& doc);

// `readJSONClientConfig` is readJSONFile and decodeClientConfig; the latter's
// errors read "failed to parse JSON: %w".
base::Result<ClientConfig> readJSONClientConfig(const std::string& path);

// `mergeJSONMCPServers` is the text of current (an agent's JSON file, empty
// or "null" meaning an empty document) with its server list under
// list_key replaced by servers: members in byte order of their keys, two
// spaces per level, every other member's value kept token for token, each
// server re-using the members of its old entry that are not common keys.
// Errors: "failed to parse existing config: %w", "failed to marshal
// mcpServers: %w", "failed to marshal JSON: %w".
base::Result<std::string> mergeJSONMCPServers(std::string_view current,
                                              const std::map<std::string, MCPServerConfig>& servers,
                                              std::string_view list_key = "mcpServers");

// `mergeJSONServerList` is mergeJSONMCPServers for a server list of another
// shape: each entry's members as given (in that order), then the members of
// its old entry whose keys are not among managed_keys (matched ignoring
// case). Encoding failures of the list are wrapped with marshal_error.
base::Result<std::string> mergeJSONServerList(std::string_view current, std::string_view list_key,
                                              const std::map<std::string, json::Object>& servers,
                                              const std::vector<std::string>& managed_keys,
                                              std::string_view marshal_error);

// `AgentFileEdit` computes the new content from the current one (nullopt:
// the file does not exist). nullopt as result means "write nothing".
using AgentFileEdit =
    std::function<base::Result<std::optional<std::string>>(const std::optional<std::string>& current)>;

// `rewriteAgentFile` is the one way an agent file is written:
//  1. symbolic links are followed to the file they reach (the link stays);
//     missing parent directories are created with 0755;
//  2. an exclusive advisory lock is taken on that file (an absent file is
//     created empty, 0600, to carry the lock; the lock is retaken when the
//     file was replaced while waiting), so concurrent writers take turns;
//  3. the file is read under the lock and handed to edit; an edit error is
//     returned and nothing is written;
//  4. when the new bytes differ, a backup of the current bytes is ensured
//     (`ensureConfigBackup`) unless the file was absent; a backup failure
//     stops the write;
//  5. the file is replaced atomically, keeping its permission bits (0600
//     for a new file) and, where permitted, its owner and group.
// Errors: "failed to lock %s: %w", "failed to read existing config: %w",
// "failed to back up %s: %w", "failed to write %s: %w", or edit's own.
base::Status rewriteAgentFile(const std::string& path, const AgentFileEdit& edit);

// `agentFileLock` holds rewriteAgentFile's lock on one agent file across
// several calls, for a read-modify-write that spans a fresh read and the
// write. While the holder's thread holds it, rewriteAgentFile of that file
// on the same thread uses it instead of waiting for itself. It covers one
// write: the write replaces the file, after which other writers lock the
// new one.
class agentFileLock {
 public:
  virtual ~agentFileLock() = default;
};
// `lockAgentFileFor` waits for the lock on the file path reaches (links
// followed). A missing file is not created and the guard then holds
// nothing. Error: "failed to lock %s: %w".
base::Result<std::unique_ptr<agentFileLock>> lockAgentFileFor(const std::string& path);

// `updateJSONFileMCPServers` is the merge-write of servers into path under
// "mcpServers", through rewriteAgentFile.
base::Status updateJSONFileMCPServers(const std::string& path, const std::map<std::string, MCPServerConfig>& servers);

// `writeJSONMCPServers` writes config's list (an absent map as empty).
base::Status writeJSONMCPServers(const std::string& path, const ClientConfig& config);

// `atomicWriteFile` writes data through atomicfile::WriteFile with links
// resolved, the existing permission bits kept (0600 for a new file) and
// missing directories created with 0755; the owner and group of a file that
// existed are put back where the process may do so.
base::Status atomicWriteFile(const std::string& path, std::string_view data);

// `copyFile` copies src over dst with src's permission bits (0600 when
// unknown), links of dst resolved, missing directories created with 0755.
base::Status copyFile(const std::string& src, const std::string& dst);

// `backupConfigFile` copies path to path + ".backup." + local time
// "YYYYMMDD-HHMMSS" beside it (the link's directory for a link; the content
// is the target's) and prunes to the newest five. A second backup within the
// same second gets ".1", ".2", ... after the time stamp; an existing backup
// is never replaced. Errors: "config file does not exist", "failed to
// create backup: %w".
base::Result<std::string> backupConfigFile(const std::string& path);

// `ensureConfigBackup` returns the newest backup of path when it holds
// exactly data, else makes a new one holding data (mode `mode`) and prunes.
base::Result<std::string> ensureConfigBackup(const std::string& path, std::string_view data, unsigned mode);

// `findConfigBackups` lists path's backups, newest first: regular files
// beside it named base + ".backup." + a valid time stamp, optionally
// followed by "." and a counter.
std::vector<std::string> findConfigBackups(const std::string& path);

// `pruneConfigBackups` deletes all but the newest `keep` backups of path
// (by the time in their names), except, for a file of one of the agents, an
// older backup holding a server that neither the file nor a newer kept
// backup holds (uninstall may still restore it from there); keep below 1
// does nothing; never fails.
void pruneConfigBackups(const std::string& path, int keep);

// `backupClock` is the clock backups are named by (replaceable in tests).
std::function<base::Time()>& backupClock();

// `parseableJSONC`: data is valid JSON once comments and trailing commas
// are blanked.
bool parseableJSONC(std::string_view data);

// `jsonPathKeyEscaper` escapes a server name to stand as one key of a
// dotted path: a backslash before each "\", ".", "*", "?", "#", "|", "@".
std::string jsonPathKeyEscaper(std::string_view name);

}  // namespace orvik::clients
