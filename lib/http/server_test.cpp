// The inbound router and server, over real loopback connections.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <future>
#include <thread>

#include "lib/http/query.h"
#include "lib/http/server.h"

namespace orvik::http {
namespace {

using namespace std::chrono_literals;

// The body is the given text plus " name=value" for each route parameter, in the order params
// yields them (sorted by name, as the expectations show), so the reply tells which route matched
// and what it captured.
Handler Text(std::string body) {
  return [body](ServerRequest& req, ResponseWriter& w) -> base::Status {
    w.Header().Set("Content-Type", "text/plain");
    std::string out = body;
    for (const auto& [k, v] : req.params) out += " " + k + "=" + v;
    w.Write(out);
    return base::Ok();
  };
}

// Uses Add, not Set, so every layer appends its own X-Seen before passing on; the header order is
// the order the layers ran.
Middleware Tag(std::string name) {
  return [name](Handler next) -> Handler {
    return [name, next](ServerRequest& req, ResponseWriter& w) -> base::Status {
      w.Header().Add("X-Seen", name);
      return next(req, w);
    };
  };
}

// Running serves a router on 127.0.0.1 until the test ends.
struct Running {
  // Port 0 lets the system choose a free port, read back through Port(). Serve runs on its own
  // thread so the test can act as the client.
  explicit Running(const Router& r, Server::Options o = {}) : srv(r, o) {
    auto st = srv.Listen("127.0.0.1", 0);
    EXPECT_TRUE(st) << (st ? "" : st.error().message());
    done = std::async(std::launch::async, [this] { return srv.Serve(); });
  }
  ~Running() {
    // Serve keeps running until Shutdown, so waiting on it first would hang the test.
    srv.Shutdown();
    done.wait();
  }
  httplib::Client Client() {
    httplib::Client c("127.0.0.1", srv.Port());
    // A ten-second read timeout makes a stuck server fail the request instead of blocking the
    // test.
    c.set_read_timeout(10, 0);
    return c;
  }
  Server srv;
  std::future<base::Status> done;
};

TEST(Query, ParsesPairsAndDropsUndecodable) {
  // "a" keeps both values in order, and "x+y%21" decodes to "x y!". "%zz" is undecodable and "a;b"
  // holds a semicolon, so both pairs are dropped. "flag" without '=' gets an empty value, the
  // empty item between "&&" is skipped, and "=e" gives the empty key.
  Values v = ParseQuery("b=2&a=1&a=x+y%21&bad=%zz&semi=a;b&flag&&=e");
  EXPECT_EQ(v.Get("b"), "2");
  EXPECT_THAT(v.All("a"), ::testing::ElementsAre("1", "x y!"));
  EXPECT_FALSE(v.Has("bad"));
  EXPECT_FALSE(v.Has("semi"));
  EXPECT_TRUE(v.Has("flag"));
  EXPECT_EQ(v.Get("flag"), "");
  EXPECT_EQ(v.Get(""), "e");
}

TEST(Router, PicksTheMostSpecificRouteOnTheRawPath) {
  Router r;
  auto& api = r.AddGroup("/api", {Tag("api")});
  api.GET("/items", Text("list"));
  api.GET("/items/export", Text("export"));
  api.GET("/items/:id", Text("item"));
  api.GET("/tools/:server/:name", Text("tool"));
  r.GET("/pages", Text("pages"));
  r.GET("/pages/*", Text("deep"));
  Running s(r);
  auto c = s.Client();
  struct Case {
    const char* path;
    int status;
    const char* body;
  } cases[] = {
      {"/api/items", 200, "list"},
      {"/api/items/export", 200, "export"},
      {"/api/items/abc", 200, "item id=abc"},
      {"/api/items/a%2Fb?x=1", 200, "item id=a%2Fb"},
      {"/api/tools/s1/t1", 200, "tool name=t1 server=s1"},
      {"/api/items/a/b", 404, nullptr},
      {"/pages", 200, "pages"},
      {"/pages/a/b", 200, "deep *=a/b"},
      {"/nothing", 404, nullptr},
  };
  // The static "export" wins over ":id" at the same place. ":id" matches one raw segment, so
  // "a%2Fb" stays escaped in the value while "a/b" finds no route. "*" captures the rest of the
  // path under the name "*".
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.path);
    auto res = c.Get(tc.path);
    ASSERT_TRUE(res);
    EXPECT_EQ(res->status, tc.status);
    if (tc.body) {
      EXPECT_EQ(res->body, tc.body);
    }
    // Unmatched paths answer with the JSON not-found body.
    if (tc.status == 404) {
      EXPECT_EQ(res->body, "{\"message\":\"Not Found\"}\n");
    }
  }
  // Unrouted paths under a group still pass its middleware.
  auto res = c.Get("/api/none");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 404);
  // A group's middleware runs even when nothing under its prefix matches; the root's 404 below
  // carries no X-Seen.
  EXPECT_EQ(res->get_header_value("X-Seen"), "api");
  res = c.Get("/nothing");
  EXPECT_FALSE(res->has_header("X-Seen"));
}

