// Costs of the guardrail engine per call: each built-in Rego policy alone
// on 1 KB of arguments (input built from the request, evaluation, decision),
// the interceptor with no guardrail, with one Rego guardrail and with the
// default set (1 KB and 100 KB arguments), the response scan of a 1 MB
// result, and one rate-limit count with 1 and with 4 processes on the
// database. The per-policy cases also report the median and 99th percentile
// of single calls (p50_us, p99_us).
#include <benchmark/benchmark.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "bench/latencies.h"
#include "lib/json/json.h"
#include "lib/log/log.h"
#include "src/engine/assembly.h"
#include "src/engine/opa_evaluator.h"
#include "src/jsonscan/jsonscan.h"

namespace {

using namespace orvik;

base::Context Bg() { return base::Context::Background(); }

// Returns an empty list for every query, so the assembled engine works only from the rules passed
// in its options.
class NoRecords : public storage::GuardrailStore {
 public:
  base::Result<std::vector<storage::GuardrailConfigRecord>> ListGuardrailConfigs(const base::Context&,
                                                                                 const std::string&, const std::string&,
                                                                                 const std::string&,
                                                                                 const std::string&) override {
    return std::vector<storage::GuardrailConfigRecord>{};
  }
};

// Hands back the same guardrails on every load, with no storage behind them.
class Fixed : public engine::GuardrailLoader {
 public:
  explicit Fixed(std::vector<engine::ActiveGuardrail> g) : g_(std::move(g)) {}
  base::Result<std::vector<engine::ActiveGuardrail>> LoadActiveGuardrails(const base::Context&) override { return g_; }
  std::vector<engine::ActiveGuardrail> g_;
};

// Each call makes a fresh directory from the mkdtemp template, so stores never share a file. If
// mkdtemp fails, the path falls back to /tmp/orvik.db, which every caller then shares.
std::string TempDB() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "orvik-bench-XXXXXX").string();
  char* p = mkdtemp(tmpl.data());
  return std::string(p ? p : "/tmp") + "/orvik.db";
}

// Aborts on an open or migration failure. The unique store becomes shared because the engine
// options hold it as a shared_ptr.
std::shared_ptr<storage::sqlite::Store> OpenStore(const std::string& path) {
  auto s = storage::sqlite::New({.Path = path});
  if (!s) std::abort();
  if (!(*s)->Migrate(Bg())) std::abort();
  return std::shared_ptr<storage::sqlite::Store>(std::move(*s));
}

// Arguments of about `bytes` bytes of ordinary text with no finding.
std::string Args(size_t bytes) {
  // The content repeats a 65-character sentence and is cut to exactly `bytes` characters. The
  // serialized object is a little larger because of the path and line fields.
  json::Object o;
  o.Set("path", "/workspace/project/src/main.cpp");
  std::string text;
  while (text.size() < bytes) text += "The quick brown fox jumps over the lazy dog near the river bank. ";
  o.Set("content", text.substr(0, bytes));
  o.Set("line", 42);
  return json::Write(json::Value(std::move(o)));
}

// A new request per iteration keeps state from one evaluation out of the next. RawRequest embeds
// `args` as params.arguments, just as ToolParams holds them.
std::shared_ptr<pipeline::Request> Call(const std::string& args) {
  auto r = pipeline::NewRequest("tool_call", "files", "tools/call");
  r->ToolName = "write_file";
  r->ToolParams = args;
  r->RawRequest = R"({"method":"tools/call","params":{"name":"write_file","arguments":)" + args + "}}";
  r->ClientID = "bench";
  return r;
}

// Each iteration times the whole round trip: building the request, BeforeRequest, building the
// response and AfterResponse.
void RunCalls(benchmark::State& state, engine::GuardrailInterceptor& i, const std::string& args,
              const std::string& result) {
  for (auto _ : state) {
    auto req = Call(args);
    if (!i.BeforeRequest(Bg(), *req)) state.SkipWithError("blocked");
    auto resp = pipeline::NewResponse(*req);
    resp->SetSuccess(result);
    if (!i.AfterResponse(Bg(), *req, *resp)) state.SkipWithError("response blocked");
  }
}

// Builds a block-mode OPA guardrail from the catalogue entry's Rego policy and default config. An
// unknown slug aborts. The catalogue is loaded again on every call.
engine::ActiveGuardrail Builtin(const std::string& slug) {
  auto cat = *engine::LoadGuardrailCatalog();
  const auto* e = cat->Get(slug);
  if (!e) std::abort();
  engine::ActiveGuardrail g;
  g.Slug = e->Slug;
  g.Name = e->Name;
  g.Type = "builtin";
  g.EnforcementMode = "block";
  g.EvaluatorType = "opa";
  g.Config = e->DefaultConfig;
  g.Definition = e->RegoPolicy;
  return g;
}

