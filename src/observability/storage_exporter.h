// StorageSpanExporter stores every finished span as a trace record.
#pragma once

#include <memory>
#include <mutex>

#include "src/observability/trace.h"
#include "src/storage/storage.h"

namespace orvik::observability {

// StorageSpanExporter turns spans into storage::TraceRecord values: the
// attributes "mcp.upstream", "mcp.operation" (default "tool_call") and
// "mcp.name" become fields, every other attribute a metadata text; the
// events "request" and "response" give the bodies. A store failure drops
// that span; an export never fails. After Shutdown nothing is stored.
class StorageSpanExporter : public SpanExporter {
 public:
  explicit StorageSpanExporter(std::shared_ptr<storage::Storage> storage) : storage_(std::move(storage)) {}
  base::Status ExportSpans(const base::Context& ctx, const std::vector<std::shared_ptr<const SpanData>>& spans) override;
  base::Status Shutdown(const base::Context& ctx) override;

  // SpanToTraceRecord is the conversion of one span.
  static storage::TraceRecord SpanToTraceRecord(const SpanData& span);

 private:
  std::shared_ptr<storage::Storage> storage_;
  std::mutex mu_;
  bool stopped_ = false;
};

std::shared_ptr<StorageSpanExporter> NewStorageSpanExporter(std::shared_ptr<storage::Storage> storage);

}  // namespace orvik::observability
