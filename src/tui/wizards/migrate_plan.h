// What a migration of agents' servers will do, worked out before anything
// is written, for `migrate`'s listings and for the migrate wizard: which
// rows the user chooses from, the name each server gets in the gateway,
// which agents are rewritten, and the texts that show every change.
//
// No server is dropped: a namesake with a different configuration is kept
// under a collision name, an existing connector is replaced only when the
// user chose so, and identical copies of one server in several agents are
// one row (migrating it takes every copy out of its agent).
#pragma once

#include <map>
#include <set>
#include <string>
#include <vector>

#include "src/clients/detector.h"
#include "src/clients/migrator.h"
#include "src/config/config.h"
#include "src/tui/components/diff.h"

namespace orvik::tui::wizards {

// migrationCandidate is one row: a server as found in its agent, with the
// name it will have in the gateway configuration.
struct migrationCandidate {
  clients::MigrationServer server;  // Name: the gateway name; SourceName(): the agent's
  // copies are the other agents holding an identical server of that name.
  std::vector<clients::ClientType> copies;
  // alreadyConfigured: the gateway holds it identically under its name;
  // migrating it only takes it out of its agents.
  bool alreadyConfigured = false;
  // existingDiffers: the gateway holds a different connector of that name,
  // which the user may choose to replace.
  bool existingDiffers = false;
  bool replace = false;

  bool renamed() const { return !server.OriginalName.empty(); }
};

// buildMigrationCandidates folds identical copies (same agent-side name and
// configuration) into the first row and names every row.
std::vector<migrationCandidate> buildMigrationCandidates(
    const std::vector<clients::MigrationServer>& discovered,
    const std::map<std::string, config::UpstreamServer>& existing);

// nameMigrationCandidates (re)assigns the gateway names from the rows'
// replace choices: a replacing row takes its own name; every other row
// keeps its name when free and otherwise gets "<name>-<agent>" ("-2", ...).
void nameMigrationCandidates(std::vector<migrationCandidate>& rows,
                             const std::map<std::string, config::UpstreamServer>& existing);

// toggleReplace flips the replace choice of row i (only where the gateway
// holds a different connector of its name); at most one row per name
// replaces. Returns whether anything changed.
bool toggleReplace(std::vector<migrationCandidate>& rows, size_t i,
                   const std::map<std::string, config::UpstreamServer>& existing);

// The plan's inputs from the chosen rows.
std::vector<clients::MigrationServer> chosenServers(const std::vector<migrationCandidate>& rows,
                                                    const std::vector<bool>& selected);
std::set<std::string> chosenReplacements(const std::vector<migrationCandidate>& rows, const std::vector<bool>& selected);
// chosenAgents are the agents rewritten: those holding a chosen server or an
// identical copy of it. Agents the user chose nothing from stay untouched.
std::set<clients::ClientType> chosenAgents(const std::vector<migrationCandidate>& rows,
                                           const std::vector<bool>& selected);
// onlyAgents keeps the clients whose type is in the set, in order.
std::vector<clients::Client> onlyAgents(const std::vector<clients::Client>& clients,
                                        const std::set<clients::ClientType>& types);

// loadExistingConnectors reads the gateway configuration's connectors
// without creating or locking anything; a missing file has none.
std::map<std::string, config::UpstreamServer> loadExistingConnectors(const std::string& config_path);

// migrationPreviewYAML is the document {upstream: {name: entry}} for the
// servers, secrets redacted, keys sorted, four-space indentation; empty
// when it cannot be encoded.
std::string migrationPreviewYAML(const std::vector<clients::MigrationServer>& servers);

// migrationChanges is every change shown before the migration: first
// "Orvik Config" (the replaced connectors before, the written ones after;
// "{}" when nothing is replaced), then one entry per rewritten agent (its
// server list before and after, one line per server; values of env and
// headers are never shown).
components::MultiConfigDiff migrationChanges(const std::vector<migrationCandidate>& rows,
                                             const std::vector<bool>& selected,
                                             const std::map<std::string, config::UpstreamServer>& existing,
                                             const std::vector<clients::Client>& agents,
                                             const std::string& orvik_path, const std::string& config_path);

// agentListChange is one agent's server list before and after a change,
// one line per server ("name: command args" or "name: url"; env and header
// values are never shown).
components::ConfigDiff agentListChange(const std::string& agent,
                                       const std::map<std::string, clients::MCPServerConfig>& before,
                                       const std::map<std::string, clients::MCPServerConfig>& after);

// candidateNote is the row's short remark ("already in Orvik", "kept as
// ...", ...), unstyled; empty when there is nothing to say.
std::string candidateNote(const migrationCandidate& row);

}  // namespace orvik::tui::wizards
