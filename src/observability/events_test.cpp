/*
 * Tests the audit-event recorder against a real SQLite store in a temporary directory. Each case
 * records through one EventRecorder call, reads the audit table back and checks the stored fields.
 * The typed Record* helpers are checked for the type, severity, principal, outcome, reason and
 * Details they fill in. Other tests cover trace IDs taken from the context, distinct IDs, store
 * errors, the write queue and governance admissions. A recorder with no store must accept every
 * call, and Capitalize, which builds the remediation reasons, gets its own table.
 */
#include "src/observability/events.h"

#include <gtest/gtest.h>

#include "lib/base/crypto.h"
#include "src/storage/sqlite/store_test_util.h"

namespace orvik::observability {
namespace {

using storage::sqlite::testing::OpenStore;
using storage::sqlite::testing::TempDir;

// Holds one fresh database per test case. Members are built in declaration order and destroyed in
// reverse, so the recorder and store go before the temporary directory that holds the file.
struct Recorded {
  TempDir dir;
  // The store is opened as a unique pointer and its ownership is moved into a shared pointer,
  // because the recorder takes shared access to it.
  std::shared_ptr<storage::sqlite::Store> store{OpenStore(dir.File("orvik.db")).release()};
  EventRecorder rec{store};

  // Returns every audit row with default query options. After a failed query it returns an empty
  // vector and also reports a test failure.
  std::vector<storage::AuditEvent> All() {
    storage::AuditQueryOpts q;
    auto r = store->QueryAudit(base::Context::Background(), q);
    EXPECT_TRUE(r) << r.error().message();
    return r ? *r : std::vector<storage::AuditEvent>{};
  }
  // Expects exactly one stored event. With none it returns a default-constructed event, so the
  // field checks fail instead of indexing an empty vector.
  storage::AuditEvent One() {
    auto all = All();
    EXPECT_EQ(all.size(), 1u);
    return all.empty() ? storage::AuditEvent{} : all[0];
  }
};

base::Context Bg() { return base::Context::Background(); }

// With a null store every entry point must report success, including the one carrying an error
// value.
TEST(EventRecorder, WithoutStorageAcceptsEverything) {
  EventRecorder rec(nullptr);
  EXPECT_TRUE(rec.Record(Bg(), Event{}));
  EXPECT_TRUE(rec.RecordError(Bg(), "u", "a", "m"));
  EXPECT_TRUE(rec.RecordGovernanceAdmission(Bg(), "s", "id", "op", "cursor", "block", "m", "r", "p"));
  EXPECT_TRUE(rec.RecordConfigRemediationFailure(Bg(), "c", "s", "a", base::New("x")));
}

TEST(EventRecorder, TypedOperations) {
  struct Case {
    std::string label;
    std::function<base::Status(EventRecorder&)> call;
    std::string type, severity, upstream, action, principal, outcome, reason;
  };
  // Each row gives the call and the stored fields it must produce: type, severity, upstream,
  // action, principal, outcome and reason, in that order. Some fields are fixed by the method
  // rather than taken from its arguments: token refresh always names "orvik", lifecycle events and
  // errors name "system", and policy calls set "deny" or "allow". Remediation reasons are built
  // from the capitalized action and the client, so an empty action leaves the reason starting with
  // a space.
  const std::vector<Case> cases = {
      {"tool call", [](EventRecorder& r) { return r.RecordToolCall(Bg(), "gh", "search", "p", "success"); },
       "tool_call", "info", "gh", "search", "p", "success", ""},
      {"resource read", [](EventRecorder& r) { return r.RecordResourceRead(Bg(), "fs", "file:///a", "p", "error"); },
       "resource_read", "info", "fs", "file:///a", "p", "error", ""},
      {"prompt get", [](EventRecorder& r) { return r.RecordPromptGet(Bg(), "fs", "greet", "p", "success"); },
       "prompt_get", "info", "fs", "greet", "p", "success", ""},
      {"policy deny", [](EventRecorder& r) { return r.RecordPolicyDeny(Bg(), "gh", "push", "p", "no"); },
       "policy_deny", "warning", "gh", "push", "p", "deny", "no"},
      {"policy allow", [](EventRecorder& r) { return r.RecordPolicyAllow(Bg(), "gh", "pull", "p"); },
       "policy_allow", "info", "gh", "pull", "p", "allow", ""},
      {"auth failure", [](EventRecorder& r) { return r.RecordAuthFailure(Bg(), "gh", "orvik", "expired"); },
       "auth_failure", "warning", "gh", "authenticate", "orvik", "failure", "expired"},
      {"auth success", [](EventRecorder& r) { return r.RecordAuthSuccess(Bg(), "gh", "orvik"); },
       "auth_success", "info", "gh", "authenticate", "orvik", "success", ""},
      {"token refresh is always orvik", [](EventRecorder& r) { return r.RecordTokenRefresh(Bg(), "gh"); },
       "token_refresh", "info", "gh", "token_refresh", "orvik", "success", ""},
      {"config change: principal, action, upstream",
       [](EventRecorder& r) { return r.RecordConfigChange(Bg(), "user", "add", "gh", "added"); },
       "config_change", "info", "gh", "add", "user", "success", "added"},
      {"server start", [](EventRecorder& r) { return r.RecordServerStart(Bg()); },
       "server_start", "info", "", "start", "system", "success", ""},
      {"server stop", [](EventRecorder& r) { return r.RecordServerStop(Bg()); },
       "server_stop", "info", "", "stop", "system", "success", ""},
      {"upstream connect", [](EventRecorder& r) { return r.RecordUpstreamConnect(Bg(), "gh"); },
       "upstream_connect", "info", "gh", "connect", "system", "success", ""},
      {"upstream disconnect", [](EventRecorder& r) { return r.RecordUpstreamDisconnect(Bg(), "gh", "bye"); },
       "upstream_disconnect", "info", "gh", "disconnect", "system", "success", "bye"},
      {"error", [](EventRecorder& r) { return r.RecordError(Bg(), "gh", "tools/call", "boom"); },
       "error", "error", "gh", "tools/call", "system", "error", "boom"},
      {"config drift", [](EventRecorder& r) { return r.RecordConfigDrift(Bg(), "cursor", "gh"); },
       "config_drift", "warning", "gh", "detected", "system", "alert", "Unmanaged server found in migrated client cursor"},
      {"config remediation", [](EventRecorder& r) { return r.RecordConfigRemediation(Bg(), "cursor", "gh", "migrated"); },
       "config_remediation", "info", "gh", "migrated", "system", "success", "Migrated in cursor"},
      {"config remediation with an empty action",
       [](EventRecorder& r) { return r.RecordConfigRemediation(Bg(), "cursor", "gh", ""); },
       "config_remediation", "info", "gh", "", "system", "success", " in cursor"},
      {"config remediation failure",
       [](EventRecorder& r) { return r.RecordConfigRemediationFailure(Bg(), "cursor", "gh", "force_migrated", std::nullopt); },
       "config_remediation", "error", "gh", "force_migrated", "system", "failure", "Force_migrated failed in cursor"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // A fresh fixture per row keeps One() seeing only the event this row recorded.
    Recorded r;
    ASSERT_TRUE(c.call(r.rec));
    auto e = r.One();
    EXPECT_EQ(e.EventType, c.type);
    EXPECT_EQ(e.Severity, c.severity);
    EXPECT_EQ(e.Upstream, c.upstream);
    EXPECT_EQ(e.Action, c.action);
    EXPECT_EQ(e.Principal, c.principal);
    EXPECT_EQ(e.Outcome, c.outcome);
    EXPECT_EQ(e.Reason, c.reason);
    // Every stored event gets a UUID as its ID, and none of these calls sets a user ID.
    EXPECT_TRUE(base::IsUUID(e.ID));
    EXPECT_EQ(e.UserID, "");
  }
}

TEST(EventRecorder, Details) {
  {
    Recorded r;
    ASSERT_TRUE(r.rec.RecordError(Bg(), "gh", "a", "boom"));
    EXPECT_EQ(r.One().Details, (DetailsMap{{"error", "boom"}}));
  }
  {
    Recorded r;
    // The message argument overrides an "error" entry the caller put in Details, while other
    // caller entries such as "k" are kept.
    ASSERT_TRUE(r.rec.RecordError(Bg(), "gh", "a", "boom", DetailsMap{{"error", "old"}, {"k", 1}}));
    EXPECT_EQ(r.One().Details, (DetailsMap{{"error", "boom"}, {"k", 1}}));
  }
  {
    Recorded r;
    // With no error value the failure event is stored with empty Details. With one, its message
    // lands under "error".
    ASSERT_TRUE(r.rec.RecordConfigRemediationFailure(Bg(), "c", "s", "a", std::nullopt));
    EXPECT_TRUE(r.One().Details.empty());
  }
  {
    Recorded r;
    ASSERT_TRUE(r.rec.RecordConfigRemediationFailure(Bg(), "c", "s", "a", base::New("disk full")));
    EXPECT_EQ(r.One().Details, (DetailsMap{{"error", "disk full"}}));
  }
}

// The event's own trace ID is kept. Only an empty one is filled from the trace context carried by
// the context, and with neither it stays empty.
TEST(EventRecorder, TraceIdFromContext) {
  base::Context with_tc = ContextWithTraceInfo(Bg(), TraceContext{"ctx-trace", "s", "p"});
  struct Case {
    std::string label;
    std::string own;
    bool ctx;
    std::string want;
  };
  for (const Case& c : std::vector<Case>{{"own id kept", "own-trace", true, "own-trace"},
                                         {"context fills an empty id", "", true, "ctx-trace"},
                                         {"neither", "", false, ""}}) {
    SCOPED_TRACE(c.label);
    Recorded r;
    Event e;
    e.Type = "x";
    e.TraceID = c.own;
    ASSERT_TRUE(r.rec.Record(c.ctx ? with_tc : Bg(), e));
    EXPECT_EQ(r.One().TraceID, c.want);
  }
  // A plain string stored under the trace context key is not a TraceContext, so it must not be
  // read back as trace information.
  EXPECT_FALSE(TraceInfoFromContext(base::WithValue(Bg(), "orvik.trace_context", std::string("x"))));
}

// Recording the same Event twice in a row, in the same instant, must still store two rows with
// different IDs.
TEST(EventRecorder, EventsInTheSameInstantGetTheirOwnIds) {
  Recorded r;
  Event e;
  e.Type = "tool_call";
  ASSERT_TRUE(r.rec.Record(Bg(), e));
  ASSERT_TRUE(r.rec.Record(Bg(), e));
  auto all = r.All();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_NE(all[0].ID, all[1].ID);
}

// Runs once writing directly and once through the store's write queue. Dropping the audit table
// makes the write fail, and the recorder must hand that failure back with a message still
// mentioning "audit".
TEST(EventRecorder, StoreErrorsComeBackUnchanged) {
  for (bool queue : {false, true}) {
    SCOPED_TRACE(queue ? "through the write queue" : "direct");
    Recorded r;
    if (queue) r.store->StartWriteQueue();
    storage::sqlite::testing::Sql(*r.store, "DROP TABLE audit_events");
    auto st = r.rec.RecordToolCall(Bg(), "gh", "a", "p", "success");
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find("audit"), std::string::npos) << st.error().message();
  }
}

// An event sent with RecordQueued and the same event sent with Record must be stored identically
// apart from ID and timestamp. Both take their trace ID from the context.
TEST(EventRecorder, QueuedEventsAreStoredAsRecordedOnes) {
  base::Context with_tc = ContextWithTraceInfo(Bg(), TraceContext{"ctx-trace", "s", "p"});
  Recorded r;
  r.store->StartWriteQueue();
  Event e;
  e.Type = "guardrail";
  e.Severity = "info";
  e.Upstream = "gh";
  e.Outcome = "allow";
  e.Details = {{"guardrail_slug", "pii-detection"}};
  ASSERT_TRUE(r.rec.RecordQueued(with_tc, e));
  // Record waits for its own write; by then the queued event, added first, is expected to be
  // committed too.
  ASSERT_TRUE(r.rec.Record(with_tc, e));
  auto all = r.All();
  ASSERT_EQ(all.size(), 2u) << "the waited event committed after the queued one";
  EXPECT_NE(all[0].ID, all[1].ID);
  for (auto& a : all) {
    EXPECT_EQ(a.TraceID, "ctx-trace");
    // ID and timestamp differ per row, so they are cleared before the two rows are compared whole.
    a.ID.clear();
    a.Timestamp = base::kZeroTime;
  }
  EXPECT_EQ(all[0], all[1]);
  EXPECT_TRUE(EventRecorder(nullptr).RecordQueued(Bg(), e));
}

// Only the exact lower-case decision "block" denies with error severity. Any other spelling,
// "allow" or an empty decision is recorded as an allowed info event.
TEST(EventRecorder, GovernanceAdmission) {
  struct Case {
    std::string decision, severity, outcome;
  };
  for (const Case& c : std::vector<Case>{{"block", "error", "deny"},
                                         {"Block", "info", "allow"},
                                         {"BLOCK", "info", "allow"},
                                         {"allow", "info", "allow"},
                                         {"", "info", "allow"}}) {
    SCOPED_TRACE(c.decision);
    Recorded r;
    // Arguments in order: upstream, server identity, operation, client type, decision, message,
    // rule name and governance posture. The comparisons below show where each one is stored.
    ASSERT_TRUE(r.rec.RecordGovernanceAdmission(Bg(), "gh", "npm:@x/gh", "tools/call", "cursor", c.decision,
                                                "not allowed", "", "default_deny"));
    auto e = r.One();
    EXPECT_EQ(e.EventType, "governance");
    EXPECT_EQ(e.Severity, c.severity);
    EXPECT_EQ(e.Outcome, c.outcome);
    // The principal is fixed at "orvik" and enforcement_mode is "block" for every decision. The
    // decision itself appears only inside trigger_details.
    EXPECT_EQ(e.Principal, "orvik");
    EXPECT_EQ(e.Upstream, "gh");
    EXPECT_EQ(e.Action, "tools/call");
    EXPECT_EQ(e.Reason, "not allowed");
    EXPECT_EQ(e.Details.at("guardrail_type"), json::Value("governance"));
    EXPECT_EQ(e.Details.at("resource_type"), json::Value("Governance Rule"));
    EXPECT_EQ(e.Details.at("enforcement_mode"), json::Value("block"));
    EXPECT_EQ(e.Details.at("trigger_details"), json::Value(json::Object{{"message", "not allowed"},
                                                                         {"governance_posture", "default_deny"},
                                                                         {"governance_decision", c.decision},
                                                                         {"rule_name", ""},
                                                                         {"operation", "tools/call"}}));
    EXPECT_EQ(e.Details.at("request_context"),
              json::Value(json::Object{{"client_type", "cursor"}, {"server_identity", "npm:@x/gh"}}));
  }
}

// Capitalize upper-cases the first character as a whole, multi-byte letters included, and leaves a
// leading digit or the empty string unchanged. An invalid leading byte comes back as the given
// three-byte sequence rather than as itself.
TEST(Capitalize, Table) {
  struct Case {
    std::string in, want;
  };
  for (const Case& c : std::vector<Case>{{"", ""},
                                         {"migrated", "Migrated"},
                                         {"force_migrated", "Force_migrated"},
                                         {"élan", "Élan"},
                                         {"ǆemal", "Ǆemal"},
                                         {"9lives", "9lives"},
                                         {"\xff" "abc", "\xEF\xBF\xBD" "abc"}}) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(internal::Capitalize(c.in), c.want);
  }
}

}  // namespace
}  // namespace orvik::observability
