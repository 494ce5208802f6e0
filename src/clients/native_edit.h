// Text-preserving edits of agent files, for uninstall: take the gateway's
// entry out of a server list and, on request, put back servers from a
// backup, changing only those bytes. The JSON edit serves JSON with comments
// too.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>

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

// `stripJSONCObjectTrailingComma` drops a trailing comma of the object under
// list key (only when nothing but white space and comments follows it).
std::string stripJSONCObjectTrailingComma(std::string_view list_key, std::string_view data);

// `jsoncTriviaOnly`: the bytes are white space and complete comments only.
bool jsoncTriviaOnly(std::string_view bytes);

}  // namespace orvik::clients
