// Security events of a Hub organisation (data exports among them) and the
// emitter that hands them to the organisation's event store.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/base/time.h"
#include "lib/json/value.h"

namespace orvik::secevents {

using EventType = std::string;
using Severity = std::string;
using Outcome = std::string;

// `SecurityEvent` is one recorded event; Metadata is a JSON object (null
// reads as empty).
struct SecurityEvent {
  std::string ID;
  std::string RequestID;
  std::string OrganizationID;
  std::string ActorID;
  std::string ActorEmail;
  secevents::EventType EventType;
  secevents::Severity Severity;
  secevents::Outcome Outcome;
  std::string TargetID;
  std::string Details;
  json::Value Metadata;
  std::string IPAddress;
  std::string UserAgent;
  base::Time Timestamp = base::kZeroTime;
};
// ToJSON writes the keys id, request_id, organization_id, actor_id,
// actor_email, event_type, severity, outcome, target_id, details, metadata,
// ip_address, user_agent and timestamp, in that order.
json::Value ToJSON(const SecurityEvent& e);

// `QueryOpts` filters a store's event list; AfterTimestamp and AfterID
// continue a newest-first listing after that event.
struct QueryOpts {
  std::string OrganizationID;
  std::string ActorID;
  std::string ActorEmail;
  std::string EventType;
  std::string Severity;
  std::string Outcome;
  std::vector<std::string> IDs;
  base::Time Since = base::kZeroTime;
  base::Time Until = base::kZeroTime;
  int64_t Limit = 0;
  int64_t Offset = 0;
  base::Time AfterTimestamp = base::kZeroTime;
  std::string AfterID;
};

// `RequestContext` is who made the request an event belongs to; Emit fills
// an event's empty fields from it.
struct RequestContext {
  std::string RequestID;
  std::string ActorID;
  std::string ActorEmail;
  std::string IPAddress;
  std::string UserAgent;
  std::string SupportSessionID;
};
// WithRequestContext returns ctx carrying rc; FromContext reads it back.
base::Context WithRequestContext(const base::Context& ctx, RequestContext rc);
const RequestContext* FromContext(const base::Context& ctx);

// `Store` keeps an organisation's events; a Hub deployment supplies it.
class Store {
 public:
  virtual ~Store() = default;
  virtual base::Status StoreSecurityEvent(const base::Context& ctx, const SecurityEvent& event) = 0;
};

// kDetachedEmitTimeout bounds EmitDetached's store call.
inline constexpr std::chrono::seconds kDetachedEmitTimeout{10};

// `Emitter` completes events and stores them. An emitter without a store
// records nothing. Safe for concurrent use when its store is.
class Emitter {
 public:
  explicit Emitter(std::shared_ptr<Store> store) : store_(std::move(store)) {}

  // `Emit` stores a completed copy of event: a new UUID when the id is
  // empty, the current time when the timestamp is zero, severity "info" and
  // outcome "unknown" when empty (each with a warning), the request
  // context's fields where the event's are empty, and its support session
  // id in a copy of the metadata. A store failure is logged and returned
  // as "store security event: %w".
  base::Status Emit(const base::Context& ctx, const SecurityEvent& event) const;
  // `EmitDetached` runs Emit with ctx's values but not its cancellation,
  // under kDetachedEmitTimeout; the result is dropped (Emit logged it).
  void EmitDetached(const base::Context& ctx, const SecurityEvent& event) const;

 private:
  std::shared_ptr<Store> store_;
};

// Emit and EmitDetached on a possibly missing emitter: nothing then.
base::Status Emit(const Emitter* emitter, const base::Context& ctx, const SecurityEvent& event);
void EmitDetached(const Emitter* emitter, const base::Context& ctx, const SecurityEvent& event);

// kMaxMetaValueBytes is the longest metadata text CapMetaValue keeps.
inline constexpr size_t kMaxMetaValueBytes = 8192;
// `CapMetaValue` returns text unchanged up to kMaxMetaValueBytes, else its
// longest prefix within that size that is valid UTF-8 as a whole.
std::string CapMetaValue(std::string_view text);

}  // namespace orvik::secevents
