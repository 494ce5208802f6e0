// Reading and writing rows of `traces`.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "src/storage/records.h"
#include "src/storage/sqlite/db.h"

namespace orvik::storage::sqlite::internal {

// kTraceColumns selects every column the trace reader expects, in its
// order; the NULL-able optional columns come back as '' or 0.
inline constexpr std::string_view kTraceColumns =
    "id, trace_id, span_id, parent_span_id, operation, upstream, name, request, response, status, error, "
    "duration_ns, timestamp, metadata, COALESCE(workspace_id, ''), COALESCE(gateway_id, ''), COALESCE(model, ''), "
    "COALESCE(input_tokens, 0), COALESCE(output_tokens, 0), COALESCE(total_tokens, 0)";

// kTraceColumnsNoPayloads is kTraceColumns with request and response
// replaced by empty texts, so list reads skip the bulk of each row.
inline constexpr std::string_view kTraceColumnsNoPayloads =
    "id, trace_id, span_id, parent_span_id, operation, upstream, name, '', '', status, error, "
    "duration_ns, timestamp, metadata, COALESCE(workspace_id, ''), COALESCE(gateway_id, ''), COALESCE(model, ''), "
    "COALESCE(input_tokens, 0), COALESCE(output_tokens, 0), COALESCE(total_tokens, 0)";

// kTraceExportColumns selects what a download writes, in the order
// readTraceExportRowInto reads it; kTraceExportColumnsWithMetadata adds the
// metadata. A narrow list spares SQLite decoding the rest of each record
// and the reader its copies.
inline constexpr std::string_view kTraceExportColumns =
    "id, trace_id, operation, upstream, name, status, duration_ns, timestamp";
inline constexpr std::string_view kTraceExportColumnsWithMetadata =
    "id, trace_id, operation, upstream, name, status, duration_ns, timestamp, metadata";

// readTraceExportRowInto decodes a row of either export list into r,
// overwriting only the fields the list holds; with_metadata says which.
void readTraceExportRowInto(const Stmt& st, TraceRecord& r, bool with_metadata);

// readTraceRow decodes one row selected with kTraceColumns. NULL texts read
// as empty, an unparseable timestamp as the unset time, metadata that is
// not a JSON object as none.
TraceRecord readTraceRow(const Stmt& st);
// readTraceRowInto is readTraceRow into a default-constructed record.
void readTraceRowInto(const Stmt& st, TraceRecord& r);

// encodeStringMap writes a map as a JSON object with keys in byte order and
// <, >, & escaped; an empty map is the text null.
std::string encodeStringMap(const std::map<std::string, std::string>& m);

// decodeStringMap reads such an object; text values only, anything else
// gives an empty map.
std::map<std::string, std::string> decodeStringMap(std::string_view text);

}  // namespace orvik::storage::sqlite::internal
