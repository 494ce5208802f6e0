/*
 * Works out a migration before anything is written. buildMigrationCandidates folds identical
 * copies of a server into one row, then nameMigrationCandidates gives every row its gateway name
 * using the migrator's deduplication. toggleReplace flips a row's replace choice and renames all
 * rows again, so names always follow the current choices. The chosen* helpers and migrationChanges
 * read a vector of booleans that runs parallel to the rows and stop at the shorter of the two.
 * migrationChanges builds the texts shown before the migration: the gateway's connectors before
 * and after, and each rewritten agent's server list.
 */
#include "src/tui/wizards/migrate_plan.h"

#include <algorithm>

#include "lib/yaml/codec.h"
#include "lib/yaml/emit.h"
#include "src/config/codec.h"

namespace orvik::tui::wizards {
namespace {

// Converts a gateway connector back into an agent entry so sameServerConfig can compare it with
// what an agent holds; only command, args, env, URL and headers are copied, so no other upstream
// field takes part in the comparison.
clients::MCPServerConfig asAgentEntry(const config::UpstreamServer& u) {
  clients::MCPServerConfig c;
  c.Command = u.Command;
  c.Args = u.Args;
  c.Env = u.Env;
  c.URL = u.URL;
  c.Headers = u.Headers;
  return c;
}

// Matches on the agent-side name and the configuration; the gateway name is ignored.
bool sameAgentServer(const clients::MigrationServer& a, const std::string& name, const clients::MCPServerConfig& cfg) {
  return a.SourceName() == name && clients::sameServerConfig(a.Config, cfg);
}

std::string emitUpstreamDocument(const std::map<std::string, config::UpstreamServer>& entries) {
  yaml::Node upstream = yaml::Node::Mapping();
  for (const auto& [name, u] : entries) {
    // Each entry is redacted before encoding, so secrets never reach the preview text; sorting
    // keeps the output stable between runs.
    upstream.AppendPair(yaml::Node::String(name), config::EncodeYAML(clients::RedactUpstreamSecretsForDisplay(u)));
  }
  yaml::Node doc = yaml::Node::Mapping();
  doc.AppendPair(yaml::Node::String("upstream"), std::move(upstream));
  yaml::SortKeys(doc, true);
  auto text = yaml::Emit(doc);
  // An emit failure gives an empty string rather than an error.
  return text ? *text : std::string();
}

// emitUpstream is "{}" for no entries, so a diff against it shows only
// what is added.
std::string emitUpstream(const std::map<std::string, config::UpstreamServer>& entries) {
  return entries.empty() ? "{}" : emitUpstreamDocument(entries);
}

// serverLine is one server of an agent's list as the change view shows it.
std::string serverLine(const std::string& name, const clients::MCPServerConfig& c) {
  // A URL takes precedence: a server with both URL and command shows only the URL. For example
  // "fs: npx -y pkg (env: 2)" shows the env count, never its values.
  std::string s = name + ": ";
  if (!c.URL.empty()) {
    s += c.URL;
  } else {
    s += c.Command;
    for (const auto& a : c.Args) s += " " + a;
  }
  if (!c.Env.empty()) s += " (env: " + std::to_string(c.Env.size()) + ")";
  if (!c.IsEnabled()) s += " (disabled)";
  return s;
}

std::string agentListText(const std::map<std::string, clients::MCPServerConfig>& servers) {
  if (servers.empty()) return "(no servers)";
  std::string out;
  // Lines are joined by newlines in the map's key order.
  for (const auto& [name, cfg] : servers) out += (out.empty() ? "" : "\n") + serverLine(name, cfg);
  return out;
}

}  // namespace

std::vector<migrationCandidate> buildMigrationCandidates(
    const std::vector<clients::MigrationServer>& discovered,
    const std::map<std::string, config::UpstreamServer>& existing) {
  // Each discovered server is compared with the rows built so far; a match folds it into that row,
  // so the work grows with the square of the server count.
  std::vector<migrationCandidate> rows;
  for (const auto& s : discovered) {
    auto same = std::find_if(rows.begin(), rows.end(), [&](const migrationCandidate& r) {
      return sameAgentServer(r.server, s.SourceName(), s.Config);
    });
    if (same != rows.end()) {
      // A match from the same agent as the row's own is dropped without being recorded.
      if (same->server.Source != s.Source) same->copies.push_back(s.Source);
      continue;
    }
    rows.push_back({.server = s});
  }
  // Naming runs once, after folding, so each row is named against the final set.
  nameMigrationCandidates(rows, existing);
  return rows;
}

void nameMigrationCandidates(std::vector<migrationCandidate>& rows,
                             const std::map<std::string, config::UpstreamServer>& existing) {
  // taken is the name space the other rows must avoid: the existing connectors, with each
  // replacing row's entry put under its own name.
  std::map<std::string, config::UpstreamServer> taken = existing;
  for (auto& r : rows) {
    // Each pass restarts from the agent-side name with OriginalName cleared, so repeated calls
    // give the same result and renamed() reflects only this pass.
    r.server.Name = r.server.SourceName();
    r.server.OriginalName.clear();
    auto it = existing.find(r.server.Name);
    // alreadyConfigured needs an identical gateway entry under the same name; existingDiffers
    // needs one that differs. When the name is free both stay false.
    r.alreadyConfigured = it != existing.end() && clients::sameServerConfig(asAgentEntry(it->second), r.server.Config);
    r.existingDiffers = it != existing.end() && !r.alreadyConfigured;
    // replace survives only where a differing namesake exists, clearing any choice that no longer
    // applies.
    if (!r.existingDiffers) r.replace = false;
    if (r.replace) taken[r.server.Name] = clients::MigrationServerToUpstream(r.server);
  }
  std::vector<clients::MigrationServer> rest;
  for (const auto& r : rows) {
    if (!r.replace) rest.push_back(r.server);
  }
  // The migrator is built with an empty detector only for its naming logic.
  clients::Migrator naming{clients::Detector({})};
  auto named = naming.DeduplicateServersAssignNames(rest, taken);
  size_t j = 0;
  for (auto& r : rows) {
    if (r.replace) continue;
    // named is walked alongside the rows in order; an entry is taken only if its agent-side name,
    // source and configuration match the row, otherwise the row keeps its plain name and j does
    // not advance.
    if (j < named.size() && named[j].SourceName() == r.server.Name && named[j].Source == r.server.Source &&
        clients::sameServerConfig(named[j].Config, r.server.Config)) {
      r.server = named[j++];
    }
  }
}

bool toggleReplace(std::vector<migrationCandidate>& rows, size_t i,
                   const std::map<std::string, config::UpstreamServer>& existing) {
  // An out-of-range index, or a row with no differing namesake, changes nothing.
  if (i >= rows.size() || !rows[i].existingDiffers) return false;
  const bool want = !rows[i].replace;
  const std::string name = rows[i].server.SourceName();
  // Every row sharing the agent-side name is cleared before the chosen one is set, so at most one
  // row per name replaces; toggling the replacing row turns it off.
  for (auto& r : rows) {
    if (r.server.SourceName() == name) r.replace = false;
  }
  rows[i].replace = want;
  // Renaming is needed because the replacing row now takes the name and the others must move.
  nameMigrationCandidates(rows, existing);
  return true;
}

std::vector<clients::MigrationServer> chosenServers(const std::vector<migrationCandidate>& rows,
                                                    const std::vector<bool>& selected) {
  std::vector<clients::MigrationServer> out;
  // Indexes past the end of selected count as unselected.
  for (size_t i = 0; i < rows.size() && i < selected.size(); ++i) {
    if (selected[i]) out.push_back(rows[i].server);
  }
  return out;
}

std::set<std::string> chosenReplacements(const std::vector<migrationCandidate>& rows,
                                         const std::vector<bool>& selected) {
  std::set<std::string> out;
  for (size_t i = 0; i < rows.size() && i < selected.size(); ++i) {
    // A replacing row's Name equals its agent-side name after naming, so that is the connector
    // name replaced.
    if (selected[i] && rows[i].replace) out.insert(rows[i].server.Name);
  }
  return out;
}

std::set<clients::ClientType> chosenAgents(const std::vector<migrationCandidate>& rows,
                                           const std::vector<bool>& selected) {
  std::set<clients::ClientType> out;
  for (size_t i = 0; i < rows.size() && i < selected.size(); ++i) {
    if (!selected[i]) continue;
    out.insert(rows[i].server.Source);
    // Copies are included because migrating a row takes every identical copy out of its agent.
    out.insert(rows[i].copies.begin(), rows[i].copies.end());
  }
  return out;
}

std::vector<clients::Client> onlyAgents(const std::vector<clients::Client>& clients,
                                        const std::set<clients::ClientType>& types) {
  std::vector<clients::Client> out;
  for (const auto& c : clients) {
    if (types.contains(c.Type)) out.push_back(c);
  }
  return out;
}

std::map<std::string, config::UpstreamServer> loadExistingConnectors(const std::string& config_path) {
  // An empty path, a missing file or a load failure all give an empty map, so the plan proceeds as
  // if the gateway had no connectors.
  if (config_path.empty() || !clients::pathExists(config_path)) return {};
  auto cfg = config::Load(config_path);
  if (!cfg) return {};
  return cfg->Upstream;
}

std::string migrationPreviewYAML(const std::vector<clients::MigrationServer>& servers) {
  std::map<std::string, config::UpstreamServer> entries;
  // Servers with the same Name overwrite each other; the last one wins.
  for (const auto& s : servers) entries[s.Name] = clients::MigrationServerToUpstream(s);
  return emitUpstreamDocument(entries);
}

components::MultiConfigDiff migrationChanges(const std::vector<migrationCandidate>& rows,
                                             const std::vector<bool>& selected,
                                             const std::map<std::string, config::UpstreamServer>& existing,
                                             const std::vector<clients::Client>& agents,
                                             const std::string& orvik_path, const std::string& config_path) {
  components::MultiConfigDiff diff = components::NewMultiConfigDiff();
  std::map<std::string, config::UpstreamServer> before, after;
  for (size_t i = 0; i < rows.size() && i < selected.size(); ++i) {
    // Rows already in the gateway are skipped because the gateway does not change for them; before
    // holds only existing entries under names being written, so with no replacement it is empty
    // and renders as "{}".
    if (!selected[i] || rows[i].alreadyConfigured) continue;
    const auto& s = rows[i].server;
    after[s.Name] = clients::MigrationServerToUpstream(s);
    if (auto it = existing.find(s.Name); it != existing.end()) before[s.Name] = it->second;
  }
  diff.Add("Orvik Config", emitUpstream(before), emitUpstream(after));

  const auto chosen = chosenServers(rows, selected);
  const auto targets = chosenAgents(rows, selected);
  // The gateway entry is built once; every rewritten agent gets the same one.
  const clients::MCPServerConfig entry = clients::gatewayEntry(orvik_path, config_path);
  for (const auto& c : agents) {
    if (!targets.contains(c.Type)) continue;
    std::map<std::string, clients::MCPServerConfig> old_list, new_list;
    if (c.Config && c.Config->MCPServers) old_list = *c.Config->MCPServers;
    for (const auto& [name, cfg] : old_list) {
      // A server leaves an agent when any chosen server has the same agent-side name and
      // configuration, whichever agent it was chosen from, so identical copies disappear
      // everywhere; unchosen servers stay.
      bool moved = std::any_of(chosen.begin(), chosen.end(),
                               [&](const clients::MigrationServer& s) { return sameAgentServer(s, name, cfg); });
      if (!moved) new_list[name] = cfg;
    }
    // The gateway entry is added only when a path is known, replacing any entry of that name in
    // the list.
    if (!orvik_path.empty()) new_list[clients::kOrvikServerName] = entry;
    // Agents without a display name are labelled by their type.
    diff.Diffs.push_back(agentListChange(c.Name.empty() ? clients::String(c.Type) : c.Name, old_list, new_list));
  }
  return diff;
}

components::ConfigDiff agentListChange(const std::string& agent,
                                       const std::map<std::string, clients::MCPServerConfig>& before,
                                       const std::map<std::string, clients::MCPServerConfig>& after) {
  return components::NewConfigDiff(agent, agentListText(before), agentListText(after));
}

std::string candidateNote(const migrationCandidate& row) {
  std::string note;
  const std::string own = row.server.SourceName();
  // Only one remark applies, by priority: already configured, then replace, then a differing
  // namesake, then a rename; "also in <agents>" is appended after "; " when copies exist.
  if (row.alreadyConfigured) {
    note = "already in Orvik; only taken out of the agent";
  } else if (row.replace) {
    note = "replaces Orvik's connector " + own;
  } else if (row.existingDiffers) {
    note = "Orvik has a different " + own + ": kept as " + row.server.Name + " (r replaces it instead)";
  } else if (row.renamed()) {
    note = "name taken: kept as " + row.server.Name;
  }
  if (!row.copies.empty()) {
    std::string also;
    for (const auto& t : row.copies) also += (also.empty() ? "" : ", ") + clients::String(t);
    note += (note.empty() ? "" : "; ") + std::string("also in ") + also;
  }
  return note;
}

}  // namespace orvik::tui::wizards