// One built-in Rego policy with its catalogue defaults on a fresh call with
// 1 KB of arguments that hold no finding.
void BM_Policy(benchmark::State& state, const char* slug) {
  // Discarding log output keeps logging cost out of the timings.
  log::SetDefault(log::Discard());
  auto ev = engine::NewOPAEvaluator();
  auto g = Builtin(slug);
  const std::string args = Args(1024);
  Latencies lat;
  for (auto _ : state) {
    auto req = Call(args);
    // The clock starts after Call, so p50_us and p99_us cover Evaluate alone. The benchmark's own
    // per-iteration time also includes building the request.
    auto t0 = std::chrono::steady_clock::now();
    auto d = ev->Evaluate(Bg(), *req, g);
    lat.Add(std::chrono::steady_clock::now() - t0);
    if (!d) {
      state.SkipWithError(d.error().message().c_str());
      return;
    }
    // The arguments hold no finding, so anything other than allow means the allow path being
    // measured was not the one taken, and the case stops.
    if (d->Action != engine::kActionAllow) {
      state.SkipWithError("blocked");
      return;
    }
  }
  lat.Report(state);
}
// BENCHMARK_CAPTURE passes the slug to BM_Policy and appends the first name to the benchmark's
// name.
BENCHMARK_CAPTURE(BM_Policy, parameter_validation, "parameter-validation")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Policy, credential_protection, "credential-protection")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Policy, pii_detection, "pii-detection")->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Policy, authorization_blocking, "authorization-blocking")->Unit(benchmark::kMicrosecond);

// A small result keeps the response step of these interceptor cases cheap.
const char* kSmallResult = R"({"content":[{"type":"text","text":"ok"}]})";

void BM_Interceptor_NoGuardrail(benchmark::State& state) {
  log::SetDefault(log::Discard());
  // Baseline: no guardrails and an empty evaluator registry, so only the interceptor's own
  // per-call work is measured.
  engine::GuardrailInterceptor i(std::make_shared<Fixed>(std::vector<engine::ActiveGuardrail>{}),
                                 engine::NewEvaluatorRegistry({}), nullptr);
  RunCalls(state, i, Args(1024), kSmallResult);
}
BENCHMARK(BM_Interceptor_NoGuardrail);

void BM_Interceptor_OneRegoGuardrail(benchmark::State& state) {
  log::SetDefault(log::Discard());
  std::vector<engine::ActiveGuardrail> guards{Builtin("parameter-validation")};
  // The OPA evaluator is the only one registered, matching the single opa-type guardrail.
  engine::GuardrailInterceptor i(std::make_shared<Fixed>(std::move(guards)),
                                 engine::NewEvaluatorRegistry({engine::NewOPAEvaluator()}), nullptr);
  RunCalls(state, i, Args(1024), kSmallResult);
}
BENCHMARK(BM_Interceptor_OneRegoGuardrail);

