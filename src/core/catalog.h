// Building blocks of the tool catalogue snapshot (Aggregator::
// ToolCatalogSnapshot): the same connectors with the same tools give
// byte-identical entries and hashes in every process, whatever order they
// are held in.
#pragma once

#include <string>
#include <vector>

#include "lib/mcp/protocol.h"
#include "src/core/upstream.h"
#include "src/identity/catalog.h"

namespace orvik::core {

// `sanitizeToolEntries` turns tool records into entries in their listing
// order: names, titles (falling back to the annotations' title) and
// descriptions cleaned and cut (256, 256, 2048 bytes); a tool whose cleaned
// name is empty is left out; read-only only when true, destructive as given.
std::vector<identity::ToolEntry> sanitizeToolEntries(const std::vector<mcp::Tool>& tools);
// `toolEntryLess` orders by name, title, description (bytes), then the
// ranks of read-only and destructive (absent 0, false 1, true 2).
bool toolEntryLess(const identity::ToolEntry& a, const identity::ToolEntry& b);
// `contentHash` is the hex SHA-256 of the entries in tool order, each as
// length-prefixed (8 bytes, big-endian) name, title and description and one
// rank byte per flag.
std::string contentHash(std::vector<identity::ToolEntry> entries);
// `rolledUpCatalogHash` is the hex SHA-256 of the (label, identity, content
// hash) triples, sorted, each part length-prefixed.
std::string rolledUpCatalogHash(const std::vector<identity::GatewayCatalogServer>& servers);

struct ServerInfo {
  std::string name;
  std::string version;
};
// `upstreamServerInfo` is the server name and version of the connector's
// initialize answer, cleaned to 256 bytes; empty without a session.
ServerInfo upstreamServerInfo(const UpstreamClient& client);

}  // namespace orvik::core
