// The tool catalogue for the Hub: deterministic entries, content hashes and
// the roll-up hash over every reported connector.
#include "src/core/catalog.h"

#include <algorithm>
#include <tuple>

#include "lib/base/crypto.h"
#include "lib/log/log.h"
#include "src/core/aggregator.h"
#include "src/serveridentity/serveridentity.h"

namespace orvik::core {
namespace {

constexpr size_t kMaxReportedTools = 1000;

int Rank(const std::optional<bool>& flag) {
  if (!flag) return 0;
  return *flag ? 2 : 1;
}

void AppendLengthPrefixed(std::string& out, std::string_view s) {
  uint64_t n = s.size();
  for (int shift = 56; shift >= 0; shift -= 8) out.push_back(static_cast<char>((n >> shift) & 0xFF));
  out.append(s);
}

}  // namespace

std::vector<identity::ToolEntry> sanitizeToolEntries(const std::vector<mcp::Tool>& tools) {
  std::vector<identity::ToolEntry> out;
  for (const auto& t : tools) {
    identity::ToolEntry e;
    e.Title = serveridentity::Sanitize(t.title, 256);
    if (e.Title.empty() && t.annotations) e.Title = serveridentity::Sanitize(t.annotations->title, 256);
    e.Name = serveridentity::Sanitize(t.name, 256);
    if (e.Name.empty()) continue;
    e.Description = serveridentity::Sanitize(t.description, 2048);
    if (t.annotations) {
      if (t.annotations->read_only_hint.value_or(false)) e.ReadOnly = true;
      e.Destructive = t.annotations->destructive_hint;
    }
    out.push_back(std::move(e));
  }
  return out;
}

bool toolEntryLess(const identity::ToolEntry& a, const identity::ToolEntry& b) {
  return std::make_tuple(std::string_view(a.Name), std::string_view(a.Title), std::string_view(a.Description),
                         Rank(a.ReadOnly), Rank(a.Destructive)) <
         std::make_tuple(std::string_view(b.Name), std::string_view(b.Title), std::string_view(b.Description),
                         Rank(b.ReadOnly), Rank(b.Destructive));
}

std::string contentHash(std::vector<identity::ToolEntry> entries) {
  std::sort(entries.begin(), entries.end(), toolEntryLess);
  std::string bytes;
  for (const auto& e : entries) {
    AppendLengthPrefixed(bytes, e.Name);
    AppendLengthPrefixed(bytes, e.Title);
    AppendLengthPrefixed(bytes, e.Description);
    bytes.push_back(static_cast<char>(Rank(e.ReadOnly)));
    bytes.push_back(static_cast<char>(Rank(e.Destructive)));
  }
  return base::SHA256Hex(bytes);
}

std::string rolledUpCatalogHash(const std::vector<identity::GatewayCatalogServer>& servers) {
  std::vector<std::tuple<std::string_view, std::string_view, std::string_view>> triples;
  for (const auto& s : servers) triples.emplace_back(s.ConfigLabel, s.IdentityValue, s.ContentHash);
  std::sort(triples.begin(), triples.end());
  std::string bytes;
  for (const auto& [label, id, hash] : triples) {
    AppendLengthPrefixed(bytes, label);
    AppendLengthPrefixed(bytes, id);
    AppendLengthPrefixed(bytes, hash);
  }
  return base::SHA256Hex(bytes);
}

ServerInfo upstreamServerInfo(const UpstreamClient& client) {
  if (!client.Session) return {};
  const auto& info = client.Session->initialize_result().server_info;
  return {serveridentity::Sanitize(info.name, 256), serveridentity::Sanitize(info.version, 256)};
}

sync::ToolCatalogReport Aggregator::ToolCatalogSnapshot(const base::Context& ctx) {
  sync::ToolCatalogReport report;
  {
    std::shared_lock<std::shared_mutex> r(mu_);
    for (const auto& [name, rec] : clients_) {
      if (!rec->IsHealthy()) continue;
      auto entries = sanitizeToolEntries(rec->Tools);
      std::sort(entries.begin(), entries.end(), toolEntryLess);
      if (entries.size() > kMaxReportedTools) {
        log::Default().WarnContext(ctx, "tool catalog: capping reported tool count for upstream",
                                   {{"upstream", name}, {"count", entries.size()}, {"cap", kMaxReportedTools}});
        entries.resize(kMaxReportedTools);
      }
      std::string hash = contentHash(entries);
      std::string id = serveridentity::CatalogValue(rec->Config, hash);
      if (id.empty()) {
        log::Default().WarnContext(ctx, "tool catalog: skipping upstream with no resolvable identity",
                                   {{"upstream", name}});
        continue;
      }
      ServerInfo info = upstreamServerInfo(*rec);
      identity::GatewayCatalogServer s;
      s.ConfigLabel = name;
      s.IdentityValue = std::move(id);
      s.Transport = rec->TransportType;
      s.ServerName = std::move(info.name);
      s.ServerVersion = std::move(info.version);
      s.ContentHash = std::move(hash);
      s.Tools = std::move(entries);
      report.Servers.push_back(std::move(s));
    }
  }
  std::sort(report.Servers.begin(), report.Servers.end(),
            [](const auto& a, const auto& b) { return a.ConfigLabel < b.ConfigLabel; });
  report.CatalogHash = rolledUpCatalogHash(report.Servers);
  report.GeneratedAt = base::Now();
  report.IdentityFormatVersion = 2;
  return report;
}

}  // namespace orvik::core
