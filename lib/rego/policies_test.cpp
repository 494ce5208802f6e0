// Realistic guardrail policies (testdata/*.rego) run end to end: walk,
// regex, glob, sprintf, partial sets of objects and helper functions
// working together the way the guardrail engine uses them.
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "lib/rego/rego.h"

namespace orvik::rego {
namespace {

std::string ReadPolicy(const std::string& name) {
  std::ifstream in(std::string(ORVIK_SOURCE_DIR) + "/lib/rego/testdata/" + name);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

PreparedQuery Prepare(const std::string& file, const std::string& query) {
  CompileOptions opts;
  opts.modules.push_back({"policy.rego", ReadPolicy(file)});
  opts.capabilities = Capabilities::Default().Without({"http.send", "opa.runtime", "net.lookup_ip_addr"});
  auto q = PrepareQuery(query, opts);
  EXPECT_TRUE(q.has_value()) << q.error().message();
  return std::move(*q);
}

// Violations as "field|pattern" strings, sorted.
std::vector<std::string> Violations(const PreparedQuery& q, const std::string& input_json) {
  EvalOptions eo;
  eo.input = *Value::FromJSON(input_json);
  auto rs = q.Eval(eo);
  EXPECT_TRUE(rs.has_value()) << rs.error().message();
  std::vector<std::string> out;
  if (!rs || rs->empty()) return out;
  for (const Value& v : rs->at(0).Binding("x")->items()) {
    out.push_back(v.Find("field")->as_string() + "|" + v.Find("pattern")->as_string());
  }
  return out;
}

const char* kParamDefaults = R"("config": {
  "path_traversal_blocking": true, "allowed_directories": [], "cli_flag_blocking": true,
  "dangerous_flags": ["--exec", "--privileged", " | sh", "$(", "; rm ", "&& rm "],
  "blocklist": {}, "regex_patterns": ["\\.\\.[\\\\/]", "(?i)\\b(;|&&|\\|\\|?)\\s*(rm|chmod|chown|mkfs|dd|curl|wget|nc|ncat)\\b"]})";

std::string ParamInput(const std::string& params, const std::string& config = kParamDefaults) {
  return R"({"request": {"tool_name": "t", "tool_params": )" + params + "}, " + config + "}";
}

TEST(Policies, ParameterValidation) {
  auto q = Prepare("parameter_validation.rego", "x = data.guardrails.parameter_validation.violations");
  struct Row {
    const char* name;
    std::string input;
    std::vector<std::string> want;
  } rows[] = {
      {"nested traversal", ParamInput(R"({"files": [{"path": "../etc/passwd"}]})"),
       {"tool_params.files.0.path|configured_pattern", "tool_params.files.0.path|path_traversal"}},
      {"encoded traversal", ParamInput(R"({"p": "..%2Fsecret"})"), {"tool_params.p|encoded_path_traversal"}},
      {"command chain", ParamInput(R"({"cmd": "x; rm -rf /"})"),
       {"tool_params.cmd|configured_pattern", "tool_params.cmd|dangerous_cli_flag"}},
      {"command substitution", ParamInput(R"j({"cmd": "echo $(id)"})j"), {"tool_params.cmd|dangerous_cli_flag"}},
      {"clean", ParamInput(R"({"q": "hello", "n": 3})"), {}},
      {"no parameters", R"({"request": {"tool_name": "t"}, )" + std::string(kParamDefaults) + "}", {}},
      {"no configuration", ParamInput(R"({"p": "../x"})", R"("other": 1)"), {}},
      {"allowed directories",
       ParamInput(R"({"a": "/workspace", "b": "/workspace/a", "c": "/workspace2/a", "url": "/x/y", "file_url": "/x/y"})",
                  R"("config": {"allowed_directories": ["/workspace/", " "]})"),
       {"tool_params.c|allowed_directory", "tool_params.file_url|allowed_directory"}},
      {"blocklist is top level only",
       ParamInput(R"({"query": "DROP table", "nested": {"query": "DROP table"}})",
                  R"("config": {"blocklist": {"query": ["(?i)\\bdrop\\b", "("]}})"),
       {"tool_params.query|blocklist"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(Violations(q, r.input), r.want);
  }
}

TEST(Policies, ParameterValidationDecisionRules) {
  auto q = Prepare("parameter_validation.rego", "x = data.guardrails.parameter_validation");
  EvalOptions eo;
  eo.input = *Value::FromJSON(ParamInput(R"({"p": "../x"})"));
  auto rs = q.Eval(eo);
  ASSERT_TRUE(rs.has_value());
  const Value* doc = rs->at(0).Binding("x");
  EXPECT_EQ(doc->Find("violation")->ToJSON(), "true");
  // allow defaults to true: the decision rests on violations.
  EXPECT_EQ(doc->Find("allow")->ToJSON(), "true");
  eo.input = *Value::FromJSON(ParamInput(R"({"p": "fine"})"));
  rs = q.Eval(eo);
  ASSERT_TRUE(rs.has_value());
  EXPECT_EQ(rs->at(0).Binding("x")->Find("violation")->ToJSON(), "false");
  EXPECT_EQ(rs->at(0).Binding("x")->Find("violations")->ToJSON(), "[]");
}

TEST(Policies, CredentialProtection) {
  auto q = Prepare("credential_protection.rego", "x = data.guardrails.credential_protection.violations");
  std::string cfg = R"("config": {"credential_file_patterns": ["**/.env", "**/.env.*", "**/.aws/credentials"],
    "secret_patterns": ["AKIA[0-9A-Z]{16}"], "cloud_metadata_blocking": true,
    "blocked_metadata_endpoints": ["169.254.169.254"]})";
  struct Row {
    const char* name;
    std::string input;
    std::vector<std::string> want;
  } rows[] = {
      {"resource uri", R"({"request": {"resource_uri": "file:///home/u/.aws/credentials"}, )" + cfg + "}",
       {"resource_uri|credential_file"}},
      {"env file parameter", R"({"request": {"tool_params": {"f": "/srv/app/.env.local"}}, )" + cfg + "}",
       {"tool_params.f|credential_file"}},
      {"secret", R"({"request": {"tool_params": {"k": ["x", "id AKIAABCDEFGHIJKLMNOP"]}}, )" + cfg + "}",
       {"tool_params.k.1|secret_pattern"}},
      {"metadata", R"({"request": {"tool_params": {"u": "http://169.254.169.254/latest"}}, )" + cfg + "}",
       {"tool_params.u|cloud_metadata_endpoint"}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    EXPECT_EQ(Violations(q, r.input), r.want);
  }
}

TEST(Policies, PIIDetection) {
  auto q = Prepare("pii_detection.rego", "x = data.guardrails.pii_detection.violations");
  auto in = [](const std::string& s) { return R"({"request": {}, "content": {"strings": [)" + s + "]}}"; };
  EXPECT_EQ(Violations(q, in(R"("mail bob@example.com now")")), std::vector<std::string>{"content|email_address"});
  EXPECT_EQ(Violations(q, in(R"("card 4111111111111111")")), std::vector<std::string>{"content|credit_card"});
  EXPECT_EQ(Violations(q, in(R"("card 4111111111111112")")), std::vector<std::string>{});
  EXPECT_EQ(Violations(q, in(R"("123456789")")), std::vector<std::string>{});
  EXPECT_EQ(Violations(q, in(R"("123-45-6789")")), std::vector<std::string>{"content|us_ssn"});
}

}  // namespace
}  // namespace orvik::rego
