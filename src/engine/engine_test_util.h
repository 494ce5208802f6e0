// Fakes for the engine's tests: a fixed loader, scripted evaluators with
// and without the optional contracts, and a recorder that keeps events.
#pragma once

#include <atomic>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "src/engine/evaluator.h"
#include "src/pipeline/request.h"

namespace orvik::engine::testing {

// Test doubles for the guardrail engine. `FixedLoader` hands out a fixed guardrail list or a set
// error. `Scripted` and its subclasses forward each check to a test-supplied function and count
// their calls. `Counting` also keeps the slugs it was asked to roll back and the outcomes it
// recorded. `CaptureRecorder` keeps every event it receives. The free helpers `Answer`, `Guard`
// and `ToolCall` build decisions, guardrails and tool-call requests with fixed defaults, so
// assertions can predict ids, names and raw request text.
class FixedLoader : public GuardrailLoader {
 public:
  explicit FixedLoader(std::vector<ActiveGuardrail> g) : guards_(std::move(g)) {}
  base::Result<std::vector<ActiveGuardrail>> LoadActiveGuardrails(const base::Context&) override {
    // A set error_ wins over guards_, so a test can turn a loader into a failing one after
    // building it; each load returns a copy of guards_.
    if (error_) return *error_;
    return guards_;
  }
  std::vector<ActiveGuardrail> guards_;
  std::optional<base::Error> error_;
};

using EvalFn = std::function<base::Result<Decision>(const base::Context&, const pipeline::Request&,
                                                    const ActiveGuardrail&)>;
using RespFn = std::function<base::Result<Decision>(const base::Context&, const pipeline::Request&,
                                                    const pipeline::Response&, const ActiveGuardrail&)>;

// Scripted implements only the request-phase contract.
class Scripted : public Evaluator {
 public:
  Scripted(std::string type, EvalFn fn) : type_(std::move(type)), fn_(std::move(fn)) {}
  base::Status Close() override {
    // The close is counted before close_error is looked at, so a failing Close still shows up in
    // closed; a test can check that every evaluator was closed once even when one of them fails.
    ++closed;
    if (close_error) return *close_error;
    return base::Ok();
  }
  base::Result<Decision> Evaluate(const base::Context& ctx, const pipeline::Request& req,
                                  const ActiveGuardrail& g) override {
    // Counted before the script runs, so calls also counts evaluations whose script returns an
    // error.
    ++calls;
    return fn_(ctx, req, g);
  }
  guardrails::EvaluatorType Type() const override { return type_; }

  // The counters are atomic because the Evaluator contract allows concurrent Evaluate calls.
  std::atomic<int> calls{0};
  std::atomic<int> closed{0};
  std::optional<base::Error> close_error;

 private:
  std::string type_;
  EvalFn fn_;
};

// ScriptedResponse adds the response-phase contract.
class ScriptedResponse : public Scripted, public ResponseEvaluator {
 public:
  ScriptedResponse(std::string type, EvalFn fn, RespFn resp) : Scripted(std::move(type), std::move(fn)), resp_(std::move(resp)) {}
  base::Result<Decision> EvaluateResponse(const base::Context& ctx, const pipeline::Request& req,
                                          const pipeline::Response& resp, const ActiveGuardrail& g) override {
    // Response checks are counted apart from request checks; calls still counts only Evaluate.
    ++response_calls;
    return resp_(ctx, req, resp, g);
  }
  std::atomic<int> response_calls{0};

 private:
  RespFn resp_;
};

// Counting adds rollback and outcome recording, counting each.
class Counting : public Scripted, public Rollbackable, public OutcomeRecorder {
 public:
  using Scripted::Scripted;
  base::Status Rollback(const base::Context&, const pipeline::Request&, const ActiveGuardrail& g) override {
    std::lock_guard<std::mutex> l(mu);
    // The slug is kept before rollback_error is checked, so a failed rollback is still listed in
    // rolled_back.
    rolled_back.push_back(g.Slug);
    if (rollback_error) return *rollback_error;
    return base::Ok();
  }
  base::Status RecordOutcome(const base::Context&, const pipeline::Request&, const pipeline::Response& r,
                             const ActiveGuardrail& g) override {
    std::lock_guard<std::mutex> l(mu);
    // Example: guardrail "pii" with a response whose Success is false is kept as "pii:failed".
    outcomes.push_back(g.Slug + (r.Success ? ":ok" : ":failed"));
    return base::Ok();
  }
  std::mutex mu;
  std::vector<std::string> rolled_back;
  std::vector<std::string> outcomes;
  std::optional<base::Error> rollback_error;
};

class CaptureRecorder : public EventRecorder {
 public:
  base::Status RecordGuardrailEvent(const base::Context&, const GuardrailEvent& ev) override {
    std::lock_guard<std::mutex> l(mu);
    // The event is kept even when error is set, so a test can see what was offered to a failing
    // recorder.
    events.push_back(ev);
    if (error) return *error;
    return base::Ok();
  }
  std::vector<GuardrailEvent> Events() {
    std::lock_guard<std::mutex> l(mu);
    // Returns a copy taken under the lock, so the caller can read it while other threads keep
    // recording.
    return events;
  }
  std::mutex mu;
  std::vector<GuardrailEvent> events;
  std::optional<base::Error> error;
};

inline Decision Answer(std::string_view action, std::vector<Match> matches = {}, std::string message = "") {
  Decision d;
  d.Action = std::string(action);
  d.Matches = std::move(matches);
  d.Message = std::move(message);
  return d;
}

inline ActiveGuardrail Guard(std::string slug, std::string mode, std::string evaluator = "opa",
                             json::Object config = {}) {
  ActiveGuardrail g;
  // Ids and names derive from the slug, e.g. slug "pii" gives ID "id-pii" and Name "Name of pii".
  g.ID = "id-" + slug;
  g.Name = "Name of " + slug;
  g.Slug = std::move(slug);
  g.Type = "builtin";
  g.EnforcementMode = std::move(mode);
  g.EvaluatorType = std::move(evaluator);
  // An empty config leaves Config at ActiveGuardrail's default instead of pointing at an empty
  // object.
  if (!config.empty()) g.Config = std::make_shared<const json::Object>(std::move(config));
  return g;
}

inline std::shared_ptr<pipeline::Request> ToolCall(std::string upstream, std::string tool, std::string params) {
  auto r = pipeline::NewRequest("tool_call", std::move(upstream), "tools/call");
  r->ToolName = std::move(tool);
  r->ToolParams = params;
  // params is pasted in as raw JSON, so it must be JSON text. Example: tool "read" with params
  // {"p":1} gives {"method":"tools/call","params":{"name":"read","arguments":{"p":1}}}.
  r->RawRequest = R"({"method":"tools/call","params":{"name":")" + r->ToolName + R"(","arguments":)" + params + "}}";
  r->ClientID = "claude-code";
  r->TraceID = "trace-1";
  return r;
}

}  // namespace orvik::engine::testing
