// ContextHandler adds the current call's ids to log records.
#pragma once

#include <memory>

#include "lib/log/log.h"

namespace orvik::logging {

// ContextHandler wraps a handler: a record logged with a context that holds
// a pipeline request (and no group open on this handler) gets
// "request_id" and, when set, "trace_id" appended. The wrapped handler
// writes a key only once per line, so a record that already carries those
// keys (the logging interceptor's lines do) keeps one of each.
class ContextHandler : public log::Handler {
 public:
  explicit ContextHandler(std::shared_ptr<log::Handler> inner, int group_depth = 0)
      : inner_(std::move(inner)), groupDepth_(group_depth) {}

  bool Enabled(const base::Context& ctx, log::Level level) const override { return inner_->Enabled(ctx, level); }
  void Handle(const base::Context& ctx, const log::Record& record) override;
  std::shared_ptr<log::Handler> WithAttrs(log::Attrs attrs) const override;
  std::shared_ptr<log::Handler> WithGroup(std::string name) const override;

 private:
  std::shared_ptr<log::Handler> inner_;
  int groupDepth_;
};

std::shared_ptr<ContextHandler> NewContextHandler(std::shared_ptr<log::Handler> inner);

}  // namespace orvik::logging