TEST(Router, WrongMethodIs405AndHeadUsesGet) {
  Router r;
  r.GET("/a", Text("body"));
  Running s(r);
  auto c = s.Client();
  // A path known only for GET answers 405, listing the allowed methods in Allow.
  auto res = c.Post("/a", "x", "text/plain");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 405);
  EXPECT_EQ(res->get_header_value("Allow"), "GET");
  EXPECT_EQ(res->body, "{\"message\":\"Method Not Allowed\"}\n");
  // HEAD is served by the GET route, with the body left out.
  res = c.Head("/a");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, "");
}

TEST(Router, MiddlewareOrderPreUseGroupRoute) {
  Router r;
  // Pre runs before routing. Trimming the trailing slash here is what lets "/g/x/" reach the
  // "/g/x" route.
  r.Pre([](Handler next) -> Handler {
    return [next](ServerRequest& req, ResponseWriter& w) {
      if (req.path.size() > 1 && req.path.back() == '/') req.path.pop_back();
      w.Header().Add("X-Seen", "pre");
      return next(req, w);
    };
  });
  r.Use(Tag("use"));
  auto& g = r.AddGroup("/g", {Tag("group")});
  // An empty prefix adds a middleware layer without changing the path.
  auto& sub = g.AddGroup("", {Tag("sub")});
  sub.GET("/x", Text("x"), {Tag("route")});
  Running s(r);
  auto c = s.Client();
  auto res = c.Get("/g/x/");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  std::vector<std::string> seen;
  auto range = res->headers.equal_range("X-Seen");
  for (auto it = range.first; it != range.second; ++it) seen.push_back(it->second);
  EXPECT_THAT(seen, ::testing::ElementsAre("pre", "use", "group", "sub", "route"));
}

