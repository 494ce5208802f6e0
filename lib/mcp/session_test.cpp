// Client and server sessions against each other over the in-memory
// transport: dispatch, errors, cancellation, notifications, registries.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "lib/base/deferred.h"
#include "lib/base/strings.h"
#include "lib/json/json.h"
#include "lib/mcp/client.h"
#include "lib/mcp/server.h"

namespace orvik::mcp {
namespace {

using namespace std::chrono_literals;

json::Value ObjectSchema() { return json::Object{{"type", "object"}}; }

Tool MakeTool(std::string name) {
  Tool t;
  t.name = std::move(name);
  t.input_schema = ObjectSchema();
  return t;
}

CallToolResult TextResult(std::string text) {
  CallToolResult r;
  r.content.push_back(Content::Text(std::move(text)));
  return r;
}

// Pair connects a client session to a server over the in-memory transport.
struct Pair {
  std::shared_ptr<ServerSession> server_session;
  std::shared_ptr<ClientSession> client;
};

// Connects the server side first and then the client, whose Connect finishes the initialize
// exchange, so both halves are ready when Pair returns. EXPECT is used instead of ASSERT because
// gtest's ASSERT macros only work in functions that return void.
Pair Connect(Server& server, ClientOptions copts = {}, Implementation impl = {.name = "test-client", .version = "0.1"}) {
  auto [ct, st] = NewInMemoryTransports();
  auto ss = server.Connect(base::Context::Background(), *st);
  EXPECT_TRUE(ss) << ss.error().message();
  Client client(impl, std::move(copts));
  auto cs = client.Connect(base::Context::Background(), *ct);
  EXPECT_TRUE(cs) << cs.error().message();
  return Pair{*ss, *cs};
}

// The client's initialize answer carries the server's identity and instructions, and the server
// session keeps the client's initialize params.
TEST(Session, InitializeCarriesIdentityAndClientInfo) {
  Server server({.name = "srv", .title = "Server Title", .version = "9.9"}, {.instructions = "be nice"});
  Pair p = Connect(server, {}, {.name = "agent", .version = "1.2"});
  const InitializeResult& init = p.client->initialize_result();
  EXPECT_EQ(init.protocol_version, "2025-06-18");
  EXPECT_EQ(init.server_info.name, "srv");
  EXPECT_EQ(init.server_info.title, "Server Title");
  EXPECT_EQ(init.instructions, "be nice");
  // The tools capability is advertised even though this server registers no tool.
  EXPECT_TRUE(init.capabilities.Find("tools"));
  // Reading this right after Connect relies on the server storing the params before its initialize
  // answer reaches the client.
  auto params = p.server_session->initialize_params();
  ASSERT_TRUE(params);
  EXPECT_EQ(params->client_info.name, "agent");
  EXPECT_EQ(params->client_info.version, "1.2");
}

// The arguments and _meta reach the handler unchanged, and the handler's JSON text comes back byte
// for byte.
TEST(Session, ToolCallPassesArgumentsAndMetaExactly) {
  Server server({.name = "srv", .version = "1"});
  json::Value seen_args;
  json::Object seen_meta;
  ASSERT_TRUE(server.AddTool(MakeTool("echo"), [&](const base::Context&, ServerSession&, const CallToolParams& p) {
    seen_args = p.arguments;
    seen_meta = p.meta;
    return base::Result<CallToolResult>(TextResult(json::Write(p.arguments)));
  }));
  Pair p = Connect(server);
  // The 30-digit integer does not fit in 64 bits, and "1.50" has a trailing zero, so either would
  // change if the JSON layer reparsed numbers into doubles.
  auto args = json::Parse(R"({"big":123456789012345678901234567890,"f":1.50,"s":"x"})");
  ASSERT_TRUE(args);
  CallToolParams cp;
  cp.name = "echo";
  cp.arguments = *args;
  cp.meta = json::Object{{"progressToken", "t1"}};
  auto r = p.client->CallTool(base::Context::Background(), cp);
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->content.size(), 1u);
  // The handler echoes json::Write of the arguments, so an exact match shows that 1.50 was not
  // rewritten as 1.5 and that the big integer was not rounded.
  EXPECT_EQ(r->content[0].text(), R"({"big":123456789012345678901234567890,"f":1.50,"s":"x"})");
  EXPECT_EQ(json::Write(seen_args), json::Write(*args));
  EXPECT_EQ(seen_meta.Find("progressToken")->AsString(), "t1");
}

// Each way a request can fail maps to a code and a message on the wire, and the client wraps them
// in its own error.
TEST(Session, ErrorsMapToWireErrors) {
  Server server({.name = "srv", .version = "1"});
  ASSERT_TRUE(server.AddTool(MakeTool("fails"), [](const base::Context&, ServerSession&, const CallToolParams&) {
    // There is no WireError in this chain, so the code is 0 and the message is the whole chain,
    // "upstream failed: boom".
    return base::Result<CallToolResult>(base::Wrap(base::New("boom"), "upstream failed"));
  }));
  ASSERT_TRUE(server.AddTool(MakeTool("coded"), [](const base::Context&, ServerSession&, const CallToolParams&) {
    // The WireError sits under a wrap: its -32042 is found in the chain, while the message is
    // still the outer text, "outer: inner".
    return base::Result<CallToolResult>(base::Wrap(NewWireError(-32042, "inner"), "outer"));
  }));
  Pair p = Connect(server);
  auto bg = base::Context::Background();
  struct Case {
    std::string method;
    json::Value params;
    int64_t code;
    std::string message;
    std::optional<std::string> data;
  } cases[] = {
      {"tools/call", json::Object{{"name", "fails"}}, 0, "upstream failed: boom", {}},
      {"tools/call", json::Object{{"name", "coded"}}, -32042, "outer: inner", {}},
      {"tools/call", json::Object{{"name", "nope"}}, kInvalidParams, "unknown tool \"nope\"", {}},
      {"prompts/get", json::Object{{"name", "nope"}}, kInvalidParams, "unknown prompt \"nope\"", {}},
      {"resources/read", json::Object{{"uri", "x://y"}}, kResourceNotFound, "Resource not found", R"({"uri":"x://y"})"},
      {"no/such", json::Object{}, kMethodNotFound, "method not found", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + json::Write(c.params));
    // The raw Call sends any method name with any params, which is how an unknown method such as
    // "no/such" is reached.
    auto r = p.client->Call(bg, c.method, c.params);
    ASSERT_FALSE(r);
    const WireError* w = AsWireError(r.error());
    ASSERT_NE(w, nullptr);
    EXPECT_EQ(w->code, c.code);
    EXPECT_EQ(w->message, c.message);
    if (c.data) {
      ASSERT_TRUE(w->data);
      EXPECT_EQ(json::Write(*w->data), *c.data);
    }
    // The client prefixes every wire failure with the quoted method, e.g. "calling \"no/such\":
    // method not found".
    EXPECT_EQ(r.error().message(), "calling " + base::Quote(c.method) + ": " + c.message);
  }
}

// Each request must get its own worker. If one session ran handlers one at a time, "fast" would
// queue behind "slow", and "slow" waits for a release that is only set after "fast" returns, so
// the test would hang.
TEST(Session, ConcurrentCallsDoNotWaitForEachOther) {
  Server server({.name = "srv", .version = "1"});
  std::promise<void> release;
  // A shared_future lets the handler thread wait while this thread keeps the promise to release
  // it.
  std::shared_future<void> released = release.get_future().share();
  ASSERT_TRUE(server.AddTool(MakeTool("slow"), [&](const base::Context&, ServerSession&, const CallToolParams&) {
    released.wait();
    return base::Result<CallToolResult>(TextResult("slow done"));
  }));
  ASSERT_TRUE(server.AddTool(MakeTool("fast"), [](const base::Context&, ServerSession&, const CallToolParams&) {
    return base::Result<CallToolResult>(TextResult("fast done"));
  }));
  Pair p = Connect(server);
  auto bg = base::Context::Background();
  // The slow call runs on another thread, so this thread can issue the fast call while the slow
  // handler is still blocked.
  auto slow = std::async(std::launch::async, [&] { return p.client->CallTool(bg, {.name = "slow"}); });
  // The fast call completes while the slow one is still held.
  auto fast = p.client->CallTool(bg, {.name = "fast"});
  ASSERT_TRUE(fast);
  EXPECT_EQ(fast->content[0].text(), "fast done");
  release.set_value();
  auto s = slow.get();
  ASSERT_TRUE(s);
  EXPECT_EQ(s->content[0].text(), "slow done");
}

TEST(Session, WorkAHandlerDefersRunsOnceItsAnswerIsOut) {
  Server server({.name = "srv", .version = "1"});
  std::promise<void> answered;
  std::shared_future<void> got_answer = answered.get_future().share();
  std::promise<bool> deferred_saw;
  // The deferred work reports whether the client already had its answer. It waits up to 10s for
  // answered, which is only set after CallTool returns below.
  ASSERT_TRUE(server.AddTool(MakeTool("defers"), [&](const base::Context&, ServerSession&, const CallToolParams&) {
    // Run before the answer went out, this would hold the answer back and
    // see no answer within the wait.
    base::Defer([&] { deferred_saw.set_value(got_answer.wait_for(10s) == std::future_status::ready); });
    return base::Result<CallToolResult>(TextResult("done"));
  }));
  Pair p = Connect(server);
  auto r = p.client->CallTool(base::Context::Background(), {.name = "defers"});
  ASSERT_TRUE(r) << r.error().message();
  // This is only reached once the answer has arrived. A deferred task that is still waiting then
  // sees ready, while one that ran earlier would have timed out and reported false.
  answered.set_value();
  EXPECT_TRUE(deferred_saw.get_future().get()) << "the deferred work ran before the answer was sent";
}

// Cancelling the client's context ends the server handler's context, yet leaves the session open.
TEST(Session, CancellingACallCancelsTheHandler) {
  Server server({.name = "srv", .version = "1"});
  std::promise<void> started;
  std::promise<std::string> handler_saw;
  ASSERT_TRUE(server.AddTool(MakeTool("wait"), [&](const base::Context& ctx, ServerSession&, const CallToolParams&) {
    started.set_value();
    ctx.Wait();
    handler_saw.set_value(ctx.Err()->message());
    return base::Result<CallToolResult>(TextResult("late"));
  }));
  Pair p = Connect(server);
  // WithCancel gives a child context together with the function that ends it.
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  // The lambda gets its own copy of the context, and the same cancel still ends it.
  auto call = std::async(std::launch::async, [&, c = ctx] { return p.client->CallTool(c, {.name = "wait"}); });
  // Waiting until the handler has started makes the cancel hit a running handler rather than one
  // not yet dispatched.
  started.get_future().wait();
  cancel();
  auto r = call.get();
  ASSERT_FALSE(r);
  // The client's call fails with the cancellation itself, not with a wire error from the handler's
  // late answer.
  EXPECT_TRUE(base::Is(r.error(), base::kErrCanceled)) << r.error().message();
  // The handler sees its context end with "context canceled".
  EXPECT_EQ(handler_saw.get_future().get(), "context canceled");
  // The session is still usable afterwards.
  EXPECT_TRUE(p.client->Ping(base::Context::Background()));
}

// A server-side Close ends the session while a handler is still blocked, and the client's pending
// call fails.
TEST(Session, ClosingFailsPendingCallsWithConnectionClosed) {
  Server server({.name = "srv", .version = "1"});
  std::promise<void> started;
  ASSERT_TRUE(server.AddTool(MakeTool("hang"), [&](const base::Context& ctx, ServerSession&, const CallToolParams&) {
    started.set_value();
    ctx.Wait();
    return base::Result<CallToolResult>(TextResult("never"));
  }));
  Pair p = Connect(server);
  auto call = std::async(std::launch::async,
                         [&] { return p.client->CallTool(base::Context::Background(), {.name = "hang"}); });
  started.get_future().wait();
  // The hanging handler never answers, so the client can only learn of the end from the connection
  // closing.
  base::IgnoreError(p.server_session->Close());
  auto r = call.get();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), kErrConnectionClosed)) << r.error().message();
  EXPECT_TRUE(base::Is(r.error(), base::kErrEOF)) << r.error().message();
  // The error chain reads connection closed, wrapping EOF, under the usual "calling" prefix.
  EXPECT_EQ(r.error().message(), "calling \"tools/call\": connection closed: EOF");
  // Later calls fail the same way, at once.
  auto again = p.client->Ping(base::Context::Background());
  // After the close, new requests fail at once with the same connection-closed error instead of
  // waiting.
  ASSERT_FALSE(again);
  EXPECT_TRUE(base::Is(again.error(), kErrConnectionClosed));
}

