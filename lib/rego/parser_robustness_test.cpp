// Policy texts come from the Hub: damaged or hostile text must give an
// error, never a crash or a hang. Mutations of real policies are parsed,
// compiled and evaluated.
#include <cstdlib>
#include <fstream>
#include <random>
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

TEST(RegoRobustness, MutatedPoliciesNeverCrash) {
  const char* files[] = {"parameter_validation.rego", "credential_protection.rego", "pii_detection.rego"};
  const char* fragments[] = {"{", "}", "[", "]", "(", ")", "\"", "`", " if ", " else ", " with input as 1 ",
                             " not ", " some ", " every ", " contains ", ":=", "=", "|", ",", ";", "\n",
                             "_", "x", "data", "input", "1e999", "-", "..", "default "};
  Value input = *Value::FromJSON(
      R"({"request": {"tool_params": {"a": "../x", "b": [1, {"c": "AKIA0123456789ABCDEF"}]}},
          "content": {"strings": ["bob@example.com"]}, "config": {"path_traversal_blocking": true}})");
  // ORVIK_REGO_MUTATIONS raises the count for longer local runs.
  int rounds = 400;
  if (const char* env = std::getenv("ORVIK_REGO_MUTATIONS")) rounds = std::atoi(env);
  std::mt19937 rng(12345);
  int compiled = 0, total = 0;
  for (const char* f : files) {
    std::string base = ReadPolicy(f);
    ASSERT_FALSE(base.empty());
    for (int i = 0; i < rounds; ++i) {
      std::string text = base;
      int edits = 1 + static_cast<int>(rng() % 3);
      for (int e = 0; e < edits; ++e) {
        size_t pos = rng() % text.size();
        switch (rng() % 3) {
          case 0: text.erase(pos, 1 + rng() % 8); break;
          case 1: text.insert(pos, fragments[rng() % std::size(fragments)]); break;
          default: text[pos] = static_cast<char>(rng() % 256); break;
        }
      }
      CompileOptions opts;
      opts.modules.push_back({"policy.rego", text});
      ++total;
      auto q = PrepareQuery("data", opts);
      if (!q) {
        EXPECT_FALSE(q.error().message().empty());
        continue;
      }
      ++compiled;
      EvalOptions eo;
      eo.input = input;
      auto rs = q->Eval(eo);
      if (!rs) {
        EXPECT_FALSE(rs.error().message().empty());
      }
    }
  }
  // Some mutations still compile, so evaluation is exercised too.
  EXPECT_GT(compiled, 0);
  EXPECT_LT(compiled, total);
}

}  // namespace
}  // namespace orvik::rego
