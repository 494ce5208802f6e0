// CSV and JSON downloads of the connector catalogue: the list's rows,
// built whole and sent in one piece.
#include <set>

#include "src/dashboard/internal.h"

namespace orvik::dashboard {

// Each column pairs a CSV heading with a JSON key and a cell getter, and the order here is the
// order of both the CSV header and each JSON row's keys, as the download test checks; the entry's
// ID is not a column.
export_::Schema<ServerCatalogEntry> serverCatalogExportSchema() {
  using E = ServerCatalogEntry;
  using export_::Value;
  return {
      {"Connector", "display_name", [](const E& e) { return Value(e.DisplayName); }},
      {"Aliases", "aliases", [](const E& e) { return Value(catalogAliasLabels(e)); }},
      {"Transport", "transport", [](const E& e) { return Value(e.Transport); }},
      {"Endpoint", "endpoint", [](const E& e) { return Value(catalogRemoteEndpoint(e.Transport, e.IdentityValue)); }},
      {"Source", "source", [](const E& e) { return Value(e.Source); }},
      {"Requests", "request_count", [](const E& e) { return Value(e.RequestCount); }},
      {"Success Rate", "success_rate", [](const E& e) { return Value(e.SuccessRate); }},
      {"Unique Tools", "unique_tools", [](const E& e) { return Value(e.UniqueTools); }},
      {"Avg Latency", "avg_latency_ms", [](const E& e) { return Value(e.AvgLatencyMs); }},
      {"Last Active", "last_active_at", [](const E& e) { return Value(e.LastActiveAt); }},
      {"Devices", "gateway_count", [](const E& e) { return Value(e.GatewayCount); }},
      {"Users", "user_count", [](const E& e) { return Value(e.UserCount); }},
  };
}

namespace {

// Start of the download's file name; the download test finds "connector-catalog-" in the
// Content-Disposition header.
constexpr const char* kPrefix = "connector-catalog";
constexpr const char* kLogPrefix = "server-catalog";

// catalogExportScope answers the failures that both downloads share and
// returns nullopt then.
std::optional<CatalogScope> catalogExportScope(const http::ServerRequest& req, http::ResponseWriter& w,
                                               storage::Storage* store) {
  // With no storage the downloads answer 503 before the request is read at all.
  if (!store) {
    writeError(req, w, 503, "storage not configured");
    return std::nullopt;
  }
  auto scope = serverCatalogScopeFromRequest(req);
  // The scope error carries its own status, such as the 403 for a caller whose workspace list
  // denies access.
  if (!scope) {
    writeStatusError(req, w, scope.error());
    return std::nullopt;
  }
  // A request that names no organisation has no catalogue, so both downloads answer 404 rather
  // than an empty file.
  if (scope->org.empty()) {
    writeError(req, w, 404, "server catalog not found");
    return std::nullopt;
  }
  return std::move(*scope);
}

}  // namespace

base::Status Server::handleExportServerCatalog(http::ServerRequest& req, http::ResponseWriter& w) {
  auto scope = catalogExportScope(req, w, store_);
  // Every failure has already been written to the response, so the handler reports success to its
  // caller rather than a second error.
  if (!scope) return base::Ok();
  auto format = parseExportFormat(req);
  if (!format) {
    writeStatusError(req, w, format.error());
    return base::Ok();
  }
  // The whole list is built for the scope, with the same rows as the list view, and handed to the
  // writer in one piece.
  auto rows = buildServerCatalogEntries(req.ctx, *scope);
  if (!rows) {
    writeStatusError(req, w, rows.error());
    return base::Ok();
  }
  return exporthttp::Write(req, w, serverCatalogExportSchema(), *rows, kPrefix, format->word, format->content_type,
                           kLogPrefix);
}

base::Status Server::handleExportServerCatalogSelection(http::ServerRequest& req, http::ResponseWriter& w) {
  auto scope = catalogExportScope(req, w, store_);
  if (!scope) return base::Ok();
  // The organisation is checked before the body, so a POST without an organisation gets 404 even
  // when its body lists no ids.
  return exporthttp::Selection<ServerCatalogEntry>(
      req, w, serverCatalogExportSchema(), kPrefix,
      [this, &scope](const base::Context& ctx,
                     const std::vector<std::string>& ids) -> base::Result<std::vector<ServerCatalogEntry>> {
        // Rows are built for the caller's scope and only then filtered, so an id of another
        // organisation or an unknown id yields no row instead of an error.
        auto rows = buildServerCatalogEntries(ctx, *scope);
        if (!rows) return rows.error();
        std::set<std::string> wanted(ids.begin(), ids.end());
        // The filter keeps the rows in the order the list builds them; a duplicate id in the
        // request still gives one row.
        std::erase_if(*rows, [&](const ServerCatalogEntry& e) { return !wanted.count(e.ID); });
        return rows;
      },
      kLogPrefix, "failed to query server catalog");
}

}  // namespace orvik::dashboard
