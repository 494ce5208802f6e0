// A second gateway process for the shared-counter tests: it opens the same
// database and counts calls on one rate-limit guardrail.
//
//   stateful_test_child DB CONFIG_JSON CALLS NOW_SECONDS UPSTREAM
//
// It prints the number of calls the guardrail allowed, then the number it
// refused, and exits 0; any evaluation error exits 1.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "lib/json/json.h"
#include "src/engine/stateful_evaluator.h"
#include "src/storage/sqlite/store.h"

using namespace orvik;

int main(int argc, char** argv) {
  if (argc != 6) {
    std::fprintf(stderr, "usage: %s DB CONFIG CALLS NOW UPSTREAM\n", argv[0]);
    return 2;
  }
  auto store = storage::sqlite::New({.Path = argv[1]});
  if (!store) {
    std::fprintf(stderr, "open: %s\n", store.error().message().c_str());
    return 1;
  }
  auto cfg = json::Parse(argv[2]);
  if (!cfg || !cfg->IsObject()) return 2;
  int calls = std::atoi(argv[3]);
  int64_t now = std::atoll(argv[4]);
  auto eval = engine::NewStatefulEvaluator(&(*store)->CounterDB());
  eval->SetClock([now] { return base::FromUnix(now); });
  engine::ActiveGuardrail g;
  g.Slug = "rate-limiting";
  g.EnforcementMode = "block";
  g.EvaluatorType = "stateful";
  g.Config = std::make_shared<const json::Object>(cfg->AsObject());
  auto req = pipeline::NewRequest("tool_call", argv[5], "tools/call");
  int allowed = 0, refused = 0;
  for (int i = 0; i < calls; ++i) {
    auto d = eval->Evaluate(base::Context::Background(), *req, g);
    if (!d) {
      std::fprintf(stderr, "evaluate: %s\n", d.error().message().c_str());
      return 1;
    }
    (d->Action == "allow" ? allowed : refused)++;
  }
  std::printf("%d %d\n", allowed, refused);
  return 0;
}
