// The trace, audit and metrics interceptors, wired as the start command
// wires them, against a real SQLite store.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "lib/json/json.h"
#include "src/observability/provider.h"
#include "src/pipeline/interceptors/audit_interceptor.h"
#include "src/pipeline/interceptors/logging_interceptor.h"
#include "src/pipeline/interceptors/metrics_interceptor.h"
#include "src/pipeline/interceptors/trace_interceptor.h"
#include "src/pipeline/pipeline.h"
#include "src/storage/sqlite/store_test_util.h"

namespace orvik::pipeline::interceptors {
namespace {

using storage::sqlite::testing::OpenStore;
using storage::sqlite::testing::Sql;
using storage::sqlite::testing::TempDir;
using ::testing::HasSubstr;

// Accepts only strings of exactly n characters drawn from 0-9 and a-f, so "00ab" with n = 4
// passes, while "00AB" (uppercase) and "0ab" (too short) fail.
bool IsLowerHex(const std::string& s, size_t n) {
  if (s.size() != n) return false;
  for (char c : s) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
  }
  return true;
}

// Stand-ins for the guardrail engine's two interceptors, which `start` adds
// when the store is open; they fix the response order (guardrail first).
struct PassGovernance : PassThroughInterceptor {
  std::string Name() const override { return "governance_admission"; }
  int Priority() const override { return 24; }
};
struct PassGuardrail : PassThroughInterceptor, ResponsePriorityProvider {
  std::string Name() const override { return "guardrail"; }
  int Priority() const override { return 25; }
  // This response priority is separate from the request Priority of 25, and it is what gives the
  // guardrail its first place in the response order.
  int ResponsePriority() const override { return 101; }
};

// Gateway is a pipeline built as `start` builds it.
struct Gateway {
  // Declared first, so the directory holding the database file is destroyed after the store.
  TempDir dir;
  std::shared_ptr<storage::sqlite::Store> store;
  std::shared_ptr<observability::Provider> provider;
  std::shared_ptr<observability::MetricReader> reader;
  std::shared_ptr<Pipeline> pipeline;

  // With with_store false, store and provider stay null: the pipeline and trace interceptor get
  // null handles and the audit interceptor gets no recorder. sample_rate and store_spans only
  // reach the observability config when a store is opened.
  explicit Gateway(bool with_store, double sample_rate = 0, bool store_spans = false) {
    if (with_store) {
      // The helper's unique ownership is released into a shared_ptr because the provider,
      // pipeline, trace interceptor and event recorder all hold the same store.
      store = std::shared_ptr<storage::sqlite::Store>(OpenStore(dir.File("orvik.db")).release());
      observability::Config cfg;
      cfg.ServiceName = "orvik";
      cfg.ServiceVersion = "test";
      cfg.Storage = store;
      cfg.SampleRate = sample_rate;
      cfg.StorageEnabled = store_spans;
      auto p = observability::Provider::New(base::Context::Background(), cfg);
      EXPECT_TRUE(p);
      provider = *p;
    }
    // A manual reader keeps metrics until Collect is called, which Metric and MetricAttrs use to
    // read totals synchronously after a call.
    reader = observability::NewManualReader();
    auto mp = std::make_shared<observability::MeterProvider>(observability::MeterProviderOptions{nullptr, {reader}});
    auto metrics = observability::Metrics::NewMetrics(mp->GetMeter("orvik"));
    meter_provider = mp;
    pipeline = New(provider, store);
    // Audit gets a recorder only when a store exists; with nullptr its response phase returns Ok
    // without recording, which GatewayWithoutAStore relies on.
    pipeline->AddInterceptors({
        NewTraceInterceptor(provider, store),
        NewAuditInterceptor(store ? std::make_shared<observability::EventRecorder>(store) : nullptr),
        NewLoggingInterceptor(log::Discard()),
        NewMetricsInterceptor(metrics),
    });
    if (with_store) pipeline->AddInterceptors({std::make_shared<PassGovernance>(), std::make_shared<PassGuardrail>()});
  }
  // Held as a member so the meter provider lives as long as the gateway.
  std::shared_ptr<observability::MeterProvider> meter_provider;

