// AuditInterceptor records one audit event per call, and an error event for
// a failed one.
#pragma once

#include <memory>

#include "src/observability/events.h"
#include "src/pipeline/interceptor.h"

namespace orvik::pipeline::interceptors {

inline constexpr const char* kAuditStartTimeKey = "audit.start_time";

// AuditInterceptor ("audit", priority 75). Its response phase fails with the
// store's error when the call's event cannot be recorded (so the remaining
// response phase does not run), and logs that call (type, call, connector,
// outcome, error) at error level through the default logger so it is not
// left unrecorded; the error event's failure is ignored.
// Without a recorder it records nothing.
class AuditInterceptor : public Interceptor {
 public:
  explicit AuditInterceptor(std::shared_ptr<observability::EventRecorder> events) : events_(std::move(events)) {}

  base::Status BeforeRequest(const base::Context& ctx, Request& req) override;
  base::Status AfterResponse(const base::Context& ctx, Request& req, Response& resp) override;
  std::string Name() const override { return "audit"; }
  int Priority() const override { return 75; }

 private:
  std::shared_ptr<observability::EventRecorder> events_;
};

std::shared_ptr<AuditInterceptor> NewAuditInterceptor(std::shared_ptr<observability::EventRecorder> events);

}  // namespace orvik::pipeline::interceptors