TEST(Session, RegistryChangesAreAnnouncedOncePerBurst) {
  // The 300ms window is wide enough that the 20 adds, the removal and the prompt add all fall
  // inside one delay. Tools and prompts are separate kinds, so each is announced once.
  Server server({.name = "srv", .version = "1"}, {.list_changed_delay = 300ms});
  std::mutex mu;
  std::condition_variable cv;
  int tools_changed = 0, prompts_changed = 0, resources_changed = 0;
  ClientOptions copts;
  copts.tool_list_changed = [&](ClientSession&, const json::Value&) {
    std::lock_guard<std::mutex> l(mu);
    ++tools_changed;
    cv.notify_all();
  };
  copts.prompt_list_changed = [&](ClientSession&, const json::Value&) {
    std::lock_guard<std::mutex> l(mu);
    ++prompts_changed;
    cv.notify_all();
  };
  copts.resource_list_changed = [&](ClientSession&, const json::Value&) {
    std::lock_guard<std::mutex> l(mu);
    ++resources_changed;
    cv.notify_all();
  };
  Pair p = Connect(server, copts);
  auto ok = [](const base::Context&, ServerSession&, const CallToolParams&) {
    return base::Result<CallToolResult>(CallToolResult{});
  };
  // Twenty tool registrations in quick succession, each a tools change on its own.
  for (int i = 0; i < 20; ++i) ASSERT_TRUE(server.AddTool(MakeTool("t" + std::to_string(i)), ok));
  // "absent" is not registered and is ignored, so only t0 and t1 count, giving 2.
  EXPECT_EQ(server.RemoveTools({"t0", "t1", "absent"}), 2u);
  // A null handler is enough here, since the prompt only has to trigger a prompts change and is
  // never fetched.
  server.AddPrompt(Prompt{.name = "p"}, nullptr);
  {
    std::unique_lock<std::mutex> l(mu);
    // Wait for both announcements. They come after the delay, not after each change.
    cv.wait(l, [&] { return tools_changed >= 1 && prompts_changed >= 1; });
  }
  // A ping round trip after the announcement: nothing else is queued.
  ASSERT_TRUE(p.client->Ping(base::Context::Background()));
  {
    // Exactly one announcement per kind arrived for the burst, and resources, which were never
    // touched, have none.
    std::lock_guard<std::mutex> l(mu);
    EXPECT_EQ(tools_changed, 1);
    EXPECT_EQ(prompts_changed, 1);
    EXPECT_EQ(resources_changed, 0);
  }
  // Removing nothing announces nothing.
  EXPECT_EQ(server.RemoveResources({"x://none"}), 0u);

  // 20 added minus t0 and t1 leaves 18, listed in registration order, so t2 comes first.
  auto tools = p.client->ListTools(base::Context::Background());
  ASSERT_TRUE(tools);
  ASSERT_EQ(tools->tools.size(), 18u);
  EXPECT_EQ(tools->tools.front().name, "t2");
}