  // Sorted ascending so several records come back in a stable order; if the query fails, the
  // EXPECT marks the test failed and an empty list is returned instead of dereferencing the error.
  std::vector<storage::TraceRecord> Traces() {
    storage::TraceQueryOpts q;
    q.SortDir = "asc";
    auto r = store->QueryTraces(base::Context::Background(), q);
    EXPECT_TRUE(r);
    return r ? *r : std::vector<storage::TraceRecord>{};
  }
  std::vector<storage::AuditEvent> Audit() {
    storage::AuditQueryOpts q;
    q.SortBy = "timestamp";
    q.SortDir = "asc";
    auto r = store->QueryAudit(base::Context::Background(), q);
    EXPECT_TRUE(r);
    return r ? *r : std::vector<storage::AuditEvent>{};
  }
  // Sum of a counter (or count of a histogram) over all attribute sets.
  int64_t Metric(const std::string& name) {
    auto data = reader->Collect(base::Context::Background());
    EXPECT_TRUE(data);
    int64_t total = 0;
    for (const auto& sm : data->scope_metrics) {
      for (const auto& m : sm.metrics) {
        if (m.name != name) continue;
        for (const auto& p : m.sum_points) total += p.value;
        for (const auto& p : m.histogram_points) total += static_cast<int64_t>(p.count);
      }
    }
    return total;
  }
  // Only the first point's attributes are returned, enough where a test makes a single call; no
  // matching metric gives an empty list.
  std::vector<observability::KeyValue> MetricAttrs(const std::string& name) {
    auto data = reader->Collect(base::Context::Background());
    for (const auto& sm : data->scope_metrics) {
      for (const auto& m : sm.metrics) {
        if (m.name != name) continue;
        if (!m.sum_points.empty()) return m.sum_points[0].attributes;
        if (!m.histogram_points.empty()) return m.histogram_points[0].attributes;
      }
    }
    return {};
  }

