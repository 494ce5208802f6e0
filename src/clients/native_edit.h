// Text-preserving edits of agent files, for uninstall: take the gateway's
// entry out of a server list and, on request, put back servers from
// backups, changing only those bytes (YAML files are re-encoded from a node
// tree that keeps comments and key order). The JSON edit serves JSON with
// comments too.
//
// Every edit reads nothing but its arguments and gives the same result for
// the same arguments. Backups are given newest first: a server missing from
// the file is taken from the newest backup that holds it.
#pragma once

#include <cstddef>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/result.h"
#include "src/clients/detector.h"

namespace orvik::clients {

// `nativeEntry` is what an edit needs to know of one server.
struct nativeEntry {
  std::string Command;  // empty when the server has none (or not a string)
};

// `nativeEditParams` are an adapter's fixed edit parameters.
struct nativeEditParams {
  std::string listKey;       // "mcpServers", "servers", "mcp", "context_servers", ...
  std::string commandField;  // "command", "cmd"
  bool commandIsList = false;
  bool withComments = false;
};

// `kStillHoldsGateway` is the error of an edit whose result would still hold
// the gateway entry (a second definition of it the edit cannot cut out),
// which must not pass for a removal.
inline constexpr const char* kStillHoldsGateway = "edited config still holds the Orvik entry";

// `nativeFormat` is the kind of edit an agent's file takes.
enum class nativeFormat { kJSON, kTOML, kYAML };

// `nativeEditSpec` is an adapter's format and parameters.
struct nativeEditSpec {
  nativeFormat format = nativeFormat::kJSON;
  nativeEditParams params;
};

// `nativeBackups` are the bytes of backups, newest first. An empty list
// restores nothing; an empty backup is a backup without servers.
using nativeBackups = std::vector<std::string_view>;

// `nativeEntries` reads the entries of a file in the format `spec` describes.
base::Result<std::map<std::string, nativeEntry>> nativeEntries(const nativeEditSpec& spec, std::string_view data);
// `editNative` edits a file in the format `spec` describes. RestoredPerBackup of the
// result holds how many servers each backup supplied, in the given order.
base::Result<nativeEdit> editNative(const nativeEditSpec& spec, std::string_view current, const nativeBackups& backups);

// `restorableServerNames` is the names of the servers in entries other than
// the gateway's own entry.
std::set<std::string> restorableServerNames(const std::map<std::string, nativeEntry>& entries);

// `configCleanupMutator` is what uninstall uses of an adapter: the files
// that may hold the gateway entry and the edit of their format.
class configCleanupMutator {
 public:
  virtual ~configCleanupMutator() = default;
  // `cleanupConfigPaths` lists the files that may hold the gateway entry.
  virtual std::vector<std::string> cleanupConfigPaths() = 0;
  // `cleanupEditSpec` is the adapter's format and edit parameters.
  virtual nativeEditSpec cleanupEditSpec() const = 0;

