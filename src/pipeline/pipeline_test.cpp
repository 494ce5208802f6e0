/*
 * Tests the pipeline by giving it fake interceptors that write each hook they run, "name:before"
 * or "name:after", into one shared journal, then comparing the journal with the order a case
 * expects. Make builds the fakes from specs and adds a response priority only when a spec has one.
 * Each fake exposes public fields: a test sets a failure on them before a call and reads
 * afterwards what the hook saw. The cases cover phase order, failures in either phase, empty and
 * closed pipelines, in-flight timestamps, duplicate names, and chain changes during calls,
 * including from several threads.
 */
#include "src/pipeline/pipeline.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "src/observability/trace.h"

namespace orvik::pipeline {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// Events are "name:before" and "name:after", in the order they ran.
using Journal = std::vector<std::string>;

// Each hook writes its event first, so a failing hook still shows in the journal. It then returns
// the failure that was set, or succeeds. The journal is borrowed and must outlive the fake.
class FakeInterceptor : public Interceptor {
 public:
  FakeInterceptor(std::string name, int priority, Journal* journal) : name_(std::move(name)), priority_(priority), journal_(journal) {}

  base::Status BeforeRequest(const base::Context& ctx, Request& req) override {
    journal_->push_back(name_ + ":before");
    // This compares pointers, so it holds only when the context carries this very Request object
    // and not a copy of it.
    seen_request_ = RequestFromContext(ctx) == &req;
    seen_span_ = observability::SpanFromContext(ctx) != nullptr;
    if (fail_before_) return *fail_before_;
    return base::Ok();
  }
  base::Status AfterResponse(const base::Context&, Request&, Response& resp) override {
    journal_->push_back(name_ + ":after");
    // The response state is captured as the response phase saw it, so a test can check that this
    // phase saw the call's failure before Execute returned.
    after_success_ = resp.Success;
    after_error_ = resp.Error;
    if (fail_after_) return *fail_after_;
    return base::Ok();
  }
  std::string Name() const override { return name_; }
  int Priority() const override { return priority_; }

  std::optional<base::Error> fail_before_, fail_after_;
  bool seen_request_ = false, seen_span_ = false;
  bool after_success_ = false;
  std::optional<base::Error> after_error_;

 private:
  std::string name_;
  int priority_;
  Journal* journal_;
};

// This fake also implements ResponsePriorityProvider, so the pipeline can take its response-phase
// position from rp_ rather than from its plain priority.
class FakeWithResponsePriority : public FakeInterceptor, public ResponsePriorityProvider {
 public:
  FakeWithResponsePriority(std::string name, int priority, int response_priority, Journal* journal)
      : FakeInterceptor(std::move(name), priority, journal), rp_(response_priority) {}
  int ResponsePriority() const override { return rp_; }