  // The handler stands in for the upstream: with an error it sets an MCP error carrying raw and
  // returns the same message as the call's error, otherwise it marks raw as a successful result.
  CallResult Call(const std::shared_ptr<Request>& req, std::optional<std::string> error = std::nullopt,
                  std::string raw = R"({"content":[{"type":"text","text":"ok"}]})") {
    return pipeline->Execute(base::Context::Background(), req, [&](const base::Context&) -> CallResult {
      auto resp = NewResponse(*req);
      if (error) {
        resp->SetMCPError(raw, base::New(*error));
        return {resp, base::New(*error)};
      }
      resp->SetSuccess(raw);
      return {resp, std::nullopt};
    });
  }
};

// Fills every client field that the audit and logging interceptors read, so tests can check each
// one in details, metadata and span attributes.
std::shared_ptr<Request> ToolCall() {
  auto req = NewRequest("tool_call", "github", "tools/call");
  req->ToolName = "search";
  req->ToolParams = R"({"q":"orvik"})";
  req->RawRequest = R"({"method":"tools/call","params":{"name":"search","arguments":{"q":"orvik"}}})";
  req->Principal = "mcp-client";
  req->ClientID = "cursor";
  req->ClientVersion = "1.2";
  req->ServerAuthMethod = "oauth";
  return req;
}

// Without a store no trace or span IDs are set, yet the audit request phase still stamps its start
// time, because it writes that key with no check for a recorder.
TEST(Interceptors, GatewayWithoutAStore) {
  Gateway g(/*with_store=*/false);
  auto req = ToolCall();
  auto out = g.Call(req);
  EXPECT_FALSE(out.error);
  EXPECT_TRUE(out.response->Success);
  EXPECT_EQ(req->TraceID, "");
  EXPECT_EQ(req->SpanID, "");
  EXPECT_EQ(req->Metadata.count(kSpanKey), 0u);
  EXPECT_EQ(req->Metadata.count(kAuditStartTimeKey), 1u);
}

// Sample rate 0 means no span is exported, yet the call still gets lowercase hex IDs of 32 and 16
// characters and one trace record.
TEST(Interceptors, UnsampledCallsStillGetIdsAndATraceRecord) {
  Gateway g(/*with_store=*/true, /*sample_rate=*/0);
  auto req = ToolCall();
  auto out = g.Call(req);
  ASSERT_FALSE(out.error) << out.error->message();
  EXPECT_TRUE(IsLowerHex(req->TraceID, 32)) << req->TraceID;
  EXPECT_TRUE(IsLowerHex(req->SpanID, 16)) << req->SpanID;
  auto traces = g.Traces();
  ASSERT_EQ(traces.size(), 1u);
  const auto& t = traces[0];
  EXPECT_EQ(t.ID, req->ID);
  EXPECT_EQ(t.TraceID, req->TraceID);
  EXPECT_EQ(t.SpanID, req->SpanID);
  EXPECT_EQ(t.Operation, "tool_call");
  EXPECT_EQ(t.Name, "search");
  EXPECT_EQ(t.Status, "success");
  // Request metadata is stored as JSON text, so the start time appears as a quoted RFC 3339 local
  // time string with nanoseconds.
  EXPECT_EQ(t.Metadata.at("audit.start_time"), "\"" + base::FormatRFC3339NanoLocal(req->Timestamp) + "\"");
  // The accumulator is absent because the logging interceptor erases it in its response phase.
  EXPECT_EQ(t.Metadata.count("trace.span"), 0u);
  EXPECT_EQ(t.Metadata.count("canonical.accumulator"), 0u);
  EXPECT_EQ(t.Metadata.at("client.id"), "cursor");

  auto audit = g.Audit();
  ASSERT_EQ(audit.size(), 1u);
  const auto& a = audit[0];
  EXPECT_EQ(a.EventType, "tool_call");
  EXPECT_EQ(a.Severity, "info");
  EXPECT_EQ(a.Action, "search");
  EXPECT_EQ(a.Upstream, "github");
  EXPECT_EQ(a.Principal, "mcp-client");
  EXPECT_EQ(a.Outcome, "success");
  EXPECT_EQ(a.TraceID, "");  // the pipeline places no trace context
  EXPECT_EQ(a.Details.at("method"), json::Value("tools/call"));
  EXPECT_EQ(a.Details.at("client_id"), json::Value("cursor"));
  EXPECT_EQ(a.Details.at("client_version"), json::Value("1.2"));
  EXPECT_EQ(a.Details.at("auth_method"), json::Value("oauth"));
  EXPECT_EQ(a.Details.count("error_source"), 0u);
  EXPECT_TRUE(a.Details.at("duration_ms").IsNumber());

  // in_flight nets to 0 because the call was counted both in and out.
  EXPECT_EQ(g.Metric("orvik.requests.total"), 1);
  EXPECT_EQ(g.Metric("orvik.requests.in_flight"), 0);
  EXPECT_EQ(g.Metric("orvik.tool_calls.total"), 1);
  EXPECT_EQ(g.Metric("orvik.tool_calls.errors"), 0);
}

// A message containing "client is closing" counts as the client cancelling: the call event's
// outcome and the trace status become canceled and error_source is client. Any other failure is a
// plain error, and both cases also record a separate error event.
TEST(Interceptors, FailedCalls) {
  struct Case {
    std::string label;
    std::string error;
    std::string outcome;
    std::string trace_status;
    bool client_source;
  };
  for (const Case& c : std::vector<Case>{
           {"client closing", "transport error: client is closing", "canceled", "canceled", true},
           {"other failure", "upstream exploded", "error", "error", false},
       }) {
    SCOPED_TRACE(c.label);
    // A fresh gateway per case, so audit, trace and metric counts start at zero.
    Gateway g(true);
    auto req = ToolCall();
    auto out = g.Call(req, c.error);
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->message(), c.error);
    auto audit = g.Audit();
    ASSERT_EQ(audit.size(), 2u);
    // Picked by type rather than position, so the test does not depend on which of the two events
    // sorts first.
    const auto* call = audit[0].EventType == "tool_call" ? &audit[0] : &audit[1];
    const auto* err = audit[0].EventType == "error" ? &audit[0] : &audit[1];
    EXPECT_EQ(call->Outcome, c.outcome);
    EXPECT_EQ(call->Details.count("error_source"), c.client_source ? 1u : 0u);
    if (c.client_source) {
      EXPECT_EQ(call->Details.at("error_source"), json::Value("client"));
    }
    // The error text stays out of the call event; it lives only in the error event's Reason and
    // details.
    EXPECT_EQ(call->Details.count("error"), 0u);
    EXPECT_EQ(err->EventType, "error");
    EXPECT_EQ(err->Severity, "error");
    EXPECT_EQ(err->Upstream, "github");
    EXPECT_EQ(err->Action, "tools/call");
    // The error event is not tied to the caller: RecordError takes no principal, so it is recorded
    // as system with no user ID.
    EXPECT_EQ(err->Principal, "system");
    EXPECT_EQ(err->Outcome, "error");
    EXPECT_EQ(err->Reason, c.error);
    EXPECT_EQ(err->UserID, "");
    EXPECT_EQ(err->Details.at("error"), json::Value(c.error));
    EXPECT_EQ(err->Details.at("method"), json::Value("tools/call"));
    auto traces = g.Traces();
    ASSERT_EQ(traces.size(), 1u);
    EXPECT_EQ(traces[0].Status, c.trace_status);
    EXPECT_EQ(traces[0].Error, c.error);
    EXPECT_EQ(g.Metric("orvik.tool_calls.errors"), 1);
  }
}