  // `cleanupNativeConfigFrom` runs the adapter's edit with backups (newest
  // first, possibly none).
  virtual base::Result<nativeEdit> cleanupNativeConfigFrom(std::string_view current, const nativeBackups& backups) {
    return editNative(cleanupEditSpec(), current, backups);
  }
  // `cleanupNativeConfig` is the edit with at most one backup.
  base::Result<nativeEdit> cleanupNativeConfig(std::string_view current, std::optional<std::string_view> backup) {
    return cleanupNativeConfigFrom(current, backup ? nativeBackups{*backup} : nativeBackups{});
  }
  // `cleanupNativeEntries` reads the servers of a file of this adapter.
  virtual base::Result<std::map<std::string, nativeEntry>> cleanupNativeEntries(std::string_view data) {
    return nativeEntries(cleanupEditSpec(), data);
  }
};

// `nativeJSONEntries` reads the servers under the list key. Blank data has
// none. Errors: "config is not valid JSONC", "config is not valid JSON",
// "%s is not an object" (the list key).
base::Result<std::map<std::string, nativeEntry>> nativeJSONEntries(const nativeEditParams& p, std::string_view data);

// `editNativeJSON` removes the gateway entry (the member `orvik` whose
// command is the gateway's) and, with backup bytes, appends every backup
// server whose name the file no longer holds (the backup's own gateway
// entry excepted), in byte order of the names, as the backup writes it.
// Without a gateway entry the data comes back unchanged. Errors: the
// reader's, "remove Orvik entry: %w", "backup entry %q has no complete
// native value", "restore native entry %q: %w", "edited config is invalid: %w".
base::Result<nativeEdit> editNativeJSON(const nativeEditParams& p, std::string_view current,
                                        std::optional<std::string_view> backup);

base::Result<nativeEdit> editNativeJSON(const nativeEditParams& p, std::string_view current,
                                        const nativeBackups& backups);

// `stripJSONCObjectTrailingComma` drops a trailing comma of the object under
// list key (only when nothing but white space and comments follows it).
std::string stripJSONCObjectTrailingComma(std::string_view list_key, std::string_view data);

// `jsoncTriviaOnly`: the bytes are white space and complete comments only.
bool jsoncTriviaOnly(std::string_view bytes);

// TOML: Codex and Grok. The reader decides what the file means; a line
// scanner finds where each server's tables lie, so they can be cut out or
// copied byte for byte.

// `byteSpan` is [start, end) of the data.
struct byteSpan {
  size_t start = 0;
  size_t end = 0;
  bool operator==(const byteSpan&) const = default;
};

// `tomlStringState` is the scanner's multi-line string state between lines.
enum class tomlStringState { kOutside, kMultiBasic, kMultiLiteral };

// `nativeTOMLEntries` reads the tables under the list key. Errors: "config
// is not valid TOML: %w", "%s is not a table", "server %q is not a table".
base::Result<std::map<std::string, nativeEntry>> nativeTOMLEntries(const nativeEditParams& p, std::string_view data);
// `editNativeTOML` cuts the gateway's sections out and appends the missing
// servers' sections of the backups (names in byte order per backup).
// Errors: the reader's, "orvik entry is not represented by native server
// table sections", "backup entry %q is not represented by native server
// table sections", "edited config is invalid: %w".
base::Result<nativeEdit> editNativeTOML(const nativeEditParams& p, std::string_view current,
                                        std::optional<std::string_view> backup);
base::Result<nativeEdit> editNativeTOML(const nativeEditParams& p, std::string_view current,
                                        const nativeBackups& backups);
// `tomlServerSections` maps each server name to its sections: from its
// header line (or a nested table's) to the next header line or the end.
std::map<std::string, std::vector<byteSpan>> tomlServerSections(std::string_view data, std::string_view list_key);
// `advanceTOMLStringState` is the state after scanning one line.
tomlStringState advanceTOMLStringState(std::string_view line, tomlStringState state);
// `tomlServerNameFromHeader` tells whether the trimmed line is a table
// header and which server (possibly none: empty) it belongs to.
std::pair<std::string, bool> tomlServerNameFromHeader(std::string_view trimmed_line, std::string_view list_key);
// `removeByteSpans` is data without the spans; overlapping or out-of-range
// spans are ignored.
std::string removeByteSpans(std::string_view data, std::vector<byteSpan> spans);

// YAML: Goose and Hermes, edited on a node tree that keeps comments and key
// order, and re-encoded with four spaces per level.

// `nativeYAMLEntries` reads the mapping under the list key. Errors: "config
// is not valid YAML: %w", "YAML document root is not a mapping", "%s is not
// a mapping".
base::Result<std::map<std::string, nativeEntry>> nativeYAMLEntries(const nativeEditParams& p, std::string_view data);
// `editNativeYAML` removes the gateway pair (with the comments attached to
// it) and appends copies of the backups' missing pairs in their order.
// Without a gateway entry the data comes back byte for byte. Errors: the
// reader's, "backup %s is not a mapping", "encode edited YAML: %w",
// "edited config is invalid: %w".
base::Result<nativeEdit> editNativeYAML(const nativeEditParams& p, std::string_view current,
                                        std::optional<std::string_view> backup);
base::Result<nativeEdit> editNativeYAML(const nativeEditParams& p, std::string_view current,
                                        const nativeBackups& backups);

}  // namespace orvik::clients
