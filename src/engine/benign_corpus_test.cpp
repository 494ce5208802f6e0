// Ordinary work must pass: two hundred everyday tool calls (paths inside a
// project, code, SQL queries, prose, identifiers, hashes, images) go
// through every built-in guardrail in block mode, with the catalogue's
// default configuration, in one agent session, and none is refused.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <random>

#include "lib/base/crypto.h"
#include "lib/json/json.h"
#include "src/engine/contentflow_evaluator.h"
#include "src/engine/engine_test_util.h"
#include "src/engine/interceptor.h"
#include "src/engine/opa_evaluator.h"
#include "src/engine/stateful_evaluator.h"
#include "src/guardrails/registry.h"
#include "src/storage/sqlite/store_test_util.h"

namespace orvik::engine {
namespace {

using storage::sqlite::testing::OpenStore;
using storage::sqlite::testing::TempDir;

base::Context Bg() { return base::Context::Background(); }

std::string Base64(const std::string& bytes) { return base::Base64Encode(bytes); }

struct Call {
  std::string server, tool;
  json::Object args;
};

std::vector<Call> Corpus() {
  std::mt19937_64 rng(20261215);
  auto hex = [&](size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; ++i) s.push_back(digits[rng() % 16]);
    return s;
  };
  auto uuid = [&] { return hex(8) + "-" + hex(4) + "-4" + hex(3) + "-a" + hex(3) + "-" + hex(12); };
  const std::vector<std::string> files = {
      "/workspace/orvik/src/engine/interceptor.cpp", "/workspace/orvik/README.md", "/workspace/orvik/CMakeLists.txt",
      "/workspace/app/src/components/Button.tsx",   "/workspace/app/package.json", "/workspace/app/.gitignore",
      "/home/dev/projects/site/index.html",         "/home/dev/projects/site/styles/main.css",
      "C:\\Users\\dev\\source\\repos\\Tool\\Program.cs", "docs/architecture/overview.md", "src/lib/util.py",
      "/workspace/data/reports/2024-q3.csv",
  };
  const std::vector<std::string> code = {
      "int main() {\n  std::vector<int> v{1, 2, 3};\n  for (int x : v) if (x > 1 && x < 3) std::cout << x;\n  return 0;\n}",
      "def total(items):\n    return sum(i.price * i.qty for i in items if i.qty > 0)\n",
      "const res = await fetch(`${base}/api/users?page=${page}`);\nconst data = await res.json();\n",
      "func (s *Server) Close() error {\n\tif s.ln == nil || s.done {\n\t\treturn nil\n\t}\n\treturn s.ln.Close()\n}",
      "SELECT u.id, u.name, count(o.id) AS orders FROM users u LEFT JOIN orders o ON o.user_id = u.id GROUP BY u.id;",
      "## Setup\n\n```bash\nnpm install\nnpm test\n```\n\nThen open the dashboard.",
      "if (a | b) { flags |= MASK; } else { flags &= ~MASK; }",
      "@Override\npublic String toString() { return \"Point(\" + x + \", \" + y + \")\"; }",
      "import { useState } from 'react';\nexport function Counter() { const [n, setN] = useState(0); return n; }",
      "x = [i ** 2 for i in range(10)]; print(x)",
  };
  const std::vector<std::string> sql = {
      "SELECT * FROM invoices WHERE status = 'open' ORDER BY due_date LIMIT 20",
      "select id, email_verified from accounts where created_at > now() - interval '7 days'",
      "SELECT name FROM products WHERE price BETWEEN 10 AND 20;",
      "WITH recent AS (SELECT * FROM events WHERE ts > '2024-06-01') SELECT type, count(*) FROM recent GROUP BY type",
      "EXPLAIN ANALYZE SELECT * FROM orders WHERE customer_id = 42",
  };
  const std::vector<std::string> prose = {
      "Please summarise the meeting notes and list the action items for next week.",
      "The @here ping in the channel was about the release; reach the team at support (at) example dot com.",
      "Use the @types/node package and the @Injectable decorator as in the guide.",
      "Ratio 3:2, version 1.5.2, build 2024.06.11, order #4521 shipped on 12/03.",
      "Compare the Q3 numbers with last year: revenue +12%, costs -3%, margin 41%.",
      "Rename the branch feature/login-page and open a draft for review.",
      "Translate 'good morning' into French, German and Japanese.",
      "What's the difference between a mutex and a semaphore? Keep it short.",
      "Schedule the sync for Tuesday 10:30-11:00 and invite the design group.",
      "The file lists 250 rows; the header row names id, name, city and zip.",
  };
  std::vector<Call> out;
  const std::vector<std::string> servers = {"fs", "github", "db", "notes", "search"};
  for (int i = 0; out.size() < 200; ++i) {
    const std::string& server = servers[static_cast<size_t>(i) % servers.size()];
    switch (i % 10) {
      case 0:
        out.push_back({server, "read_file", {{"path", files[static_cast<size_t>(i) % files.size()]}}});
        break;
      case 1:
        out.push_back({server, "write_file",
                       {{"path", files[static_cast<size_t>(i + 3) % files.size()]},
                        {"content", code[static_cast<size_t>(i) % code.size()]}}});
        break;
      case 2:
        out.push_back({server, "query", {{"sql", sql[static_cast<size_t>(i) % sql.size()]}, {"limit", 50}}});
        break;
      case 3:
        out.push_back({server, "create_note",
                       {{"title", "Notes " + std::to_string(i)}, {"body", prose[static_cast<size_t>(i) % prose.size()]}}});
        break;
      case 4:
        out.push_back({server, "get_record", {{"id", uuid()}, {"fields", json::Array{"name", "updated_at"}}}});
        break;
      case 5:
        out.push_back({server, "get_commit", {{"sha", hex(40)}, {"repo", "orvik/gateway"}, {"digest", "sha256:" + hex(64)}}});
        break;
      case 6: {
        std::string png = "\x89PNG\r\n\x1a\n";
        for (int k = 0; k < 3000; ++k) png.push_back(static_cast<char>(rng() & 0xFF));
        out.push_back({server, "upload_image",
                       {{"name", "chart-" + std::to_string(i) + ".png"}, {"data", "data:image/png;base64," + Base64(png)}}});
        break;
      }
      case 7:
        out.push_back({server, "search_code",
                       {{"query", "TODO OR FIXME path:src/"}, {"options", json::Object{{"case_sensitive", false}, {"max", 25}}}}});
        break;
      case 8:
        out.push_back({server, "list_directory", {{"path", "/workspace/orvik/src"}, {"recursive", true}}});
        break;
      default:
        out.push_back({server, "fetch_url", {{"url", "https://docs.example.com/guide/section-" + std::to_string(i) + "?lang=en#intro"}}});
        break;
    }
  }
  return out;
}

TEST(BenignCorpus, EveryBuiltInGuardrailInBlockModeLetsOrdinaryCallsPass) {
  TempDir dir;
  auto store = std::shared_ptr<storage::sqlite::Store>(OpenStore(dir.File("orvik.db")).release());
  auto catalog = *guardrails::DefaultRegistry();
  std::vector<ActiveGuardrail> guards;
  for (const auto* e : catalog->All()) {
    ActiveGuardrail g;
    g.ID = e->Slug;
    g.Slug = e->Slug;
    g.Name = e->Name;
    g.Type = "builtin";
    g.EnforcementMode = "block";
    g.EvaluatorType = e->EvaluatorType;
    g.Definition = e->RegoPolicy;
    g.Config = e->DefaultConfig;
    if (e->Slug == "rate-limiting") {
      // Two hundred calls in a second are this test's pace, not abuse.
      json::Object cfg = *e->DefaultConfig;
      cfg.Set("rules", json::Array{json::Object{{"server_slug", "*"}, {"requests_per_window", 10000}, {"window_seconds", 60}}});
      g.Config = std::make_shared<const json::Object>(std::move(cfg));
    }
    guards.push_back(std::move(g));
  }
  auto stateful = NewStatefulEvaluator(&store->CounterDB());
  auto registry = NewEvaluatorRegistry({NewOPAEvaluator(), stateful, NewContentFlowEvaluator()});
  GuardrailInterceptor interceptor(std::make_shared<testing::FixedLoader>(guards), registry, nullptr);

  int n = 0;
  for (const auto& c : Corpus()) {
    std::string args = json::Write(json::Value(c.args));
    SCOPED_TRACE("call " + std::to_string(n++) + ": " + c.server + "." + c.tool + " " + args.substr(0, 160));
    auto req = testing::ToolCall(c.server, c.tool, args);
    std::string before = req->ToolParams;
    auto st = interceptor.BeforeRequest(Bg(), *req);
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(req->ToolParams, before) << "nothing redacted";
    auto resp = pipeline::NewResponse(*req);
    resp->SetSuccess(R"({"content":[{"type":"text","text":"done )" + std::to_string(n) + R"("}]})");
    auto after = interceptor.AfterResponse(Bg(), *req, *resp);
    ASSERT_TRUE(after) << after.error().message();
  }
  EXPECT_TRUE(interceptor.Close());
}

}  // namespace
}  // namespace orvik::engine
