// A stdio MCP server for tests, built on lib/mcp, with switches that force
// the behaviours a client must cope with.
//
//   fake_mcp_server [--banner] [--init-delay-ms=N] [--ignore-stdin-eof]
//                   [--ignore-sigterm] [--name=NAME] [--count-file=PATH]
//
//   --banner            print a line of plain text on stdout first
//   --init-delay-ms=N   answer initialize only after N ms
//   --ignore-stdin-eof  keep running after stdin ends (until signalled)
//   --ignore-sigterm    ignore SIGTERM (only SIGKILL ends it)
//   --count-file=PATH   append the tool's name as one line to PATH each time
//                       a tool starts to run (so tests count executions)
//
// Tools: echo (arguments back as JSON text), add (a+b with structured
// content), slow (waits "ms" or until cancelled), fail (a handler error),
// flagged (a result with isError), crash (exits mid-call), pid (the
// process id), env (a variable's value), meta (the
// request's _meta), whoami (the client's name/version), burst (adds "count" tools one by one), log (a log
// notification at "level"). Resource mem://hello, template
// mem://items/{id}, prompt greet(name).
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <string>
#include <thread>

#include "lib/json/json.h"
#include "lib/mcp/server.h"
#include "lib/mcp/stdio.h"

using namespace orvik;

namespace {

// Wraps a string as a tool result with a single text content item.
mcp::CallToolResult Text(std::string s) {
  mcp::CallToolResult r;
  r.content.push_back(mcp::Content::Text(std::move(s)));
  return r;
}

// The default schema is an object type with no properties, so tools that declare nothing accept
// any object.
mcp::Tool MakeTool(std::string name, std::string description, json::Value schema = json::Object{{"type", "object"}}) {
  mcp::Tool t;
  t.name = std::move(name);
  t.description = std::move(description);
  t.input_schema = std::move(schema);
  return t;
}

}  // namespace

