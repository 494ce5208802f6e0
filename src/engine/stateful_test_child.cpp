// A second gateway process for the shared-counter tests: it opens the same
// database and counts calls on one rate-limit guardrail.
//
//   stateful_test_child DB CONFIG_JSON CALLS NOW_SECONDS UPSTREAM [writer]
//
// With "writer" it counts as a gateway does: through the store's background
// writer, which also stores a trace of every call. It prints the number of
// calls the guardrail allowed, then the number it refused, and exits 0; any
// evaluation error exits 1.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "lib/json/json.h"
#include "src/engine/stateful_evaluator.h"
#include "src/storage/sqlite/store.h"

using namespace orvik;

int main(int argc, char** argv) {
  const bool writer = argc == 7 && std::string(argv[6]) == "writer";
  if (argc != 6 && !writer) {
    std::fprintf(stderr, "usage: %s DB CONFIG CALLS NOW UPSTREAM [writer]\n", argv[0]);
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
  if (writer) (*store)->StartWriteQueue();
  auto eval = writer ? engine::NewStatefulEvaluator(store->get()) : engine::NewStatefulEvaluator(&(*store)->CounterDB());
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
    if (writer) {
      storage::TraceRecord r;
      r.Operation = "tool_call";
      r.Upstream = argv[5];
      r.Name = "read";
      r.Status = "success";
      r.Timestamp = base::Now();
      if (auto st = (*store)->StoreTrace(base::Context::Background(), r); !st) {
        std::fprintf(stderr, "trace: %s\n", st.error().message().c_str());
        return 1;
      }
    }
  }
  if (auto st = (*store)->Close(); !st) {
    std::fprintf(stderr, "close: %s\n", st.error().message().c_str());
    return 1;
  }
  std::printf("%d %d\n", allowed, refused);
  return 0;
}