// Dropping audit_events makes the recorder's Record fail, so the audit interceptor returns that
// error. The pipeline wraps it as an after_response interceptor error, the remaining response
// steps (logging lines, trace record) are skipped, and the default logger's line is the only
// record left.
TEST(Interceptors, AuditStoreFailureEndsTheResponsePhase) {
  Gateway g(true);
  // The vector sits behind a shared_ptr because the log handler owns the sink, while the test
  // reads the lines after the call.
  auto sink_lines = std::make_shared<std::vector<std::string>>();
  struct Sink : log::Sink {
    std::shared_ptr<std::vector<std::string>> lines;
    base::Status Write(std::string_view b) override {
      lines->emplace_back(b);
      return base::Ok();
    }
  };
  auto sink = std::make_shared<Sink>();
  sink->lines = sink_lines;
  // Replace the discarding logging interceptor with one that writes.
  ASSERT_TRUE(g.pipeline->RemoveInterceptor("logging"));
  g.pipeline->AddInterceptor(NewLoggingInterceptor(log::Logger(log::NewJSONHandler(sink)),
                                                   {WithCanonicalLogger(log::Logger(log::NewJSONHandler(sink)))}));
  Sql(*g.store, "DROP TABLE audit_events");
  // The call's only record is then the line on the default logger.
  auto default_lines = std::make_shared<std::vector<std::string>>();
  auto default_sink = std::make_shared<Sink>();
  default_sink->lines = default_lines;
  // The default logger is global, so it is swapped only around the call and restored before any
  // assertion can return early.
  log::Logger saved = log::Default();
  log::SetDefault(log::Logger(log::NewJSONHandler(default_sink)));
  auto req = ToolCall();
  auto out = g.Call(req);
  log::SetDefault(saved);
  ASSERT_EQ(default_lines->size(), 1u);
  auto line = json::Parse((*default_lines)[0]);
  ASSERT_TRUE(line) << (*default_lines)[0];
  auto field = [&](const char* key) {
    const json::Value* v = line->Find(key);
    return v && v->IsString() ? std::string(v->AsString()) : std::string("<missing>");
  };
  EXPECT_EQ(field("level"), "ERROR");
  EXPECT_EQ(field("msg"), "audit event not recorded");
  EXPECT_EQ(field("request_id"), req->ID);
  EXPECT_EQ(field("type"), "tool_call");
  EXPECT_EQ(field("call"), "search");
  EXPECT_EQ(field("upstream"), "github");
  EXPECT_EQ(field("outcome"), "success");
  EXPECT_THAT(field("error"), HasSubstr("no such table: audit_events"));
  ASSERT_TRUE(out.error);
  const auto* ie = base::As<InterceptorError>(*out.error);
  ASSERT_NE(ie, nullptr);
  EXPECT_EQ(ie->Interceptor, "audit");
  EXPECT_EQ(ie->Phase, "after_response");
  EXPECT_THAT(out.error->message(), HasSubstr("interceptor audit (after_response): "));
  // The upstream call itself succeeded; only the pipeline's result carries the audit failure.
  EXPECT_TRUE(out.response->Success);
  EXPECT_TRUE(g.Traces().empty());
  ASSERT_EQ(sink_lines->size(), 1u);  // only "MCP request"
  EXPECT_THAT((*sink_lines)[0], HasSubstr(R"("msg":"MCP request")"));
  // Metrics runs before audit in the response order, so it did record.
  EXPECT_EQ(g.Metric("orvik.requests.duration"), 1);
}

