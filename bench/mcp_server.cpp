// The MCP server the benchmarks call: one echo tool, served on stdio.
#include "lib/json/json.h"
#include "lib/mcp/server.h"
#include "lib/mcp/stdio.h"

using namespace orvik;

int main() {
  mcp::Server server({.name = "bench-server", .version = "1.0.0"});
  mcp::Tool echo;
  echo.name = "echo";
  echo.input_schema = json::Object{{"type", "object"}};
  auto st = server.AddTool(echo, [](const base::Context&, mcp::ServerSession&, const mcp::CallToolParams& p) {
    mcp::CallToolResult r;
    // The handler echoes the string argument "message" back as a single text content item.
    r.content.push_back(mcp::Content::Text(p.arguments.GetString("message")));
    return base::Result<mcp::CallToolResult>(r);
  });
  // A failed tool registration exits with 2, before anything is served.
  if (!st) return 2;
  mcp::StdioTransport stdio;
  base::Status end = server.Run(base::Context::Background(), stdio);
  // Exits 0 when Run ends cleanly or with end-of-input on stdin, and 1 on any other error.
  return end || base::Is(end.error(), base::kErrEOF) ? 0 : 1;
}
