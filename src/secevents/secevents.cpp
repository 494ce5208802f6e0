/*
 * Completes and stores security events. The request context travels inside a base::Context under a
 * fixed string key. Emit takes a copy of the event, fills in defaults and any empty fields from
 * that context, and hands the copy to the store. EmitDetached runs Emit on a context that keeps
 * the values but not the cancellation. The free functions tolerate a null emitter, ToJSON
 * serialises an event, and CapMetaValue shortens metadata text on character boundaries.
 */
#include "src/secevents/secevents.h"

#include "lib/base/crypto.h"
#include "lib/base/strings.h"
#include "lib/log/log.h"

namespace orvik::secevents {
namespace {

constexpr const char* kRequestContextKey = "secevents.request_context";

// sequenceLength is the byte count a UTF-8 lead byte announces, 0 for a
// byte that cannot start a character.
size_t sequenceLength(unsigned char b) {
  if (b < 0x80) return 1;
  // The masks test the lead bits: 0xC3 & 0xE0 is 0xC0, so 0xC3 starts a two-byte sequence.
  // Continuation bytes 0x80 to 0xBF match none of the masks and give 0.
  if ((b & 0xE0) == 0xC0) return 2;
  if ((b & 0xF0) == 0xE0) return 3;
  if ((b & 0xF8) == 0xF0) return 4;
  return 0;
}

// withSupportSessionID is a copy of meta with the session id added.
json::Value withSupportSessionID(const json::Value& meta, const std::string& id) {
  // Metadata that is not an object, null included, is replaced by a fresh object before the id is
  // added.
  json::Object o = meta.IsObject() ? meta.AsObject() : json::Object{};
  o.Set("support_session_id", id);
  return o;
}

}  // namespace

json::Value ToJSON(const SecurityEvent& e) {
  json::Object o;
  o.Set("id", e.ID);
  o.Set("request_id", e.RequestID);
  o.Set("organization_id", e.OrganizationID);
  o.Set("actor_id", e.ActorID);
  o.Set("actor_email", e.ActorEmail);
  o.Set("event_type", e.EventType);
  o.Set("severity", e.Severity);
  o.Set("outcome", e.Outcome);
  o.Set("target_id", e.TargetID);
  o.Set("details", e.Details);
  // Only null metadata becomes {}; any other value is written as it is.
  o.Set("metadata", e.Metadata.IsNull() ? json::Value(json::Object{}) : e.Metadata);
  o.Set("ip_address", e.IPAddress);
  o.Set("user_agent", e.UserAgent);
  o.Set("timestamp", base::FormatRFC3339Nano(e.Timestamp));
  return o;
}

base::Context WithRequestContext(const base::Context& ctx, RequestContext rc) {
  return base::WithValue(ctx, kRequestContextKey, std::move(rc));
}

const RequestContext* FromContext(const base::Context& ctx) { return ctx.ValueAs<RequestContext>(kRequestContextKey); }

base::Status Emitter::Emit(const base::Context& ctx, const SecurityEvent& event) const {
  if (!store_) return base::Ok();
  // Works on a copy, so the caller's event and its metadata stay unchanged.
  SecurityEvent e = event;
  if (e.ID.empty()) e.ID = base::NewUUID();
  if (base::IsZero(e.Timestamp)) e.Timestamp = base::Now();
  if (e.Severity.empty()) {
    log::Warn("security event emitted without severity, defaulting to info", {{"event_type", e.EventType}});
    e.Severity = "info";
  }
  if (e.Outcome.empty()) {
    log::Warn("security event emitted without outcome, defaulting to unknown", {{"event_type", e.EventType}});
    e.Outcome = "unknown";
  }
  if (const RequestContext* rc = FromContext(ctx)) {
    auto fill = [](std::string& field, const std::string& from) {
      if (field.empty()) field = from;
    };
    fill(e.RequestID, rc->RequestID);
    fill(e.ActorID, rc->ActorID);
    fill(e.ActorEmail, rc->ActorEmail);
    fill(e.IPAddress, rc->IPAddress);
    fill(e.UserAgent, rc->UserAgent);
    // A session id already in the metadata wins over the context's.
    bool has = e.Metadata.IsObject() && e.Metadata.AsObject().Find("support_session_id") != nullptr;
    if (!rc->SupportSessionID.empty() && !has) e.Metadata = withSupportSessionID(e.Metadata, rc->SupportSessionID);
  }
  if (auto st = store_->StoreSecurityEvent(ctx, e); !st) {
    log::Error("failed to store security event", {{"error", st.error()}, {"event_type", e.EventType}});
    return base::Wrap(st.error(), "store security event");
  }
  return base::Ok();
}

void Emitter::EmitDetached(const base::Context& ctx, const SecurityEvent& event) const {
  // WithoutCancel keeps ctx's values, so the request context still fills fields, while the timeout
  // gives the store call a deadline of its own; cancel is called once Emit returns.
  auto [bounded, cancel] = base::WithTimeout(base::WithoutCancel(ctx), kDetachedEmitTimeout);
  (void)Emit(bounded, event);  // a failure is already logged
  cancel();
}

base::Status Emit(const Emitter* emitter, const base::Context& ctx, const SecurityEvent& event) {
  if (!emitter) return base::Ok();
  return emitter->Emit(ctx, event);
}

void EmitDetached(const Emitter* emitter, const base::Context& ctx, const SecurityEvent& event) {
  if (emitter) emitter->EmitDetached(ctx, event);
}

std::string CapMetaValue(std::string_view text) {
  if (text.size() <= kMaxMetaValueBytes) return std::string(text);
  size_t end = 0;
  while (end < kMaxMetaValueBytes) {
    size_t n = sequenceLength(static_cast<unsigned char>(text[end]));
    // Stops at a byte that cannot start a character, at a character that would cross the limit, or
    // at a malformed sequence. For example, 8190 ASCII bytes followed by a three-byte character
    // give end 8190, because 8190 + 3 exceeds 8192.
    if (n == 0 || end + n > kMaxMetaValueBytes || !base::ValidUTF8(text.substr(end, n))) break;
    end += n;
  }
  return std::string(text.substr(0, end));
}

}  // namespace orvik::secevents