// The default set as a local configuration names it: every default-set
// guardrail switched on with its catalogue defaults, the rate limit raised
// so that it never refuses.
struct DefaultSet {
  // Members initialise in declaration order, so the temporary store and the empty pipeline exist
  // before the constructor body uses them. Each DefaultSet gets its own database file.
  std::shared_ptr<storage::sqlite::Store> store = OpenStore(TempDB());
  std::shared_ptr<pipeline::Pipeline> p = pipeline::New(nullptr, nullptr);
  std::shared_ptr<engine::GuardrailEngine> eng;
  explicit DefaultSet(bool scan_responses) {
    auto cat = *engine::LoadGuardrailCatalog();
    std::vector<config::GuardrailRuleConfig> rules;
    for (const auto* e : cat->Defaults()) {
      config::GuardrailRuleConfig r;
      r.GuardrailType = e->Slug;
      if (e->Slug == "rate-limiting") {
        yaml::Node rule = yaml::Node::Mapping();
        rule.Set("server_slug", yaml::Node::String("*"));
        // One billion requests per 3600 s window means the rate limit counts each call but never
        // refuses one during a run.
        rule.Set("requests_per_window", yaml::Node::Int(1'000'000'000));
        rule.Set("window_seconds", yaml::Node::Int(3600));
        yaml::Node list = yaml::Node::Sequence();
        list.Push(rule);
        r.Config["rules"] = list;
      }
      // PII detection scans responses only when scan_responses is set, as it is in
      // BM_ResponseScan_1MB.
      if (e->Slug == "pii-detection" && scan_responses) r.Config["scan_responses"] = yaml::Node::Bool(true);
      rules.push_back(r);
    }
    engine::GuardrailEngineOptions o;
    o.store = store;
    o.catalog = cat;
    o.rules = rules;
    o.guardrail_store = std::make_shared<NoRecords>();
    // The engine is assembled against pipeline p. The benchmarks then drive eng->interceptor
    // directly rather than through the pipeline.
    eng = engine::AssembleGuardrailEngine(o, *p);
  }
};

void BM_Interceptor_DefaultSet(benchmark::State& state) {
  log::SetDefault(log::Discard());
  DefaultSet d(false);
  // range(0) is the argument size, 1024 or 102400 bytes, so the labels read "1 KB arguments" and
  // "100 KB arguments".
  RunCalls(state, *d.eng->interceptor, Args(static_cast<size_t>(state.range(0))), kSmallResult);
  state.SetLabel(std::to_string(state.range(0) / 1024) + " KB arguments");
}
BENCHMARK(BM_Interceptor_DefaultSet)->Arg(1024)->Arg(100 * 1024)->Unit(benchmark::kMicrosecond);

void BM_ResponseScan_1MB(benchmark::State& state) {
  log::SetDefault(log::Discard());
  DefaultSet d(/*scan_responses=*/true);
  std::string text;
  while (text.size() < 1024 * 1024) text += "Line of a large file listing without personal data, number 12345. ";
  std::string result = json::Write(json::Value(json::Object{
      {"content", json::Array{json::Object{{"type", "text"}, {"text", text.substr(0, 1024 * 1024)}}}}}));
  // Arguments of 256 bytes keep the request side small, so the time goes mostly to scanning the 1
  // MiB text result.
  RunCalls(state, *d.eng->interceptor, Args(256), result);
}
BENCHMARK(BM_ResponseScan_1MB)->Unit(benchmark::kMillisecond);

// The streaming string scan alone, on a 1 MB text result and on 140 KB of
// many short strings with escapes.
void BM_CollectJSONStringValues(benchmark::State& state) {
  std::string doc;
  // Argument 0 builds a single string of at least 1 MiB. Argument 1 builds 2000 objects whose note
  // holds a non-ASCII character, quotes and a newline, all of which the writer must escape.
  if (state.range(0) == 0) {
    std::string text;
    while (text.size() < 1024 * 1024) text += "Line of a large file listing without personal data, number 12345. ";
    doc = json::Write(json::Value(json::Object{{"content", json::Array{json::Object{{"type", "text"}, {"text", text}}}}}));
  } else {
    json::Array items;
    for (int i = 0; i < 2000; ++i) {
      items.push_back(json::Object{{"path", "/work/p/m" + std::to_string(i) + "/f.txt"}, {"n", i},
                                   {"note", "caf\u00e9 \"q\" line\n"}});
    }
    doc = json::Write(json::Value(std::move(items)));
  }
  for (auto _ : state) {
    // The limit is 10 << 20 = 10,485,760 bytes, which is above both documents.
    auto r = jsonscan::CollectJSONStringValues(doc, 10 << 20);
    if (!r) state.SkipWithError(r.error().message().c_str());
    benchmark::DoNotOptimize(r);
  }
  // Bytes processed is iterations times document size, so the report shows throughput.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.size()));
  state.SetLabel(state.range(0) == 0 ? "one long string" : "many short strings");
}
BENCHMARK(BM_CollectJSONStringValues)->Arg(0)->Arg(1)->Unit(benchmark::kMicrosecond);

// A rate-limit guardrail for the stateful evaluator, allowing one billion calls per hour for any
// server. The JSON is a literal and is not checked after parsing.
engine::ActiveGuardrail RateLimit() {
  engine::ActiveGuardrail g;
  g.Slug = "rate-limiting";
  g.EnforcementMode = "block";
  g.EvaluatorType = "stateful";
  auto cfg = json::Parse(R"({"rules":[{"server_slug":"*","requests_per_window":1000000000,"window_seconds":3600}]})");
  g.Config = std::make_shared<const json::Object>(cfg->AsObject());
  return g;
}

// One count of one rule; with state.range(0) - 1 other processes counting
// on the same database all the time.
void BM_RateLimitCounter(benchmark::State& state) {
  log::SetDefault(log::Discard());
  std::string db = TempDB();
  { OpenStore(db); }
  std::vector<pid_t> others;
  for (int k = 1; k < state.range(0); ++k) {
    pid_t pid = fork();
    // Each child opens its own store after the fork and counts in an endless loop. It never
    // returns into the benchmark and ends only when SIGKILL arrives.
    if (pid == 0) {
      auto s = storage::sqlite::New({.Path = db});
      if (!s) _exit(1);
      auto e = engine::NewStatefulEvaluator(&(*s)->CounterDB());
      auto g = RateLimit();
      auto req = pipeline::NewRequest("tool_call", "files", "tools/call");
      for (;;) (void)e->Evaluate(Bg(), *req, g);
    }
    others.push_back(pid);
  }
  // The parent's store is opened after the forks, so no child inherits its connections.
  auto store = OpenStore(db);
  auto e = engine::NewStatefulEvaluator(&store->CounterDB());
  auto g = RateLimit();
  auto req = pipeline::NewRequest("tool_call", "files", "tools/call");
  for (auto _ : state) {
    auto d = e->Evaluate(Bg(), *req, g);
    if (!d) state.SkipWithError(d.error().message().c_str());
  }
  // Each child is killed and then reaped, so no process keeps counting into later cases.
  for (pid_t pid : others) {
    kill(pid, SIGKILL);
    waitpid(pid, nullptr, 0);
  }
  state.SetLabel(std::to_string(state.range(0)) + " process(es)");
}
// Arg 1 runs with no other process and Arg 4 with three others. Real time is used because
// contention on the shared database shows up as waiting rather than CPU time.
BENCHMARK(BM_RateLimitCounter)->Arg(1)->Arg(4)->Unit(benchmark::kMicrosecond)->UseRealTime();

}  // namespace
