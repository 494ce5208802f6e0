// Rego engine: compile time of a few hundred lines of policy, and
// evaluation of guardrail-style policies against 1 KB and 100 KB of tool
// arguments, queried as the guardrail evaluator does ("data").
#include <algorithm>
#include <fstream>
#include <sstream>

#include <benchmark/benchmark.h>

#include "lib/rego/rego.h"

namespace {

using orvik::rego::Capabilities;
using orvik::rego::CompileOptions;
using orvik::rego::EvalOptions;
using orvik::rego::PreparedQuery;
using orvik::rego::Value;

// Reads a policy file from lib/rego/testdata under the source tree; a missing file yields an empty
// string rather than an error.
std::string ReadPolicy(const std::string& name) {
  std::ifstream in(std::string(ORVIK_SOURCE_DIR) + "/lib/rego/testdata/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Input picks a config by matching the first two entries by index; any other policy gets an empty
// config object.
const char* kPolicies[] = {"parameter_validation.rego", "credential_protection.rego", "pii_detection.rego"};

// One module per compile, always named policy.rego, with the default capabilities minus the three
// listed builtins.
CompileOptions Options(const std::string& file) {
  CompileOptions o;
  o.modules.push_back({"policy.rego", ReadPolicy(file)});
  o.capabilities = Capabilities::Default().Without({"http.send", "opa.runtime", "net.lookup_ip_addr"});
  return o;
}

// Tool arguments of roughly `bytes` bytes of JSON: file operations with
// paths, commands and free text, nested a few levels.
Value ToolParams(size_t bytes) {
  // Starts from an estimate of 120 bytes for the two top-level members and adds 190 per file entry
  // until the estimate reaches bytes. For bytes = 1024, five entries are added (120 + 5 × 190 =
  // 1070).
  std::vector<std::pair<Value, Value>> top;
  top.emplace_back(Value::String("path"), Value::String("/workspace/project/src/main.cpp"));
  top.emplace_back(Value::String("command"), Value::String("make -j4 all && ./run_tests --verbose"));
  std::vector<Value> files;
  size_t size = 120;
  for (int i = 0; size < bytes; ++i) {
    std::vector<std::pair<Value, Value>> f;
    f.emplace_back(Value::String("path"), Value::String("/workspace/project/module_" + std::to_string(i) + "/file.txt"));
    f.emplace_back(Value::String("content"),
                   Value::String("Some ordinary text for line " + std::to_string(i) +
                                 " with a note about the build, written by a developer at work."));
    f.emplace_back(Value::String("mode"), Value::Int(420));
    files.push_back(Value::Object(std::move(f)));
    // An estimate only; BM_Eval reports the real serialized size as input_bytes.
    size += 190;
  }
  top.emplace_back(Value::String("files"), Value::Array(std::move(files)));
  return Value::Object(std::move(top));
}

// Collects every string in a value, depth first: the value itself if it is a string, then array
// elements, then object member values. Object keys are never collected.
void Strings(const Value& v, std::vector<Value>& out) {
  if (v.is_string()) out.push_back(v);
  for (const Value& e : v.items()) Strings(e, out);
  for (const auto& [k, e] : v.members()) Strings(e, out);
}

// Builds the policy input with three members. request holds the tool call with the generated
// params, content.strings lists every string inside those params, and config is chosen by policy
// name.
Value Input(const std::string& policy, size_t bytes) {
  Value params = ToolParams(bytes);
  std::vector<Value> strings;
  Strings(params, strings);
  std::string cfg;
  if (policy == kPolicies[0]) {
    cfg = R"({"path_traversal_blocking": true, "allowed_directories": ["/workspace"], "cli_flag_blocking": true,
      "dangerous_flags": ["--exec", "--privileged", "--cap-add", "--network=host", "--pid=host", "--no-sandbox",
        " | sh", " | bash", " | zsh", "$(", ">(", "<(", "; rm ", "&& rm ", "| rm ", "; curl ", "&& curl ",
        "| curl ", "; wget ", "&& wget ", "| wget "],
      "blocklist": {"command": ["(?i)\\bshutdown\\b"]},
      "regex_patterns": ["\\.\\.[\\\\/]", "(?i)\\b(;|&&|\\|\\|?)\\s*(rm|chmod|chown|mkfs|dd|curl|wget|nc|ncat)\\b"]})";
  } else if (policy == kPolicies[1]) {
    cfg = R"({"credential_file_patterns": ["**/.env", "**/.env.*", "**/.aws/credentials", "**/.aws/config",
        "**/.ssh/id_*", "**/.ssh/authorized_keys", "**/.gcloud/**/credentials.db", "**/.docker/config.json",
        "**/.kube/config", "**/.npmrc", "**/.pypirc", "**/.netrc", "**/.git-credentials", "**/.htpasswd",
        "**/.config/**/credentials.json", "**/service-account*.json"],
      "secret_patterns": ["AKIA[0-9A-Z]{16}", "(?i)aws_secret_access_key\\s*[:=]\\s*\\S+",
        "(ghp|ghs)_[A-Za-z0-9_]{36,}", "glpat-[A-Za-z0-9_-]{20,}", "sk-proj-[A-Za-z0-9_-]{50,}",
        "xox[bpas]-[A-Za-z0-9-]+", "sk_live_[A-Za-z0-9]{24,}",
        "-----BEGIN\\s+(RSA\\s+|EC\\s+|DSA\\s+|OPENSSH\\s+)?PRIVATE\\s+KEY-----",
        "(?i)(api[_-]?key|apikey|secret[_-]?key|password|passwd|token)\\s*[:=]\\s*['\"]?[A-Za-z0-9+/=_-]{16,}"],
      "cloud_metadata_blocking": true,
      "blocked_metadata_endpoints": ["169.254.169.254", "metadata.google.internal", "169.254.170.2", "100.100.100.200", "fd00:ec2::254"]})";
  } else {
    cfg = "{}";
  }
  std::vector<std::pair<Value, Value>> req;
  req.emplace_back(Value::String("type"), Value::String("tool_call"));
  req.emplace_back(Value::String("tool_name"), Value::String("write_files"));
  req.emplace_back(Value::String("resource_uri"), Value::String(""));
  req.emplace_back(Value::String("tool_params"), params);
  std::vector<std::pair<Value, Value>> in;
  in.emplace_back(Value::String("request"), Value::Object(std::move(req)));
  in.emplace_back(Value::String("content"),
                  Value::Object({{Value::String("strings"), Value::Array(std::move(strings))}}));
  // The config text is parsed on each call to Input, which the benchmarks call only outside their
  // timed loops.
  in.emplace_back(Value::String("config"), *Value::FromJSON(cfg));
  return Value::Object(std::move(in));
}

