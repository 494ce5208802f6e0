/*
 * Converts finished spans into storage trace records and writes each one through the shared
 * Storage. ExportSpans reads the stopped flag once under the mutex and then stores outside it, so
 * a Shutdown during an export lets that batch finish. Spans that arrive after Shutdown are
 * ignored, and the call still returns Ok.
 */
#include "src/observability/storage_exporter.h"

namespace orvik::observability {

std::shared_ptr<StorageSpanExporter> NewStorageSpanExporter(std::shared_ptr<storage::Storage> storage) {
  return std::make_shared<StorageSpanExporter>(std::move(storage));
}

storage::TraceRecord StorageSpanExporter::SpanToTraceRecord(const SpanData& span) {
  storage::TraceRecord r;
  bool have_operation = false;
  for (const KeyValue& kv : span.attributes) {
    if (kv.key == "mcp.upstream") {
      r.Upstream = AttrText(kv.value);
    } else if (kv.key == "mcp.operation") {
      r.Operation = AttrText(kv.value);
      have_operation = true;
    } else if (kv.key == "mcp.name") {
      r.Name = AttrText(kv.value);
    } else {
      r.Metadata[kv.key] = AttrText(kv.value);
    }
  }
  // The default applies only when no mcp.operation attribute exists; an attribute with an empty
  // value is kept as it is.
  if (!have_operation) r.Operation = "tool_call";
  if (span.status_code == StatusCode::kError) {
    r.Status = "error";
    r.Error = span.status_description;
  } else {
    r.Status = "success";
  }
  for (const SpanEvent& ev : span.events) {
    // Only the last matching event of each kind survives, because a later request or response
    // event overwrites the body set by an earlier one.
    const char* want = ev.name == "request" ? "mcp.request.body" : ev.name == "response" ? "mcp.response.body" : nullptr;
    if (!want) continue;
    for (const KeyValue& kv : ev.attributes) {
      if (kv.key != want) continue;
      (ev.name == "request" ? r.Request : r.Response) = AttrText(kv.value);
    }
  }
  // The span id also serves as the record ID, so storing the same span twice is left to the store
  // to refuse.
  r.ID = span.context.span_id.Hex();
  r.SpanID = r.ID;
  r.TraceID = span.context.trace_id.Hex();
  r.ParentSpanID = span.parent_span_id.Hex();
  r.Duration = span.end_time - span.start_time;
  r.Timestamp = span.start_time;
  return r;
}

base::Status StorageSpanExporter::ExportSpans(const base::Context& ctx,
                                              const std::vector<std::shared_ptr<const SpanData>>& spans) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (stopped_) return base::Ok();
  }
  for (const auto& span : spans) {
    storage::TraceRecord r = SpanToTraceRecord(*span);
    // A span that cannot be stored is dropped; the next one still goes.
    base::IgnoreError(storage_->StoreTrace(ctx, r));
  }
  return base::Ok();
}

base::Status StorageSpanExporter::Shutdown(const base::Context&) {
  std::lock_guard<std::mutex> lock(mu_);
  stopped_ = true;
  return base::Ok();
}

}  // namespace orvik::observability