 private:
  int rp_;
};

struct Spec {
  std::string name;
  int priority;
  // When this is empty, Make builds a plain FakeInterceptor with no response priority.
  std::optional<int> response_priority;
};

// Fakes come back in spec order, so a test can pick one out by its index no matter how the
// pipeline later sorts them.
std::vector<std::shared_ptr<FakeInterceptor>> Make(const std::vector<Spec>& specs, Journal* j) {
  std::vector<std::shared_ptr<FakeInterceptor>> out;
  for (const auto& s : specs) {
    if (s.response_priority) {
      out.push_back(std::make_shared<FakeWithResponsePriority>(s.name, s.priority, *s.response_priority, j));
    } else {
      out.push_back(std::make_shared<FakeInterceptor>(s.name, s.priority, j));
    }
  }
  return out;
}

// This is a successful call result for req, with a fixed JSON body and no error.
CallResult Succeed(const Request& req) {
  auto resp = NewResponse(req);
  resp->SetSuccess(R"({"content":[]})");
  return {resp, std::nullopt};
}

std::vector<std::string> Names(const InterceptorList& list) {
  std::vector<std::string> out;
  for (const auto& i : list) out.push_back(i->Name());
  return out;
}

TEST(Pipeline, PhaseOrders) {
  struct Case {
    std::string label;
    std::vector<Spec> added;
    std::vector<std::string> request_order;
    std::vector<std::string> response_order;
  };
  // Request order is ascending by priority, with ties kept in the order they were added. If no
  // interceptor has a response priority, the response order is the exact reverse of that.
  // Otherwise it is descending by response priority, where an interceptor with none uses its plain
  // priority; ties go to the higher plain priority, then keep request order. In the first case
  // guardrail (101) comes before metrics (100), and audit stays before logging at 75.
  const std::vector<Case> cases = {
      {"the gateway's chain, in the order start adds it",
       {{"trace", 0, {}}, {"audit", 75, {}}, {"logging", 75, {}}, {"metrics", 100, {}},
        {"governance_admission", 24, {}}, {"guardrail", 25, 101}},
       {"trace", "governance_admission", "guardrail", "audit", "logging", "metrics"},
       {"guardrail", "metrics", "audit", "logging", "governance_admission", "trace"}},
      {"without any response priority the response phase is the exact reverse",
       {{"trace", 0, {}}, {"audit", 75, {}}, {"logging", 75, {}}, {"metrics", 100, {}}},
       {"trace", "audit", "logging", "metrics"},
       {"metrics", "logging", "audit", "trace"}},
      {"a response priority equal to another's priority: higher plain priority first",
       {{"a", 10, 50}, {"b", 50, {}}},
       {"a", "b"},
       {"b", "a"}},
      {"equal response and plain priorities keep request order",
       {{"x", 5, 60}, {"y", 5, 60}},
       {"x", "y"},
       {"x", "y"}},
      {"a negative priority runs first",
       {{"late", 3, {}}, {"early", -1, {}}},
       {"early", "late"},
       {"late", "early"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Journal j;
    // Each case gets a fresh pipeline and journal, so no interceptor or event carries over from an
    // earlier case.
    auto p = New(nullptr, nullptr);
    for (auto& i : Make(c.added, &j)) p->AddInterceptor(i);
    EXPECT_EQ(Names(p->ListInterceptors()), c.request_order);
    auto req = NewRequest("tool_call", "github", "tools/call");
    auto out = p->Execute(base::Context::Background(), req, [&](const base::Context&) { return Succeed(*req); });
    ASSERT_FALSE(out.error) << out.error->message();
    Journal want;
    for (const auto& n : c.request_order) want.push_back(n + ":before");
    for (const auto& n : c.response_order) want.push_back(n + ":after");
    EXPECT_EQ(j, want);
  }
}

// A failing before hook stops the rest of the request phase and the call, and no after hook runs,
// not even for the interceptors whose before hooks already ran.
TEST(Pipeline, RequestPhaseFailureStopsEverything) {
  // A user-facing cause replaces the wrapped error text with its own message, as the second case
  // expects.
  struct UserFacing : UserFacingError {
    std::string UserFacingMessage() const override { return R"({"blocked":true})"; }
  };
  struct Case {
    std::string label;
    base::Error cause;
    std::string want_text;
  };
  const base::Error plain = base::New("boom");
  const std::vector<Case> cases = {
      {"plain cause", plain, "interceptor second (before_request): boom"},
      {"user-facing cause", NewUserFacingError(std::make_shared<UserFacing>()), R"({"blocked":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Journal j;
    auto fakes = Make({{"first", 1, {}}, {"second", 2, {}}, {"third", 3, {}}}, &j);
    // fakes[1] is "second", because Make keeps spec order. With priorities 1 to 3, second also
    // runs second.
    fakes[1]->fail_before_ = c.cause;
    auto p = New(nullptr, nullptr);
    p->AddInterceptors({fakes.begin(), fakes.end()});
    auto req = NewRequest("tool_call", "github", "tools/call");
    bool called = false;
    auto out = p->Execute(base::Context::Background(), req, [&](const base::Context&) {
      called = true;
      return Succeed(*req);
    });
    EXPECT_FALSE(called);
    EXPECT_THAT(j, ElementsAre("first:before", "second:before"));
    ASSERT_TRUE(out.error);
    EXPECT_EQ(out.error->message(), c.want_text);
    // The returned error wraps the cause: Is finds the cause through it, and As exposes which
    // interceptor and which phase failed.
    EXPECT_TRUE(base::Is(*out.error, c.cause));
    const auto* ie = base::As<InterceptorError>(*out.error);
    ASSERT_NE(ie, nullptr);
    EXPECT_EQ(ie->Interceptor, "second");
    EXPECT_EQ(ie->Phase, "before_request");
    ASSERT_TRUE(out.response);
    EXPECT_FALSE(out.response->Success);
    ASSERT_TRUE(out.response->Error);
    // The failed response carries the same error that Execute returns.
    EXPECT_TRUE(out.response->Error->SameAs(*out.error));
  }
}

TEST(Pipeline, ResponsePhaseOutcomes) {
  const base::Error call_err = base::New("upstream broke");
  const base::Error block = base::New("response blocked");
  struct Case {
    std::string label;
    bool call_fails;
    bool call_returns_response;
    bool first_after_fails;
    std::string want_error;  // empty: none
    bool want_success;
    Journal want_journal;
  };
  // When the call fails, its error is returned even if an after hook fails too. When the call
  // succeeds, a failing after hook makes the error but leaves the response successful.
  const std::vector<Case> cases = {
      {"call fails and an interceptor fails after: the call's error wins", true, true, true, "upstream broke", false,
       {"a:before", "b:before", "b:after"}},
      {"call succeeds, first of the response order fails: response stays successful", false, true, true,
       "interceptor b (after_response): response blocked", true, {"a:before", "b:before", "b:after"}},
      {"call fails without a response: one is made and the phase runs", true, false, false, "upstream broke", false,
       {"a:before", "b:before", "b:after", "a:after"}},
      {"call succeeds, nothing fails", false, true, false, "", true, {"a:before", "b:before", "b:after", "a:after"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.label);
    Journal j;
    auto fakes = Make({{"a", 1, {}}, {"b", 2, {}}}, &j);
    // fakes[1] is b. With priorities 1 and 2 and no response priority, b runs first in the
    // response phase. When b's after hook fails, a's after hook never runs.
    if (c.first_after_fails) fakes[1]->fail_after_ = block;
    auto p = New(nullptr, nullptr);
    p->AddInterceptors({fakes.begin(), fakes.end()});
    auto req = NewRequest("tool_call", "github", "tools/call");
    auto out = p->Execute(base::Context::Background(), req, [&](const base::Context&) -> CallResult {
      if (!c.call_fails) return Succeed(*req);
      // A callback that fails may return no response. Execute must then build one, so that the
      // response phase and the caller still get a response.
      if (!c.call_returns_response) return {nullptr, call_err};
      return {NewResponse(*req), call_err};
    });
    EXPECT_EQ(j, c.want_journal);
    ASSERT_TRUE(out.response);
    EXPECT_EQ(out.response->Success, c.want_success);
    if (c.want_error.empty()) {
      EXPECT_FALSE(out.error);
    } else {
      ASSERT_TRUE(out.error);
      EXPECT_EQ(out.error->message(), c.want_error);
    }
    if (c.call_fails) {
      // The response phase saw the failure.
      EXPECT_FALSE(fakes[1]->after_success_);
      ASSERT_TRUE(fakes[1]->after_error_);
      EXPECT_TRUE(fakes[1]->after_error_->SameAs(call_err));
      // A response made by the pipeline in place of a missing one still carries the request's ID.
      EXPECT_EQ(out.response->RequestID, req->ID);
    }
  }
}

// With no interceptors, the callback's response object comes back unchanged, compared by pointer,
// and so does its error.
TEST(Pipeline, EmptyPipelinePassesTheCallThrough) {
  auto p = New(nullptr, nullptr);
  auto req = NewRequest("tool_call", "github", "tools/call");
  auto resp = NewResponse(*req);
  resp->SetSuccess("{}");
  auto ok = p->Execute(base::Context::Background(), req, [&](const base::Context&) { return CallResult{resp, std::nullopt}; });
  EXPECT_EQ(ok.response, resp);
  EXPECT_FALSE(ok.error);

  const base::Error err = base::New("nope");
  // The same request is reused here. The pipeline holds no per-request state between calls.
  auto failed = p->Execute(base::Context::Background(), req, [&](const base::Context&) {
    return CallResult{NewResponse(*req), err};
  });
  ASSERT_TRUE(failed.error);
  EXPECT_TRUE(failed.error->SameAs(err));
  EXPECT_FALSE(failed.response->Success);
  EXPECT_TRUE(failed.response->Error->SameAs(err));
}

// A call is in flight, at its request's timestamp, from the request phase
// until its response phase is over; the oldest of several is reported.
TEST(Pipeline, OldestInFlightCoversTheWholeCall) {
  auto p = New(nullptr, nullptr);
  Journal journal;
  auto late = std::make_shared<FakeInterceptor>("late", 10, &journal);
  p->AddInterceptor(late);
  EXPECT_FALSE(p->OldestInFlight());

  auto outer = NewRequest("tool_call", "github", "tools/call");
  auto inner = NewRequest("tool_call", "github", "tools/call");
  // The timestamps are set explicitly so the expected oldest time is known. Inner is 3 seconds
  // later, so while both calls are in flight the oldest is outer's.
  outer->Timestamp = base::FromUnix(1'760'000'000);
  inner->Timestamp = outer->Timestamp + std::chrono::seconds(3);
  std::optional<base::Time> during_outer, during_inner;
  p->Execute(base::Context::Background(), outer, [&](const base::Context&) {
    p->Execute(base::Context::Background(), inner, [&](const base::Context&) {
      during_inner = p->OldestInFlight();
      auto r = NewResponse(*inner);
      r->SetSuccess("{}");
      return CallResult{r, std::nullopt};
    });
    during_outer = p->OldestInFlight();
    const base::Error err = base::New("upstream failed");
    return CallResult{NewResponse(*outer), err};
  });
  EXPECT_EQ(during_inner, outer->Timestamp);
  EXPECT_EQ(during_outer, outer->Timestamp);
  // The outer call failed, yet it still leaves the in-flight set once its response phase is over.
  EXPECT_FALSE(p->OldestInFlight()) << "a failed call leaves too";

  late->fail_before_ = base::New("refused");
  auto refused = NewRequest("tool_call", "github", "tools/call");
  // The empty CallResult is never used: the request phase fails before the callback can run.
  p->Execute(base::Context::Background(), refused, [&](const base::Context&) { return CallResult{}; });
  EXPECT_FALSE(p->OldestInFlight()) << "a call refused in the request phase leaves too";
}

TEST(Pipeline, ClosedPipelineRefusesCalls) {
  Journal j;
  auto p = New(nullptr, nullptr);
  p->AddInterceptors({Make({{"a", 1, {}}}, &j)[0]});
  // Status converts to true on success. A second Close must also succeed and change nothing.
  ASSERT_TRUE(p->Close());
  ASSERT_TRUE(p->Close());  // again: no change, no error
  auto req = NewRequest("tool_call", "github", "tools/call");
  bool called = false;
  auto out = p->Execute(base::Context::Background(), req, [&](const base::Context&) {
    called = true;
    return Succeed(*req);
  });
  EXPECT_FALSE(called);
  // An empty journal shows that no hook of either phase runs once the pipeline is closed.
  EXPECT_TRUE(j.empty());
  ASSERT_TRUE(out.error);
  EXPECT_TRUE(out.error->SameAs(kErrPipelineClosed));
  EXPECT_EQ(out.error->message(), "pipeline is closed");
  EXPECT_FALSE(out.response->Success);
  EXPECT_TRUE(out.response->Error->SameAs(kErrPipelineClosed));

  auto st = p->ProcessRequest(base::Context::Background(), req);
  // Calling the phases directly fails the same way as Execute does.
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().SameAs(kErrPipelineClosed));
  auto resp = NewResponse(*req);
  auto st2 = p->ProcessResponse(base::Context::Background(), *req, *resp);
  ASSERT_FALSE(st2);
  EXPECT_TRUE(st2.error().SameAs(kErrPipelineClosed));

  // The chain can still be changed and read.
  p->AddInterceptor(Make({{"b", 2, {}}}, &j)[0]);
  EXPECT_THAT(Names(p->ListInterceptors()), ElementsAre("a", "b"));
  EXPECT_TRUE(p->RemoveInterceptor("a"));
  EXPECT_NE(p->GetInterceptor("b"), nullptr);
}

// Closing during the call skips the response phase. The response keeps its successful state, but
// Execute still returns the closed error.
TEST(Pipeline, ClosedBetweenThePhases) {
  Journal j;
  auto p = New(nullptr, nullptr);
  p->AddInterceptors({Make({{"a", 1, {}}}, &j)[0]});
  auto req = NewRequest("tool_call", "github", "tools/call");
  auto out = p->Execute(base::Context::Background(), req, [&](const base::Context&) {
    base::IgnoreError(p->Close());  // closing never fails
    return Succeed(*req);
  });
  EXPECT_THAT(j, ElementsAre("a:before"));
  ASSERT_TRUE(out.error);
  EXPECT_TRUE(out.error->SameAs(kErrPipelineClosed));
  EXPECT_TRUE(out.response->Success);
}

TEST(Pipeline, RemoveAndDuplicateNames) {
  Journal j;
  auto p = New(nullptr, nullptr);
  // Two interceptors share the name "dup", with priorities 5 and 2. The one with priority 2 sorts
  // first.
  auto fakes = Make({{"dup", 5, {}}, {"other", 1, {}}, {"dup", 2, {}}}, &j);
  p->AddInterceptors({fakes.begin(), fakes.end()});
  // Before sorting, "first" is the first added.
  EXPECT_EQ(p->GetInterceptor("dup"), fakes[0]);
  EXPECT_FALSE(p->RemoveInterceptor("missing"));
  auto req = NewRequest("tool_call", "github", "tools/call");
  ASSERT_FALSE(p->Execute(base::Context::Background(), req, [&](const base::Context&) { return Succeed(*req); }).error);
  // The call sorted the chain into other (1), dup (2), dup (5), and the response phase ran in
  // reverse.
  EXPECT_THAT(j, ElementsAre("other:before", "dup:before", "dup:before", "dup:after", "dup:after", "other:after"));
  // After sorting, the first in request order is the one with priority 2.
  EXPECT_EQ(p->GetInterceptor("dup"), fakes[2]);
  // Only the first match is removed, which leaves fakes[0], the one with priority 5.
  EXPECT_TRUE(p->RemoveInterceptor("dup"));
  EXPECT_EQ(p->GetInterceptor("dup"), fakes[0]);
  j.clear();
  ASSERT_FALSE(p->Execute(base::Context::Background(), req, [&](const base::Context&) { return Succeed(*req); }).error);
  EXPECT_THAT(j, ElementsAre("other:before", "dup:before", "dup:after", "other:after"));
  EXPECT_EQ(fakes[0]->Name(), "dup");
}

TEST(Pipeline, InterceptorAddedDuringACallWaitsForTheNextCall) {
  Journal j;
  auto p = New(nullptr, nullptr);
  p->AddInterceptors({Make({{"a", 1, {}}}, &j)[0]});
  auto late = Make({{"late", 0, {}}}, &j)[0];
  auto req = NewRequest("tool_call", "github", "tools/call");
  // The callback adds an interceptor while the call is between its phases. The call keeps its own
  // snapshot of the chain, so late runs in neither of its phases.
  ASSERT_FALSE(p->Execute(base::Context::Background(), req, [&](const base::Context&) {
                  p->AddInterceptor(late);
                  return Succeed(*req);
                }).error);
  EXPECT_THAT(j, ElementsAre("a:before", "a:after"));
  j.clear();
  ASSERT_FALSE(p->Execute(base::Context::Background(), req, [&](const base::Context&) { return Succeed(*req); }).error);
  // late has priority 0, so on the next call it runs first in the request phase and last in the
  // response phase.
  EXPECT_THAT(j, ElementsAre("late:before", "a:before", "a:after", "late:after"));
}

TEST(Pipeline, RequestPhaseContext) {
  Journal j;
  auto fake = Make({{"a", 1, {}}}, &j)[0];
  auto req = NewRequest("tool_call", "github", "tools/call");
  {
    auto p = New(nullptr, nullptr);
    p->AddInterceptor(fake);
    ASSERT_FALSE(p->Execute(base::Context::Background(), req, [&](const base::Context& ctx) {
                    // The context given to the upstream callback also carries the request.
                    EXPECT_EQ(RequestFromContext(ctx), req.get());
                    return Succeed(*req);
                  }).error);
    EXPECT_TRUE(fake->seen_request_);
    // With no telemetry provider, the request phase runs without a span.
    EXPECT_FALSE(fake->seen_span_);
  }
  {
    observability::Config cfg;
    cfg.ServiceName = "orvik";
    auto provider = observability::Provider::New(base::Context::Background(), cfg);
    ASSERT_TRUE(provider);
    auto p = New(*provider, nullptr);
    p->AddInterceptor(fake);
    // ProcessRequest alone is enough to run the hook inside the "pipeline.request" span.
    ASSERT_TRUE(p->ProcessRequest(base::Context::Background(), req));
    EXPECT_TRUE(fake->seen_request_);
    EXPECT_TRUE(fake->seen_span_);
  }
}

// Each Pairing marks the request's metadata in its before hook and counts every after hook that
// finds no mark. A count above zero would mean a call ran an after hook without the matching
// before hook.
TEST(Pipeline, ConcurrentCallsWhileTheChainChanges) {
  // Every call pairs each response phase with a request phase of the same
  // interceptor, whatever changes the chain meanwhile.
  struct Pairing : PassThroughInterceptor {
    explicit Pairing(std::string n) : name(std::move(n)) {}
    base::Status BeforeRequest(const base::Context&, Request& req) override {
      req.Metadata[name] = true;
      return base::Ok();
    }
    base::Status AfterResponse(const base::Context&, Request& req, Response&) override {
      if (!req.Metadata.count(name)) unpaired++;
      return base::Ok();
    }
    std::string Name() const override { return name; }
    int Priority() const override { return 10; }
    std::string name;
    std::atomic<int> unpaired{0};
  };
  auto p = New(nullptr, nullptr);
  auto stable = std::make_shared<Pairing>("stable");
  p->AddInterceptor(stable);
  std::atomic<bool> stop{false};
  std::vector<std::shared_ptr<Pairing>> churned;
  for (int i = 0; i < 4; ++i) churned.push_back(std::make_shared<Pairing>("churn" + std::to_string(i)));
  std::atomic<int> calls{0};
  // The chain keeps changing until the callers have made enough calls, so
  // calls and changes overlap however the threads are scheduled.
  std::thread changer([&] {
    // The loop runs at least 200 rounds and keeps going until the callers have made 400 calls.
    for (int round = 0; round < 200 || calls.load() < 400; ++round) {
      for (auto& c : churned) p->AddInterceptor(c);
      // Only this thread adds or removes the churned interceptors, so each one removed was just
      // added and removal must succeed.
      for (auto& c : churned) EXPECT_TRUE(p->RemoveInterceptor(c->name));
    }
    stop = true;
  });
  std::vector<std::thread> callers;
  for (int t = 0; t < 4; ++t) {
    callers.emplace_back([&] {
      // Each caller makes at least one call and stops only after the changer sets stop, so every
      // call overlaps with chain changes for as long as the changer runs.
      do {
        auto req = NewRequest("tool_call", "github", "tools/call");
        auto out = p->Execute(base::Context::Background(), req, [&](const base::Context&) { return Succeed(*req); });
        EXPECT_FALSE(out.error);
        calls++;
      } while (!stop);
    });
  }
  changer.join();
  for (auto& t : callers) t.join();
  EXPECT_GE(calls.load(), 400);
  EXPECT_EQ(stable->unpaired.load(), 0);
  for (auto& c : churned) EXPECT_EQ(c->unpaired.load(), 0);
}

// The chain sorts by priority on its own: b was added first but runs second, and its after hooks
// run in reverse.
TEST(InterceptorChain, ListAndLen) {
  Journal j;
  InterceptorChain chain;
  auto fakes = Make({{"b", 2, {}}, {"a", 1, {}}}, &j);
  chain.AddAll({fakes.begin(), fakes.end()});
  EXPECT_EQ(chain.Len(), 2u);
  EXPECT_THAT(Names(chain.List()), ElementsAre("a", "b"));
  auto req = NewRequest("tool_call", "u", "tools/call");
  auto resp = NewResponse(*req);
  ASSERT_TRUE(chain.ExecuteBeforeRequest(base::Context::Background(), *req));
  ASSERT_TRUE(chain.ExecuteAfterResponse(base::Context::Background(), *req, *resp));
  EXPECT_THAT(j, ElementsAreArray({"a:before", "b:before", "b:after", "a:after"}));
}

}  // namespace
}  // namespace orvik::pipeline