// The trace interceptor's store failure leaves no warning on the default logger, and the audit
// event is still written.
TEST(Interceptors, TraceStoreFailureChangesNothing) {
  Gateway g(true);
  Sql(*g.store, "DROP TABLE traces");
  std::vector<std::string> warnings;
  struct Sink : log::Sink {
    std::vector<std::string>* lines;
    base::Status Write(std::string_view b) override {
      lines->emplace_back(b);
      return base::Ok();
    }
  };
  auto sink = std::make_shared<Sink>();
  sink->lines = &warnings;
  log::Logger saved = log::Default();
  log::SetDefault(log::Logger(log::NewJSONHandler(sink)));
  auto req = ToolCall();
  auto out = g.Call(req);
  log::SetDefault(saved);
  EXPECT_FALSE(out.error);
  EXPECT_TRUE(out.response->Success);
  EXPECT_TRUE(warnings.empty());
  EXPECT_EQ(g.Audit().size(), 1u);
}

// The guardrail's error ends the response phase before metrics, audit and trace run; the message
// is the pipeline's "interceptor <name> (after_response): " prefix plus the interceptor's own
// error.
TEST(Interceptors, AnEarlierResponseFailureSkipsMetricsAuditAndTrace) {
  struct Guardrail : PassThroughInterceptor, ResponsePriorityProvider {
    base::Status AfterResponse(const base::Context&, Request&, Response&) override {
      return base::New("blocked response");
    }
    std::string Name() const override { return "guardrail"; }
    int Priority() const override { return 25; }
    int ResponsePriority() const override { return 101; }
  };
  Gateway g(true);
  ASSERT_TRUE(g.pipeline->RemoveInterceptor("guardrail"));
  g.pipeline->AddInterceptor(std::make_shared<Guardrail>());
  auto out = g.Call(ToolCall());
  ASSERT_TRUE(out.error);
  EXPECT_EQ(out.error->message(), "interceptor guardrail (after_response): blocked response");
  EXPECT_TRUE(g.Traces().empty());
  EXPECT_TRUE(g.Audit().empty());
  EXPECT_EQ(g.Metric("orvik.requests.duration"), 0);
  EXPECT_EQ(g.Metric("orvik.requests.in_flight"), 1);  // counted in, never out
}