int main(int argc, char** argv) {
  bool banner = false, ignore_eof = false;
  int init_delay_ms = 0;
  std::string name = "fake-server";
  std::string count_file;
  // Every argument is checked against every switch, and unknown ones are ignored. --ignore-sigterm
  // takes effect the moment it is parsed.
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--banner") banner = true;
    if (a == "--ignore-stdin-eof") ignore_eof = true;
    if (a == "--ignore-sigterm") ::signal(SIGTERM, SIG_IGN);
    // 16 is the length of "--init-delay-ms=". A value that is not a number parses as 0, which
    // means no delay.
    if (a.rfind("--init-delay-ms=", 0) == 0) init_delay_ms = std::atoi(a.c_str() + 16);
    if (a.rfind("--name=", 0) == 0) name = a.substr(7);
    if (a.rfind("--count-file=", 0) == 0) count_file = a.substr(13);
  }
  if (banner) {
    // The banner goes out before any protocol message, so a client sees a line that is not JSON
    // first.
    std::fputs("Hello! Fake server starting up...\n", stdout);
    std::fflush(stdout);
  }

  mcp::Server server({.name = name, .version = "1.0.0"}, {.instructions = "fake server for tests"});
  if (init_delay_ms > 0) {
    // Only initialize is delayed, and the sleep runs before the request reaches the server's own
    // handler. Every other method passes straight through.
    server.AddReceivingMiddleware([init_delay_ms](mcp::MethodHandler next) -> mcp::MethodHandler {
      return [=](const base::Context& ctx, mcp::ServerSession& s, const std::string& method, json::Value p) {
        if (method == "initialize") std::this_thread::sleep_for(std::chrono::milliseconds(init_delay_ms));
        return next(ctx, s, method, std::move(p));
      };
    });
  }

  using R = base::Result<mcp::CallToolResult>;
  auto add_tool = [&](mcp::Tool t, mcp::ToolHandler h) {
    if (!count_file.empty()) {
      // The wrapper appends the tool name before the handler runs, so calls that exit mid-call,
      // like crash, are still counted. The file is reopened for each call. If it cannot be opened,
      // the count is skipped and the tool still runs.
      h = [h, count_file, tool = t.name](const base::Context& ctx, mcp::ServerSession& s,
                                         const mcp::CallToolParams& p) -> R {
        if (FILE* f = std::fopen(count_file.c_str(), "a")) {
          std::fprintf(f, "%s\n", tool.c_str());
          std::fclose(f);
        }
        return h(ctx, s, p);
      };
    }
    // A tool that fails to register stops the server with status 2.
    if (auto st = server.AddTool(std::move(t), std::move(h)); !st) {
      std::fprintf(stderr, "%s\n", st.error().what());
      std::exit(2);
    }
  };
  add_tool(MakeTool("echo", "Echoes its arguments"),
           [](const base::Context&, mcp::ServerSession&, const mcp::CallToolParams& p) -> R {
             return Text(json::Write(p.arguments));
           });
  {
    mcp::Tool t = MakeTool("add", "Adds two numbers",
                           json::Object{{"type", "object"},
                                        {"properties", json::Object{{"a", json::Object{{"type", "number"}}},
                                                                    {"b", json::Object{{"type", "number"}}}}},
                                        {"required", json::Array{"a", "b"}}});
    t.output_schema = json::Object{{"type", "object"},
                                   {"properties", json::Object{{"sum", json::Object{{"type", "number"}}}}},
                                   {"required", json::Array{"sum"}}};
    t.annotations = mcp::ToolAnnotations{.title = "Adder", .read_only_hint = true};
    t.icons.push_back(mcp::Icon{.src = "data:image/svg+xml;base64,PHN2Zy8+", .mime_type = "image/svg+xml",
                                .sizes = {"any"}, .theme = "light"});
    t.meta = json::Object{{"example/key", "value"}};
    add_tool(std::move(t), [](const base::Context&, mcp::ServerSession&, const mcp::CallToolParams& p) -> R {
      // A missing or non-numeric a or b counts as 0. For example, a=2 and b=3.5 give the text
      // "5.5" and the structured {"sum":5.5}.
      double sum = p.arguments.At("a").AsDouble().value_or(0) + p.arguments.At("b").AsDouble().value_or(0);
      mcp::CallToolResult r = Text(json::FormatDouble(sum).value_or("0"));
      r.structured_content = json::Object{{"sum", sum}};
      return r;
    });
  }
  add_tool(MakeTool("slow", "Waits ms milliseconds"),
           [](const base::Context& ctx, mcp::ServerSession&, const mcp::CallToolParams& p) -> R {
             int64_t ms = p.arguments.At("ms").AsInt64().value_or(1000);
             // A missing ms waits 1000 ms. If the wait reports that the context ended first, the
             // context's error is returned instead of a result.
             if (ctx.WaitFor(std::chrono::milliseconds(ms))) return *ctx.Err();
             return Text("waited");
           });
  add_tool(MakeTool("fail", "Fails"), [](const base::Context&, mcp::ServerSession&, const mcp::CallToolParams&) -> R {
    // fail returns a handler error, while flagged returns a normal result with is_error set. The
    // two reach the client in different ways.
    return base::New("the tool failed on purpose");
  });
  add_tool(MakeTool("flagged", "Returns an error result"),
           [](const base::Context&, mcp::ServerSession&, const mcp::CallToolParams&) -> R {
             mcp::CallToolResult r = Text("something went wrong");
             r.is_error = true;
             return r;
           });
  add_tool(MakeTool("crash", "Exits mid-call"),
           [](const base::Context&, mcp::ServerSession&, const mcp::CallToolParams&) -> R { ::_exit(3); });
  add_tool(MakeTool("pid", "Reports the process id"),
           [](const base::Context&, mcp::ServerSession&, const mcp::CallToolParams&) -> R {
             return Text(std::to_string(::getpid()));
           });
  add_tool(MakeTool("env", "Reads an environment variable"),
           [](const base::Context&, mcp::ServerSession&, const mcp::CallToolParams& p) -> R {
             const char* v = std::getenv(p.arguments.GetString("name").c_str());
             // An unset variable is reported as "<unset>".
             return Text(v ? v : "<unset>");
           });
  add_tool(MakeTool("meta", "Returns the request's _meta"),
           [](const base::Context&, mcp::ServerSession&, const mcp::CallToolParams& p) -> R {
             return Text(json::Write(json::Value(p.meta)));
           });
  add_tool(MakeTool("whoami", "Returns the client's name and version from initialize"),
           [](const base::Context&, mcp::ServerSession& s, const mcp::CallToolParams&) -> R {
             auto init = s.initialize_params();
             // Before the session has initialize parameters, the tool answers "unknown".
             if (!init) return Text("unknown");
             return Text(init->client_info.name + "/" + init->client_info.version);
           });
  add_tool(MakeTool("burst", "Adds count tools one by one"),
           [&server](const base::Context&, mcp::ServerSession&, const mcp::CallToolParams& p) -> R {
             int64_t n = p.arguments.At("count").AsInt64().value_or(5);
             for (int64_t i = 0; i < n; ++i) {
               base::IgnoreError(server.AddTool(MakeTool("extra" + std::to_string(i), "added by burst"),
                                                [](const base::Context&, mcp::ServerSession&,
                                                   const mcp::CallToolParams&) -> R { return Text("extra"); }));
             }
             return Text("added");
           });
  add_tool(MakeTool("log", "Sends a log notification"),
           [](const base::Context& ctx, mcp::ServerSession& s, const mcp::CallToolParams& p) -> R {
             // An unknown or missing level falls back to info.
             auto level = mcp::ParseLoggingLevel(p.arguments.GetString("level", "info")).value_or(mcp::LoggingLevel::kInfo);
             base::IgnoreError(s.Log(ctx, {.level = level, .logger = "fake", .data = p.arguments.GetString("text")}));
             return Text("logged");
           });

  base::IgnoreError(server.AddResource(
      mcp::Resource{.uri = "mem://hello", .name = "hello", .mime_type = "text/plain"},
      [](const base::Context&, mcp::ServerSession&, const mcp::ReadResourceParams&) {
        mcp::ReadResourceResult r;
        r.contents.push_back(mcp::ResourceContents{json::Object{{"text", "Hello, world"}}});
        return base::Result<mcp::ReadResourceResult>(r);
      }));
  base::IgnoreError(server.AddResourceTemplate(
      mcp::ResourceTemplate{.uri_template = "mem://items/{id}", .name = "item"},
      [](const base::Context&, mcp::ServerSession&, const mcp::ReadResourceParams& p) {
        mcp::ReadResourceResult r;
        r.contents.push_back(mcp::ResourceContents::Text(p.uri, "text/plain", "item " + p.uri.substr(12)));
        return base::Result<mcp::ReadResourceResult>(r);
      }));
  server.AddPrompt(mcp::Prompt{.name = "greet",
                               .description = "Greets someone",
                               .arguments = {mcp::PromptArgument{.name = "name", .required = true}}},
                   [](const base::Context&, mcp::ServerSession&, const mcp::GetPromptParams& p) {
                     mcp::GetPromptResult r;
                     auto it = p.arguments.find("name");
                     r.messages.push_back(mcp::PromptMessage{
                         .role = "user",
                         .content = mcp::Content::Text("Hello, " + (it == p.arguments.end() ? "nobody" : it->second))});
                     return base::Result<mcp::GetPromptResult>(r);
                   });

  mcp::StdioTransport stdio;
  // Run blocks until the transport ends or fails.
  base::Status end = server.Run(base::Context::Background(), stdio);
  if (ignore_eof) {
    // With --ignore-stdin-eof, the process sleeps in pause() forever, and only a signal that ends
    // it stops the loop.
    for (;;) ::pause();
  }
  // The end of input is a normal shutdown that returns 0. Any other error from Run is printed and
  // returns 1.
  if (!end && !base::Is(end.error(), base::kErrEOF)) {
    std::fprintf(stderr, "fake server: %s\n", end.error().what());
    return 1;
  }
  return 0;
}