TEST(Session, ListsArePagedInRegistrationOrder) {
  // With a page size of 3, the 7 tools come as pages of 3, 3 and 1.
  Server server({.name = "srv", .version = "1"}, {.page_size = 3});
  auto ok = [](const base::Context&, ServerSession&, const CallToolParams&) {
    return base::Result<CallToolResult>(CallToolResult{});
  };
  // The names are deliberately not in sorted order, so that registration order can be told apart
  // from alphabetical order.
  for (std::string n : {"z", "a", "m", "b", "y", "c", "x"}) ASSERT_TRUE(server.AddTool(MakeTool(n), ok));
  // Re-adding "a" replaces the entry in its old second place instead of moving it to the end, so
  // the count stays 7.
  ASSERT_TRUE(server.AddTool(MakeTool("a"), ok));  // replaced in place
  Pair p = Connect(server);
  std::vector<std::string> names;
  ListParams lp;
  int pages = 0;
  for (;;) {
    auto r = p.client->ListTools(base::Context::Background(), lp);
    ASSERT_TRUE(r) << r.error().message();
    ++pages;
    for (const auto& t : r->tools) names.push_back(t.name);
    // An empty next_cursor marks the last page. Otherwise the cursor is passed back as-is to fetch
    // the next one.
    if (r->next_cursor.empty()) break;
    lp.cursor = r->next_cursor;
  }
  EXPECT_EQ(pages, 3);
  EXPECT_THAT(names, ::testing::ElementsAre("z", "a", "m", "b", "y", "c", "x"));
  // A cursor the server never issued is refused with invalid params, not treated as the start.
  auto bad = p.client->ListTools(base::Context::Background(), {.cursor = "garbage"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(AsWireError(bad.error())->code, kInvalidParams);
}

TEST(Server, RefusesBadSchemasAndURIs) {
  Server server({.name = "srv", .version = "1"});
  auto ok = [](const base::Context&, ServerSession&, const CallToolParams&) {
    return base::Result<CallToolResult>(CallToolResult{});
  };
  struct Case {
    const char* name;
    json::Value input;
    std::optional<json::Value> output;
    bool accepted;
  } cases[] = {
      {"good", ObjectSchema(), std::nullopt, true},
      {"with-output", ObjectSchema(), ObjectSchema(), true},
      {"no-input", json::Value(), std::nullopt, false},
      {"array-input", json::Object{{"type", "array"}}, std::nullopt, false},
      {"untyped-input", json::Object{{"properties", json::Object{}}}, std::nullopt, false},
      {"string-output", ObjectSchema(), json::Object{{"type", "string"}}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Tool t = MakeTool(c.name);
    t.input_schema = c.input;
    t.output_schema = c.output;
    // A Status converts to true when the registration was accepted.
    EXPECT_EQ(static_cast<bool>(server.AddTool(t, ok)), c.accepted);
  }
  auto read = [](const base::Context&, ServerSession&, const ReadResourceParams&) {
    return base::Result<ReadResourceResult>(ReadResourceResult{});
  };
  struct UriCase {
    const char* uri;
    bool accepted;
  } uris[] = {
      {"test://static/resource/1", true},
      {"ui://orvik/servers", true},
      {"file:///tmp/a%20b", true},
      {"relative/path", true},
      {"bad%zzescape", false},
      {"ctl\x01char", false},
      {":no-scheme", false},
      {"http://host:port/", false},
      {"", false},
  };
  for (const auto& u : uris) {
    SCOPED_TRACE(u.uri);
    EXPECT_EQ(static_cast<bool>(server.AddResource(Resource{.uri = u.uri, .name = "r"}, read)), u.accepted);
  }
}

// On resources/read, contents that lack a URI or MIME type get the requested URI and the
// resource's type, while values already given are kept.
TEST(Server, ResourceReadFillsURIAndMimeType) {
  Server server({.name = "srv", .version = "1"});
  ASSERT_TRUE(server.AddResource(Resource{.uri = "mem://a", .name = "a", .mime_type = "text/markdown"},
                                 [](const base::Context&, ServerSession&, const ReadResourceParams&) {
                                   ReadResourceResult r;
                                   r.contents.push_back(ResourceContents{json::Object{{"text", "hello"}}});
                                   // This entry names its own URI and type, and they must survive
                                   // unchanged.
                                   r.contents.push_back(ResourceContents{json::Object{
                                       {"uri", "mem://other"}, {"mimeType", "text/plain"}, {"text", "x"}}});
                                   return base::Result<ReadResourceResult>(r);
                                 }));
  // Here {id} matches exactly one path segment of the requested URI.
  ASSERT_TRUE(server.AddResourceTemplate(ResourceTemplate{.uri_template = "mem://items/{id}", .name = "item"},
                                         [](const base::Context&, ServerSession&, const ReadResourceParams& p) {
                                           ReadResourceResult r;
                                           r.contents.push_back(ResourceContents::Text(p.uri, "", "item"));
                                           return base::Result<ReadResourceResult>(r);
                                         }));
  Pair p = Connect(server);
  auto r = p.client->ReadResource(base::Context::Background(), {.uri = "mem://a"});
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->contents.size(), 2u);
  EXPECT_EQ(r->contents[0].uri(), "mem://a");
  EXPECT_EQ(r->contents[0].mime_type(), "text/markdown");
  EXPECT_EQ(r->contents[1].uri(), "mem://other");
  EXPECT_EQ(r->contents[1].mime_type(), "text/plain");
  auto t = p.client->ReadResource(base::Context::Background(), {.uri = "mem://items/42"});
  ASSERT_TRUE(t) << t.error().message();
  EXPECT_EQ(t->contents[0].text(), "item");
  // "4/2" spans two segments, so the template does not match and the read is Resource not found.
  auto miss = p.client->ReadResource(base::Context::Background(), {.uri = "mem://items/4/2"});
  ASSERT_FALSE(miss);
  EXPECT_EQ(AsWireError(miss.error())->code, kResourceNotFound);
}

// Middlewares nest in the order added: outer, then the gate, then inner, around the server's own
// dispatch. The gate answers "gated" itself, so inner never records that call.
TEST(Server, MiddlewareSeesRequestsAndMayAnswer) {
  Server server({.name = "srv", .version = "1"});
  ASSERT_TRUE(server.AddTool(MakeTool("gated"), [](const base::Context&, ServerSession&, const CallToolParams&) {
    return base::Result<CallToolResult>(TextResult("ran"));
  }));
  ASSERT_TRUE(server.AddTool(MakeTool("open"), [](const base::Context&, ServerSession&, const CallToolParams&) {
    return base::Result<CallToolResult>(TextResult("ran"));
  }));
  std::vector<std::string> order;
  std::mutex mu;
  auto record = [&](std::string tag) {
    // Each recording middleware captures its tag by value, and it captures order and mu by
    // reference; these live until the test ends.
    return [&, tag](MethodHandler next) -> MethodHandler {
      return [&, tag, next](const base::Context& ctx, ServerSession& s, const std::string& method,
                            json::Value params) {
        {
          std::lock_guard<std::mutex> l(mu);
          order.push_back(tag + ":" + method);
        }
        // Params are owned by value, so they are moved on rather than copied.
        return next(ctx, s, method, std::move(params));
      };
    };
  };
  server.AddReceivingMiddleware(record("outer"));
  server.AddReceivingMiddleware([](MethodHandler next) -> MethodHandler {
    return [next](const base::Context& ctx, ServerSession& s, const std::string& method, json::Value params)
               -> base::Result<json::Value> {
      if (method == "tools/call" && params.GetString("name") == "gated") {
        CallToolResult r = TextResult("refused");
        r.is_error = true;
        // A tool result with is_error is an ordinary successful answer, so the client's CallTool
        // succeeds and reports is_error. Encode turns the result into JSON.
        return Encode(r);
      }
      return next(ctx, s, method, std::move(params));
    };
  });
  server.AddReceivingMiddleware(record("inner"));
  Pair p = Connect(server);
  auto g = p.client->CallTool(base::Context::Background(), {.name = "gated"});
  ASSERT_TRUE(g);
  EXPECT_TRUE(g->is_error);
  EXPECT_EQ(g->content[0].text(), "refused");
  auto o = p.client->CallTool(base::Context::Background(), {.name = "open"});
  ASSERT_TRUE(o);
  EXPECT_EQ(o->content[0].text(), "ran");
  std::lock_guard<std::mutex> l(mu);
  // initialize passes through both recorders. The gated call is recorded only by outer, and the
  // open call by outer and then inner.
  EXPECT_THAT(order, ::testing::ElementsAre("outer:initialize", "inner:initialize", "outer:tools/call",
                                            "outer:tools/call", "inner:tools/call"));
}

// Only a session whose client set a level gets log messages, and only at that level or above.
TEST(Server, LogReachesOnlySessionsThatSetALevel) {
  Server server({.name = "srv", .version = "1"});
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> got_a, got_b;
  auto opts_for = [&](std::vector<std::string>* got) {
    ClientOptions o;
    o.logging_message = [&, got](ClientSession&, const LoggingMessageParams& m) {
      std::lock_guard<std::mutex> l(mu);
      // Each message is recorded as level/logger/data, so a single string shows all three.
      got->push_back(std::string(LoggingLevelName(m.level)) + "/" + m.logger + "/" + m.data.AsString());
      cv.notify_all();
    };
    return o;
  };
  Pair a = Connect(server, opts_for(&got_a));
  Pair b = Connect(server, opts_for(&got_b));
  // Only a sets a level, to info. b never sets one.
  ASSERT_TRUE(a.client->SetLoggingLevel(base::Context::Background(), LoggingLevel::kInfo));
  auto bg = base::Context::Background();
  for (auto& s : server.Sessions()) {
    // Debug is below a's info level, and b has no level at all, so Log succeeds without sending in
    // those cases.
    ASSERT_TRUE(s->Log(bg, {.level = LoggingLevel::kDebug, .logger = "x", .data = "dropped"}));
    ASSERT_TRUE(s->Log(bg, {.level = LoggingLevel::kInfo, .logger = "orvik.drift", .data = "hello"}));
  }
  // A round trip on each session flushes what was sent before it.
  ASSERT_TRUE(a.client->Ping(bg));
  ASSERT_TRUE(b.client->Ping(bg));
  std::unique_lock<std::mutex> l(mu);
  // The wait is bounded at 5s, so a lost message fails the expectation instead of hanging the
  // test.
  cv.wait_for(l, 5s, [&] { return !got_a.empty(); });
  EXPECT_THAT(got_a, ::testing::ElementsAre("info/orvik.drift/hello"));
  // b never set a level, so it receives nothing, not even the info message.
  EXPECT_TRUE(got_b.empty());
}

TEST(Server, RunEndsWithEOFWhenTheClientCloses) {
  Server server({.name = "srv", .version = "1"});
  auto [ct, st] = NewInMemoryTransports();
  std::promise<base::Status> ended;
  // The server transport is moved into the thread, which blocks in Run until the session ends.
  std::thread runner([&, t = std::move(st)]() mutable { ended.set_value(server.Run(base::Context::Background(), *t)); });
  Client client({.name = "c", .version = "1"});
  auto cs = client.Connect(base::Context::Background(), *ct);
  ASSERT_TRUE(cs);
  // When the client closes its side, the server's read reaches end of input, and Run returns
  // kErrEOF.
  base::IgnoreError((*cs)->Close());
  base::Status end = ended.get_future().get();
  runner.join();
  ASSERT_FALSE(end);
  EXPECT_TRUE(base::Is(end.error(), base::kErrEOF)) << end.error().message();
}

TEST(Server, RunEndsWithTheContextError) {
  Server server({.name = "srv", .version = "1"});
  auto [ct, st] = NewInMemoryTransports();
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  std::promise<base::Status> ended;
  // Run gets the cancellable context, so cancelling it ends Run even though the client is still
  // connected.
  std::thread runner([&, t = std::move(st), c = ctx]() mutable { ended.set_value(server.Run(c, *t)); });
  Client client({.name = "c", .version = "1"});
  auto cs = client.Connect(base::Context::Background(), *ct);
  ASSERT_TRUE(cs);
  // Cancelling makes Run close the session and return the context's error, kErrCanceled.
  cancel();
  base::Status end = ended.get_future().get();
  runner.join();
  ASSERT_FALSE(end);
  EXPECT_TRUE(base::Is(end.error(), base::kErrCanceled)) << end.error().message();
  // The client sees the server go away.
  base::Error why = (*cs)->Wait();
  // When Run closes its session, the client reads end of input, so its Wait gives EOF.
  EXPECT_TRUE(base::Is(why, base::kErrEOF)) << why.message();
}

}  // namespace
}  // namespace orvik::mcp