TEST(Server, BytesAreSentAsWrittenWithoutCompressionOrRanges) {
  Router r;
  std::string big(20000, 'a');
  r.GET("/j", [big](ServerRequest&, ResponseWriter& w) -> base::Status {
    w.Header().Set("Content-Type", "application/json");
    w.Write("\"" + big + "\"");
    return base::Ok();
  });
  Running s(r);
  auto c = s.Client();
  // With decompression off, a compressed reply would show its Content-Encoding header and a
  // different size.
  c.set_decompress(false);
  auto res = c.Get("/j", {{"Accept-Encoding", "gzip, br"}, {"Range", "bytes=0-3"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_FALSE(res->has_header("Content-Encoding"));
  // All 20002 bytes arrive (the string plus two quotes), although the Range header asked for four.
  EXPECT_EQ(res->body.size(), big.size() + 2);
}

TEST(Server, ErrorsGoToTheErrorHandler) {
  Router r;
  r.GET("/teapot", [](ServerRequest&, ResponseWriter&) -> base::Status { return NewHTTPError(418, "short and stout"); });
  // A plain error becomes a 500 with generic text, so "boom" does not reach the client.
  r.GET("/plain", [](ServerRequest&, ResponseWriter&) -> base::Status { return base::New("boom"); });
  Running s(r);
  auto c = s.Client();
  auto res = c.Get("/teapot");
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 418);
  EXPECT_EQ(res->body, "{\"message\":\"short and stout\"}\n");
  res = c.Get("/plain");
  EXPECT_EQ(res->status, 500);
  EXPECT_EQ(res->body, "{\"message\":\"Internal Server Error\"}\n");
}

// Streaming waits between writes end when the client leaves and when the
// server shuts down; Serve returns with open streams and idle connections.
TEST(Server, StreamsEndOnShutdownAndWhenTheClientLeaves) {
  Router r;
  std::promise<void> left;
  std::atomic<int> ended{0};
  r.GET("/s", [&](ServerRequest&, ResponseWriter& w) -> base::Status {
    w.Header().Set("Content-Type", "text/event-stream");
    w.Stream([&](StreamSink& sink) {
      // WaitFor returns false once the client leaves or the server shuts down; ended counts
      // streams that got that far.
      sink.Write("hello\n");
      while (sink.WaitFor(1h)) sink.Write("tick\n");
      // fetch_add returns the old count, so only the first ending stream fulfils the promise; a
      // second set_value would throw.
      if (ended.fetch_add(1) == 0) left.set_value();
    });
    return base::Ok();
  });
  r.GET("/x", Text("x"));
  auto srv = std::make_unique<Server>(r);
  ASSERT_TRUE(srv->Listen("127.0.0.1", 0));
  auto done = std::async(std::launch::async, [&] { return srv->Serve(); });

  // A client that reads the first chunk and hangs up.
  {
    httplib::Client c("127.0.0.1", srv->Port());
    std::string got;
    auto res = c.Get("/s", [&](const char* d, size_t n) {
      got.append(d, n);
      return false;  // stop reading: the client closes the connection
    });
    EXPECT_EQ(got, "hello\n");
  }
  // Waits until the handler has noticed the hang-up, not merely until the client closed.
  ASSERT_EQ(left.get_future().wait_for(10s), std::future_status::ready);

  // An open stream and an idle keep-alive connection do not hold Serve.
  std::promise<void> first;
  auto reader = std::async(std::launch::async, [&] {
    httplib::Client c("127.0.0.1", srv->Port());
    bool once = false;
    auto res = c.Get("/s", [&](const char*, size_t) {
      // Signals only on the first chunk, so the stream is known to be open before Shutdown.
      if (!once) first.set_value();
      once = true;
      return true;
    });
    return res ? res->status : -1;
  });
  ASSERT_EQ(first.get_future().wait_for(10s), std::future_status::ready);
  httplib::Client idle("127.0.0.1", srv->Port());
  // A kept-alive connection stays idle after its request, to check that Shutdown does not wait for
  // it.
  idle.set_keep_alive(true);
  ASSERT_TRUE(idle.Get("/x"));

  srv->Shutdown();
  // Serve has to return within three seconds, with the stream and the idle connection still open.
  ASSERT_EQ(done.wait_for(3s), std::future_status::ready);
  EXPECT_TRUE(base::Is(done.get().error(), kErrServerClosed));
  EXPECT_EQ(reader.get(), 200);
  // Two stream bodies finished: the one whose client left and the one ended by Shutdown.
  EXPECT_EQ(ended.load(), 2);
}

TEST(Server, ListenReportsTheBindFailure) {
  Router r;
  Server a(r);
  ASSERT_TRUE(a.Listen("127.0.0.1", 0));
  Server b(r);
  // Binding the port that a already holds must fail with the system's bind error in the message.
  auto st = b.Listen("127.0.0.1", a.Port());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "listen tcp 127.0.0.1:" + std::to_string(a.Port()) + ": bind: address already in use");
  // Shutdown before Serve makes Serve return at once.
  a.Shutdown();
  EXPECT_TRUE(base::Is(a.Serve().error(), kErrServerClosed));
}

}  // namespace
}  // namespace orvik::http

namespace orvik::http {
namespace {

// CurlExit downloads url with curl into out and returns curl's exit code.
int CurlExit(const std::string& url, const std::string& out) {
  // The output path and URL are wrapped in single quotes for the shell.
  std::string cmd = "curl -s -o '" + out + "' '" + url + "'";
  int st = std::system(cmd.c_str());
  // Gives -1 when curl did not exit normally, e.g. when a signal killed it.
  return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
}

// An aborted stream ends the connection without the final chunk: curl
// reports a partial transfer, while a finished stream downloads cleanly.
TEST(Server, AbortedStreamIsSeenAsIncomplete) {
  Router r;
  for (bool abort : {false, true}) {
    // The loop registers two routes that differ only in whether the stream is aborted after its
    // first write.
    r.GET(abort ? "/cut" : "/whole", [abort](ServerRequest&, ResponseWriter& w) -> base::Status {
      w.Header().Set("Content-Type", "text/plain");
      w.Stream([abort](StreamSink& sink) {
        sink.Write("part one\n");
        if (abort) sink.Abort();
      });
      return base::Ok();
    });
  }
  Server srv(r);
  ASSERT_TRUE(srv.Listen("127.0.0.1", 0));
  auto done = std::async(std::launch::async, [&] { return srv.Serve(); });
  std::string base = "http://127.0.0.1:" + std::to_string(srv.Port());
  char tmpl[] = "/tmp/orvik-stream-XXXXXX";
  // mkdtemp replaces the X's in tmpl, so tmpl then names the new directory used for cleanup.
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  std::string out = std::string(tmpl) + "/body";
  EXPECT_EQ(CurlExit(base + "/whole", out), 0);
  // Exit code 18 is curl's partial-file error: the connection ended before the final chunk.
  EXPECT_EQ(CurlExit(base + "/cut", out), 18);
  srv.Shutdown();
  done.wait();
  // The file goes first, since rmdir only removes an empty directory.
  std::remove(out.c_str());
  ::rmdir(tmpl);
}

}  // namespace
}  // namespace orvik::http
