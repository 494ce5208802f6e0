// Writes demo-shaped traffic into an orvik.db through the store itself, so
// the browser tests of the dashboard read rows the gateway would have made:
// several connectors, agents and models over the last day, some errors, a
// cancelled call, guardrail denials and a configuration drift event.
//
//   orvik_dashboard_fixture <path/to/orvik.db> [trace-count]
#include <cstdio>
#include <cstdlib>
#include <string>

#include "lib/base/context.h"
#include "lib/base/time.h"
#include "src/storage/sqlite/store.h"

namespace s = orvik::storage;
using orvik::base::Context;

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <db> [traces]\n", argv[0]);
    return 2;
  }
  // A missing count defaults to 240. atoi yields 0 for text that is not a number, and a count of
  // zero or below leaves the loop empty, so only the migration and the three drift events are
  // written.
  int count = argc > 2 ? std::atoi(argv[2]) : 240;
  auto store = s::sqlite::New({.Path = argv[1]});
  if (!store) {
    std::fprintf(stderr, "open: %s\n", store.error().message().c_str());
    return 1;
  }
  Context ctx = Context::Background();
  // Migrate runs before any write so that the tables exist in a fresh file; each later store call
  // depends on it.
  if (auto st = (*store)->Migrate(ctx); !st) {
    std::fprintf(stderr, "migrate: %s\n", st.error().message().c_str());
    return 1;
  }
  struct Conn { const char* name; const char* transport; const char* where; const char* tools[4]; };
  const Conn conns[] = {
      {"github", "http", "https://api.githubcopilot.com/mcp", {"create_issue", "list_pull_requests", "merge_pull_request", "get_file"}},
      {"filesystem", "stdio", "npx", {"read_file", "write_file", "delete_file", "list_directory"}},
      {"postgres", "stdio", "uvx", {"query", "list_tables", "drop_table", "describe_table"}},
      {"slack", "http", "https://mcp.slack.example/mcp", {"send_message", "list_channels", "search", "archive_channel"}},
  };
  const char* agents[][2] = {{"claude-code", "2.0.14"}, {"cursor", "1.7.2"}, {"vscode", "1.105.0"}, {"claude-code", "2.0.9"}};
  const char* models[] = {"claude-sonnet-4-5", "gpt-5", "", "claude-opus-4-1"};
  auto now = orvik::base::Now();
  for (int i = 0; i < count; ++i) {
    // Mixing i/5 into i*7 keeps the connector order from repeating with a plain period of four.
    // For example, i=0 gives 0, i=1 gives 7%4=3, i=2 gives 14%4=2, and i=5 gives (35+1)%4=0.
    const Conn& c = conns[(i * 7 + i / 5) % 4];
    s::TraceRecord r;
    // One call in seventeen is a resource read (kind 3) and one is a prompt fetch (kind 11). Every
    // other call is a tool call, which takes a tool name from the connector's four.
    int kind = i % 17;
    r.Operation = kind == 3 ? "resource_read" : kind == 11 ? "prompt_get" : "tool_call";
    r.Upstream = c.name;
    r.Name = kind == 3 ? "file:///README.md" : kind == 11 ? "summarise" : c.tools[(i / 3) % 4];
    // The error test runs first, so an index that matches both rules is recorded as an error. For
    // example, i=44 gives 44%13=5, an error, and i=48 gives 48%41=7 with 48%13=9, so it is
    // cancelled.
    r.Status = i % 13 == 5 ? "error" : i % 41 == 7 ? "canceled" : "success";
    if (r.Status == "error") r.Error = "upstream returned an error";
    r.TraceID = "trace-" + std::to_string(100000 + i);
    r.SpanID = "span-" + std::to_string(i);
    // Durations fall between 20 and 919 ms. For example, i=30 gives 20+1110%900, which is 230 ms.
    r.Duration = std::chrono::milliseconds(20 + (i * 37) % 900);
    // Busier in the recent hours, so the activity chart has a shape.
    int64_t back_s = (int64_t)((i * 86400LL) / count) * ((i % 3) + 1) / 3;
    // The raw offset spreads i over the day and then scales it by 1/3, 2/3 or 3/3, which pulls two
    // thirds of the rows toward the present. With count=240 and i=120, 43200 becomes 14400 s,
    // which is four hours back. The modulo folds the few offsets of 86000 or more back toward now;
    // i=239 gives 86040, so the row lands 70 s ago. The extra 30 s keeps every row in the past.
    r.Timestamp = now - std::chrono::seconds(back_s % 86000 + 30);
    r.Request = "{\"method\":\"tools/call\",\"params\":{\"name\":\"" + r.Name + "\",\"arguments\":{\"n\":" + std::to_string(i) + "}}}";
    // Only successful calls carry a response body. Error and cancelled rows leave it empty.
    r.Response = r.Status == "success" ? "{\"content\":[{\"type\":\"text\",\"text\":\"ok " + std::to_string(i) + "\"}]}" : "";
    const auto& a = agents[i % 4];
    r.Metadata = {{"client.id", a[0]}, {"client.type", a[0]}, {"client.version", a[1]},
                  {"server.transport", c.transport},
                  {c.transport == std::string("http") ? "server.url" : "server.command", c.where}};
    // Models and agents share the index i%4, so the third agent never has a model. For example,
    // i=9 has model index 1, with 209 input tokens, 59 output tokens and a total of 268. i=10
    // falls on the empty model and leaves the token fields untouched.
    r.Model = models[i % 4];
    if (!r.Model.empty()) {
      r.InputTokens = 200 + i;
      r.OutputTokens = 50 + i % 90;
      r.TotalTokens = r.InputTokens + r.OutputTokens;
    }
    if (auto st = (*store)->StoreTrace(ctx, r); !st) {
      std::fprintf(stderr, "trace: %s\n", st.error().message().c_str());
      return 1;
    }
    // Indexes 4, 23, 42 and so on each get two denials, warning then critical. The second is 1 ms
    // later, so the pair stays in order when listed by time.
    if (i % 19 == 4) {
      // A guardrail that looked at this call and stopped it, twice over.
      for (int k = 0; k < 2; ++k) {
        s::AuditEvent e;
        e.TraceID = r.TraceID;
        e.EventType = "guardrail";
        e.Severity = k == 0 ? "warning" : "critical";
        e.Upstream = c.name;
        e.Action = r.Name;
        e.Principal = a[0];
        e.Outcome = "deny";
        e.Reason = k == 0 ? "secret detected in arguments" : "destructive tool blocked";
        e.Details = {{"guardrail_slug", orvik::json::Value(k == 0 ? "secrets" : "destructive-tools")},
                     {"tool_name", orvik::json::Value(r.Name)}};
        e.Timestamp = r.Timestamp + std::chrono::milliseconds(k);
        // Audit write failures end the program with status 1 and print no message.
        if (auto st = (*store)->StoreAudit(ctx, e); !st) return 1;
      }
    }
  }
  // The three drift events use the first three connectors and agents and carry no trace id. They
  // are placed 40, 80 and 120 minutes back, which keeps them inside the day that the traces cover.
  for (int i = 0; i < 3; ++i) {
    s::AuditEvent e;
    e.EventType = "config_drift";
    e.Severity = "warning";
    e.Upstream = conns[i].name;
    e.Action = "config_changed";
    e.Principal = agents[i][0];
    e.Outcome = "alert";
    e.Reason = "agent configuration no longer points at the gateway";
    e.Timestamp = now - std::chrono::minutes(40 * (i + 1));
    if (auto st = (*store)->StoreAudit(ctx, e); !st) return 1;
  }
  // A failed close also yields status 1, so the test fails rather than reading a file that may be
  // incomplete.
  if (auto st = (*store)->Close(); !st) return 1;
  return 0;
}
