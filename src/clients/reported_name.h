// What an agent says about itself in the MCP initialize handshake: cleaning
// the reported client name and version, and recognising the agent type.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace orvik::clients {

// ClientType names one supported AI agent ("claude_desktop", "cursor", ...).
using ClientType = std::string;

// `SanitizeReportedName` cleans a reported client name or version: Unicode
// NFKC, characters of the categories Cc, Cf, Cs, Co and Cn dropped, cut after
// the first 128 remaining characters, white space trimmed at both ends.
// Invalid UTF-8 is replaced with U+FFFD first. Never fails.
std::string SanitizeReportedName(std::string_view text);

// `ClientTypeForReportedName` maps a reported client name (trimmed,
// lower-cased) to the agent type, or nullopt for a name it does not know.
std::optional<ClientType> ClientTypeForReportedName(std::string_view name);

}  // namespace orvik::clients