// Compiles all three policies together into one query per iteration, without the capability limits
// that Options applies; lines counts the newlines across the three texts.
void BM_Compile(benchmark::State& state) {
  CompileOptions o;
  size_t lines = 0;
  for (const char* p : kPolicies) {
    std::string text = ReadPolicy(p);
    lines += static_cast<size_t>(std::count(text.begin(), text.end(), '\n'));
    o.modules.push_back({p, text});
  }
  for (auto _ : state) {
    auto q = orvik::rego::PrepareQuery("data", o);
    // A failed compile marks the run as errored, but the loop keeps going.
    if (!q) state.SkipWithError(q.error().message().c_str());
    benchmark::DoNotOptimize(q);
  }
  state.counters["lines"] = static_cast<double>(lines);
}
BENCHMARK(BM_Compile)->Unit(benchmark::kMicrosecond);

// Prepares the query once, so only evaluation is timed. input_bytes reports the serialized length
// of tool_params, which ToolParams only estimates.
void BM_Eval(benchmark::State& state, const char* policy, size_t bytes) {
  auto q = orvik::rego::PrepareQuery("data", Options(policy));
  if (!q) {
    state.SkipWithError(q.error().message().c_str());
    return;
  }
  EvalOptions eo;
  eo.input = Input(policy, bytes);
  state.counters["input_bytes"] = static_cast<double>(eo.input->Find("request")->Find("tool_params")->ToJSON().size());
  for (auto _ : state) {
    auto rs = q->Eval(eo);
    if (!rs) state.SkipWithError(rs.error().message().c_str());
    benchmark::DoNotOptimize(rs);
  }
}
// Each policy at about 1 KB and 100 KB of arguments; the capture name becomes the benchmark's name
// suffix.
BENCHMARK_CAPTURE(BM_Eval, parameter_validation_1KB, kPolicies[0], 1024)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Eval, parameter_validation_100KB, kPolicies[0], 100 * 1024)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Eval, credential_protection_1KB, kPolicies[1], 1024)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Eval, credential_protection_100KB, kPolicies[1], 100 * 1024)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Eval, pii_detection_1KB, kPolicies[2], 1024)->Unit(benchmark::kMicrosecond);
BENCHMARK_CAPTURE(BM_Eval, pii_detection_100KB, kPolicies[2], 100 * 1024)->Unit(benchmark::kMicrosecond);

// Many threads sharing one prepared query.
void BM_EvalShared(benchmark::State& state) {
  // Static, so the query is prepared once and the same object is evaluated by all four threads;
  // each thread builds its own input.
  static auto q = orvik::rego::PrepareQuery("data", Options(kPolicies[0]));
  EvalOptions eo;
  eo.input = Input(kPolicies[0], 1024);
  for (auto _ : state) {
    auto rs = q->Eval(eo);
    benchmark::DoNotOptimize(rs);
  }
}
BENCHMARK(BM_EvalShared)->Threads(4)->Unit(benchmark::kMicrosecond);

// Reading and writing documents as JSON text (json.unmarshal, json.marshal
// and every policy input given as text).
void BM_FromJSON(benchmark::State& state) {
  // The JSON text is produced once, before timing, and bytes processed counts its length once per
  // parse.
  const std::string text = ToolParams(static_cast<size_t>(state.range(0))).ToJSON();
  for (auto _ : state) {
    auto v = Value::FromJSON(text);
    if (!v) state.SkipWithError(v.error().message().c_str());
    benchmark::DoNotOptimize(v);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_FromJSON)->Arg(1024)->Arg(100 * 1024)->Unit(benchmark::kMicrosecond);

// Counterpart of BM_FromJSON: serializes the same generated value on every iteration.
void BM_ToJSON(benchmark::State& state) {
  const Value v = ToolParams(static_cast<size_t>(state.range(0)));
  for (auto _ : state) {
    std::string text = v.ToJSON();
    benchmark::DoNotOptimize(text);
  }
}
BENCHMARK(BM_ToJSON)->Arg(1024)->Arg(100 * 1024)->Unit(benchmark::kMicrosecond);

}  // namespace
