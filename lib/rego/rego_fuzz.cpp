// The Rego engine over arbitrary policy text: parse, compile and evaluate
// against a fixed input without crashing, with every evaluation bounded by
// a step count so a looping policy ends deterministically.
//
// The input is the module text; a line "#query: <q>" at its start replaces
// the default query "data".
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "lib/rego/rego.h"

using namespace orvik;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string text(reinterpret_cast<const char*>(data), size);
  std::string query = "data";
  constexpr std::string_view kQueryTag = "#query: ";
  if (text.compare(0, kQueryTag.size(), kQueryTag) == 0) {
    size_t nl = text.find('\n');
    query = text.substr(kQueryTag.size(), nl == std::string::npos ? std::string::npos : nl - kQueryTag.size());
    text = nl == std::string::npos ? "" : text.substr(nl + 1);
  }
  rego::CompileOptions opts;
  opts.modules.push_back({"fuzz.rego", text});
  opts.capabilities = rego::Capabilities::Default();
  auto q = rego::PrepareQuery(query, opts);
  if (!q) return 0;
  static const auto input =
      rego::Value::FromJSON(R"({"tool":"read_file","arguments":{"path":"/etc/passwd","n":[1,2.5,-3,"x",null,true]},)"
                            R"("user":{"email":"a@example.com","roles":["admin"]}})");
  rego::EvalOptions eo;
  if (input) eo.input = *input;
  eo.max_steps = 200000;
  eo.now_ns = [] { return int64_t{1700000000} * 1000000000; };
  auto rs = q->Eval(eo);
  if (rs) {
    for (const auto& row : *rs) {
      for (const auto& v : row.expressions) (void)v.ToJSON();
    }
  }
  return 0;
}
