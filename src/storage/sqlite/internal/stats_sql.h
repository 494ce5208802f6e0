// Statement pieces shared by the aggregate queries.
#pragma once

#include <string>
#include <vector>

#include "src/storage/query_opts.h"
#include "src/storage/sqlite/internal/filters.h"
#include "src/storage/sqlite/internal/rollups.h"

namespace orvik::storage::sqlite::internal {

// metaText is the SQL expression for one metadata key of the current
// traces row (NULL when missing). json_valid guards json_extract so that
// one row of malformed metadata cannot fail a whole aggregate. `key` comes
// from fixed texts only.
std::string metaText(std::string_view key);

// sqliteServerIdentityMappingValues gives "(?, ?),(?, ?)..." and the
// (identity id, connector) arguments of every entry with both set; the
// text is empty when no entry is usable.
WhereClause sqliteServerIdentityMappingValues(const std::vector<ServerIdentityAliasMapping>& mappings);

// buildAnomalyWhereClause is the filter of the anomaly_events queries:
// workspace, gateway, upstream, tool name and the time range, with bounds
// written as RFC 3339 text (up to nine fractional digits).
WhereClause buildAnomalyWhereClause(const TraceQueryOpts& opts);

// The rollup tables shared by several statistics, each with the matching
// rows of traces in the same shape (see rollupSource):
//   opsSource: operation, upstream, n, ok, err, dur, last;
//   opsSeriesSource: n, err, series_hour (the hour SQLite's rounded reading
//     of the timestamp falls in; for raw rows the Unix time itself, which
//     buckets of whole hours divide alike), hourly rows only;
//   toolsSource: upstream, name, n, ok, err, dur, last (tool calls only);
//   gatewaysSource: upstream, gateway_id, n, ok, err, dur;
//   toolClientsSource: upstream, name, cid (tool calls with a client).
std::string opsSource(const RollupPlan& plan, Args& args);
std::string opsSeriesSource(const RollupPlan& plan, Args& args);
std::string toolsSource(const RollupPlan& plan, Args& args);
std::string gatewaysSource(const RollupPlan& plan, Args& args);
std::string toolClientsSource(const RollupPlan& plan, Args& args);

}  // namespace orvik::storage::sqlite::internal
