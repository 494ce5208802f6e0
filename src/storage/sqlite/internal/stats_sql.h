// Statement pieces shared by the aggregate queries.
#pragma once

#include <string>
#include <vector>

#include "src/storage/query_opts.h"
#include "src/storage/sqlite/internal/filters.h"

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

}  // namespace orvik::storage::sqlite::internal
