// EventRecorder: the gateway's audit vocabulary. It turns typed security and
// compliance events into storage::AuditEvent records and writes them with
// StoreAudit (or QueueAudit).
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/result.h"
#include "lib/json/value.h"
#include "src/storage/storage.h"

namespace orvik::observability {

// Details are the event-specific attributes; empty means none.
using DetailsMap = std::map<std::string, json::Value>;

// Event is an audit event as callers hand it in. `Type` becomes the stored
// event type.
struct Event {
  std::string Type;
  std::string Severity;
  std::string TraceID;
  std::string Upstream;
  std::string Action;
  std::string Principal;
  std::string UserID;
  std::string UserEmail;
  std::string UserName;
  std::string OrganizationID;
  std::string WorkspaceID;
  std::string GatewayID;
  std::string ProfileID;
  std::string Outcome;
  std::string Reason;
  DetailsMap Details;
};

// TraceContext travels in a context under "orvik.trace_context"; the
// recorder only reads it.
struct TraceContext {
  std::string TraceID;
  std::string SpanID;
  std::string ParentSpanID;
};

base::Context ContextWithTraceInfo(const base::Context& ctx, TraceContext tc);
// TraceInfoFromContext returns the TraceContext in ctx, if any.
std::optional<TraceContext> TraceInfoFromContext(const base::Context& ctx);

// EventRecorder writes audit events through a store; without one it accepts
// every event and writes nothing. Every operation returns the store's error
// unchanged. Safe for concurrent use; it holds no state besides the store.
class EventRecorder {
 public:
  explicit EventRecorder(std::shared_ptr<storage::Storage> storage) : storage_(std::move(storage)) {}

  // Record stores the event as it is (no defaults), with a new UUID, the
  // current UTC time, and the context's trace id when the event has none.
  base::Status Record(const base::Context& ctx, Event event) const;
  // RecordQueued is Record for a caller that only logs a failure: the
  // store may return before the events are written, and writes them
  // together (storage::QueueAudits).
  base::Status RecordQueued(const base::Context& ctx, Event event) const;
  base::Status RecordQueued(const base::Context& ctx, std::vector<Event> events) const;

  base::Status RecordToolCall(const base::Context& ctx, const std::string& upstream, const std::string& action,
                              const std::string& principal, const std::string& outcome, DetailsMap details = {}) const;
  base::Status RecordResourceRead(const base::Context& ctx, const std::string& upstream, const std::string& action,
                                  const std::string& principal, const std::string& outcome, DetailsMap details = {}) const;
  base::Status RecordPromptGet(const base::Context& ctx, const std::string& upstream, const std::string& action,
                               const std::string& principal, const std::string& outcome, DetailsMap details = {}) const;
  base::Status RecordPolicyDeny(const base::Context& ctx, const std::string& upstream, const std::string& action,
                                const std::string& principal, const std::string& reason, DetailsMap details = {}) const;
  base::Status RecordPolicyAllow(const base::Context& ctx, const std::string& upstream, const std::string& action,
                                 const std::string& principal, DetailsMap details = {}) const;
  base::Status RecordAuthFailure(const base::Context& ctx, const std::string& upstream, const std::string& principal,
                                 const std::string& reason, DetailsMap details = {}) const;
  base::Status RecordAuthSuccess(const base::Context& ctx, const std::string& upstream, const std::string& principal,
                                 DetailsMap details = {}) const;
  base::Status RecordTokenRefresh(const base::Context& ctx, const std::string& upstream, DetailsMap details = {}) const;
  // RecordConfigChange takes the principal first, then the action, then the
  // upstream.
  base::Status RecordConfigChange(const base::Context& ctx, const std::string& principal, const std::string& action,
                                  const std::string& upstream, const std::string& reason, DetailsMap details = {}) const;
  base::Status RecordServerStart(const base::Context& ctx, DetailsMap details = {}) const;
  base::Status RecordServerStop(const base::Context& ctx, DetailsMap details = {}) const;
  base::Status RecordUpstreamConnect(const base::Context& ctx, const std::string& upstream, DetailsMap details = {}) const;
  base::Status RecordUpstreamDisconnect(const base::Context& ctx, const std::string& upstream,
                                        const std::string& reason, DetailsMap details = {}) const;
  // RecordError stores the message as the reason and under "error" in the
  // details.
  base::Status RecordError(const base::Context& ctx, const std::string& upstream, const std::string& action,
                           const std::string& message, DetailsMap details = {}) const;
  base::Status RecordConfigDrift(const base::Context& ctx, const std::string& client, const std::string& server,
                                 DetailsMap details = {}) const;
  base::Status RecordConfigRemediation(const base::Context& ctx, const std::string& client, const std::string& server,
                                       const std::string& action, DetailsMap details = {}) const;
  // RecordConfigRemediationFailure adds the error's text under "error" when
  // an error is given.
  base::Status RecordConfigRemediationFailure(const base::Context& ctx, const std::string& client,
                                              const std::string& server, const std::string& action,
                                              const std::optional<base::Error>& err, DetailsMap details = {}) const;
  // RecordGovernanceAdmission records a governance decision: severity
  // "error" and outcome "deny" for the decision "block" exactly, else
  // "info" and "allow".
  base::Status RecordGovernanceAdmission(const base::Context& ctx, const std::string& server,
                                         const std::string& server_identity, const std::string& operation,
                                         const std::string& client_type, const std::string& decision,
                                         const std::string& message, const std::string& rule_name,
                                         const std::string& posture) const;

  const std::shared_ptr<storage::Storage>& storage() const { return storage_; }

 private:
  static storage::AuditEvent toAudit(const base::Context& ctx, Event&& event);

  std::shared_ptr<storage::Storage> storage_;
};

namespace internal {
// Capitalize upper-cases the first character (Unicode simple mapping); an
// invalid first byte becomes U+FFFD.
std::string Capitalize(std::string_view s);
}  // namespace internal

}  // namespace orvik::observability
