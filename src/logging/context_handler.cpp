/*
 * Wraps another log handler and, when a record is logged under a context that carries a pipeline
 * request, appends that request's non-empty id and trace id as attributes before passing the
 * record on. WithAttrs and WithGroup delegate to the wrapped handler and rewrap the result,
 * counting open groups so the ids are added only at the top level.
 */
#include "src/logging/context_handler.h"

#include "src/pipeline/request.h"

namespace orvik::logging {

std::shared_ptr<ContextHandler> NewContextHandler(std::shared_ptr<log::Handler> inner) {
  return std::make_shared<ContextHandler>(std::move(inner));
}

void ContextHandler::Handle(const base::Context& ctx, const log::Record& record) {
  const pipeline::Request* req = groupDepth_ == 0 ? pipeline::RequestFromContext(ctx) : nullptr;
  if (!req || (req->ID.empty() && req->TraceID.empty())) {
    inner_->Handle(ctx, record);
    return;
  }
  // The caller's record is const, so the ids go onto a copy and the original is left unchanged.
  log::Record copy = record;
  if (!req->ID.empty()) copy.attrs.push_back({"request_id", req->ID});
  if (!req->TraceID.empty()) copy.attrs.push_back({"trace_id", req->TraceID});
  inner_->Handle(ctx, copy);
}

std::shared_ptr<log::Handler> ContextHandler::WithAttrs(log::Attrs attrs) const {
  return std::make_shared<ContextHandler>(inner_->WithAttrs(std::move(attrs)), groupDepth_);
}

std::shared_ptr<log::Handler> ContextHandler::WithGroup(std::string name) const {
  return std::make_shared<ContextHandler>(inner_->WithGroup(std::move(name)), groupDepth_ + 1);
}

}  // namespace orvik::logging