// Every case sets the tool, prompt and resource names at once, so only the request type decides
// which one the span name, audit action and kind metric use; an unknown type falls back to the
// method and is audited as tool_call.
TEST(Interceptors, KindsOfRequest) {
  struct Case {
    std::string label;
    std::string type;
    std::string want_span_name;
    std::string want_audit_type;
    std::string want_action;
    std::string kind_metric;  // empty: only the completion metric
  };
  const std::vector<Case> cases = {
      {"tool", "tool_call", "tool/search", "tool_call", "search", "orvik.tool_calls.total"},
      {"prompt", "prompt_get", "prompt/greet", "prompt_get", "greet", "orvik.prompts.gets.total"},
      {"redacted resource: the URI as sent", "resource_read", "resource/file:///secret.txt", "resource_read",
       "file:///secret.txt", "orvik.resources.reads.total"},
      {"unknown type", "sampling", "mcp/sampling/createMessage", "tool_call", "sampling/createMessage", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    // Sample rate 1 with span storage on makes each call's span reach the trace table once
    // ForceFlush runs.
    Gateway g(true, /*sample_rate=*/1, /*store_spans=*/true);
    auto req = NewRequest(c.type, "github", c.type == "sampling" ? "sampling/createMessage" : "tools/call");
    req->ToolName = "search";
    req->PromptName = "greet";
    req->ResourceURI = "file:///secret.txt";
    // The payload is captured while the URI is still real and only then redacted; the
    // observability views read the captured value, so span name, audit action and metric attribute
    // all show the URI as sent.
    req->CaptureOriginalPayload();
    req->ResourceURI = "file:///[REDACTED]";
    EXPECT_EQ(SpanName(*req), c.want_span_name);
    ASSERT_FALSE(g.Call(req).error);
    auto audit = g.Audit();
    ASSERT_EQ(audit.size(), 1u);
    EXPECT_EQ(audit[0].EventType, c.want_audit_type);
    EXPECT_EQ(audit[0].Action, c.want_action);
    EXPECT_EQ(g.Metric("orvik.requests.duration"), 1);
    // Each kind counter must read 1 only for its own case, and all three stay 0 for the unknown
    // type.
    for (const char* m : {"orvik.tool_calls.total", "orvik.prompts.gets.total", "orvik.resources.reads.total"}) {
      EXPECT_EQ(g.Metric(m), m == c.kind_metric ? 1 : 0) << m;
    }
    if (c.type == "resource_read") {
      auto attrs = g.MetricAttrs("orvik.resources.reads.total");
      EXPECT_THAT(attrs, ::testing::Contains(observability::KeyValue{"resource", std::string("file:///secret.txt")}));
    }
    // The sampled span reaches the store through the span exporter.
    ASSERT_TRUE(g.provider->ForceFlush(base::Context::Background()));
    const storage::TraceRecord* span_record = nullptr;
    auto traces = g.Traces();
    for (const auto& t : traces) {
      // The trace table holds other rows besides the exported span, so the span is picked out by
      // its span ID.
      if (t.ID == req->SpanID) span_record = &t;
    }
    ASSERT_NE(span_record, nullptr);
    EXPECT_EQ(span_record->TraceID, req->TraceID);
    EXPECT_EQ(span_record->Upstream, "github");
    EXPECT_EQ(span_record->Operation, c.type);
    EXPECT_EQ(span_record->Metadata.at("mcp.method"), req->Method);
    if (c.type == "sampling") {
      EXPECT_EQ(span_record->Name, "");
    } else if (c.type == "resource_read") {
      EXPECT_EQ(span_record->Name, "file:///secret.txt");
    }
    // The call's span is a child of the pipeline's "pipeline.request" span.
    EXPECT_NE(span_record->ParentSpanID, std::string(16, '0'));
  }
}

// The first call fails with ServerPID 0 and an isError body, the second succeeds with PID 321, so
// one flush yields spans both with and without the PID attribute.
TEST(Interceptors, SpanAttributesAndBodies) {
  Gateway g(true, 1, true);
  auto req = ToolCall();
  req->ServerPID = 0;
  req->UserEmail = "me@example.com";
  auto out = g.Call(req, "tool failed", R"({"isError":true})");
  ASSERT_TRUE(out.error);
  auto req2 = ToolCall();
  req2->ServerPID = 321;
  ASSERT_FALSE(g.Call(req2).error);
  ASSERT_TRUE(g.provider->ForceFlush(base::Context::Background()));
  std::map<std::string, storage::TraceRecord> by_id;
  for (auto& t : g.Traces()) by_id[t.ID] = t;
  ASSERT_TRUE(by_id.count(req->SpanID));
  ASSERT_TRUE(by_id.count(req2->SpanID));
  const auto& s1 = by_id[req->SpanID];
  // A zero PID is left out of the span attributes rather than stored as 0.
  EXPECT_EQ(s1.Metadata.count("mcp.server.pid"), 0u);
  EXPECT_EQ(s1.Metadata.at("mcp.principal"), "mcp-client");
  EXPECT_EQ(s1.Metadata.at("mcp.client_id"), "cursor");
  EXPECT_EQ(s1.Metadata.at("user.email"), "me@example.com");
  // The stored span carries the raw request and the upstream's raw response body, even when the
  // call failed.
  EXPECT_EQ(s1.Request, req->RawRequest);
  EXPECT_EQ(s1.Response, R"({"isError":true})");
  // An error was recorded but the status was never set.
  EXPECT_EQ(s1.Status, "success");
  // The integer attribute lands in the metadata as the empty text.
  EXPECT_EQ(by_id[req2->SpanID].Metadata.at("mcp.server.pid"), "");
}

// Calls the audit interceptor directly, with no pipeline, to check the conversion: 1,999,999 ns
// goes through duration_cast to milliseconds, which truncates to 1 rather than rounding to 2.
TEST(Interceptors, AuditDurationIsWholeMilliseconds) {
  // Declared before the store, so the store is destroyed first and the directory removed
  // afterwards.
  auto store_dir = std::make_unique<TempDir>();
  std::shared_ptr<storage::sqlite::Store> store(OpenStore(store_dir->File("orvik.db")).release());
  AuditInterceptor audit(std::make_shared<observability::EventRecorder>(store));
  auto req = ToolCall();
  auto resp = NewResponse(*req);
  resp->SetSuccess("{}");
  resp->Duration = std::chrono::nanoseconds(1'999'999);
  ASSERT_TRUE(audit.AfterResponse(base::Context::Background(), *req, *resp));
  storage::AuditQueryOpts q;
  auto events = store->QueryAudit(base::Context::Background(), q);
  ASSERT_TRUE(events);
  ASSERT_EQ(events->size(), 1u);
  EXPECT_EQ((*events)[0].Details.at("duration_ms"), json::Value(1));
}

}  // namespace
}  // namespace orvik::pipeline::interceptors
