// The libcurl client against a local test server (127.0.0.1, a port the
// system picks).
#include "lib/http/client.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <future>
#include <thread>

#include "lib/base/strings.h"
#include "lib/http/auth.h"

namespace orvik::http {
namespace {

using namespace std::chrono_literals;

// Runs an httplib server on a loopback port that the system picks, with its accept loop on its own
// thread; the destructor stops the server and joins that thread.
class TestServer {
 public:
  TestServer() {
    // Closes each connection after one request, so the client cannot reuse a connection across
    // requests to this server.
    srv_.set_keep_alive_max_count(1);
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    // stop() before the accept loop runs would leave the loop running.
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~TestServer() {
    srv_.stop();
    thread_.join();
  }
  httplib::Server& srv() { return srv_; }
  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int port() const { return port_; }

 private:
  httplib::Server srv_;
  int port_;
  std::thread thread_;
};

// A listener that accepts one connection, reads a little and slams it shut.
class RudeServer {
 public:
  // Binds a listener to loopback port 0 and reads back the port the kernel assigned. Its thread
  // accepts one connection, reads once and closes it. With reset, SO_LINGER set to {on, 0 seconds}
  // makes the close send a reset instead of an orderly end.
  explicit RudeServer(bool reset) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a);
    ::listen(fd_, 4);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this, reset] {
      int c = ::accept(fd_, nullptr, nullptr);
      // accept fails when the destructor shuts the listener down before any client connected; the
      // thread then just ends.
      if (c < 0) return;
      char buf[4096];
      ssize_t n = ::read(c, buf, sizeof buf);
      (void)n;
      if (reset) {
        linger l{1, 0};
        ::setsockopt(c, SOL_SOCKET, SO_LINGER, &l, sizeof l);
      }
      ::close(c);
    });
  }
  // Shutting the listener down lets a thread still waiting in accept return, so the join can
  // finish.
  ~RudeServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/"; }

 private:
  int fd_;
  int port_;
  std::thread thread_;
};

// Checks that a fixed header overrides the request's own value whatever its case, that header
// lookups ignore case, that the status text is standard, and that ReadBody enforces its limit.
TEST(Client, SendsRequestsAndReadsAnswers) {
  TestServer ts;
  ts.srv().Post("/echo", [](const httplib::Request& req, httplib::Response& res) {
    res.set_header("X-Seen-Auth", req.get_header_value("Authorization"));
    res.set_header("X-Seen-Custom", req.get_header_value("X-Custom"));
    res.set_content(req.body, "application/json");
  });
  ts.srv().Get("/busy", [](const httplib::Request&, httplib::Response& res) {
    res.status = 503;
    res.set_content("later", "text/plain");
  });
  Header fixed;
  fixed.Set("x-custom", "from-config");
  auto chain = std::make_shared<HeaderTransport>(fixed, DefaultTransport());
  Client client(chain);
  Request req{.method = "POST", .url = ts.URL("/echo"), .body = R"({"a":1})"};
  req.header.Set("X-Custom", "replaced");
  req.header.Set("Content-Type", "application/json");
  auto resp = client.Do(base::Context::Background(), req);
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ((*resp)->status, 200);
  EXPECT_EQ((*resp)->Status(), "200 OK");
  // "from-config" rather than "replaced": HeaderTransport's Set replaced the value the request
  // carried.
  EXPECT_EQ((*resp)->header.Get("x-seen-custom"), "from-config");
  EXPECT_EQ((*resp)->header.Get("Content-Type"), "application/json");
  EXPECT_EQ(*(*resp)->ReadBody(1 << 20), R"({"a":1})");

  auto busy = client.Get(base::Context::Background(), ts.URL("/busy"));
  ASSERT_TRUE(busy);
  EXPECT_EQ((*busy)->Status(), "503 Service Unavailable");
  // The body "later" is 5 bytes, so a limit of 3 fails with kErrBodyTooLarge.
  auto capped = (*busy)->ReadBody(3);
  ASSERT_FALSE(capped);
  EXPECT_TRUE(base::Is(capped.error(), kErrBodyTooLarge));
}

TEST(Client, NetworkFailuresReadLikeTheClassifiersExpect) {
  // The server is created and destroyed to get a loopback port that nothing listens on, so
  // connecting to it is refused.
  int closed_port;
  {
    TestServer gone;
    closed_port = gone.port();
  }
  std::string refused_url = "http://127.0.0.1:" + std::to_string(closed_port) + "/mcp";
  Client client;
  auto refused = client.Do(base::Context::Background(), {.method = "POST", .url = refused_url, .body = "{}"});
  ASSERT_FALSE(refused);
  // Exact text from ErrorDetail's connection-refused case, with the host and port formatted as
  // "host:port".
  EXPECT_EQ(refused.error().message(), "Post " + base::Quote(refused_url) + ": dial tcp 127.0.0.1:" +
                                           std::to_string(closed_port) + ": connect: connection refused");

  // The server closes without answering, which the transport reports as kErrEOF, worded "EOF".
  RudeServer silent(/*reset=*/false);
  auto eof = client.Do(base::Context::Background(), {.method = "POST", .url = silent.URL(), .body = "{}"});
  ASSERT_FALSE(eof);
  EXPECT_TRUE(base::Is(eof.error(), base::kErrEOF)) << eof.error().message();
  EXPECT_EQ(eof.error().message(), "Post " + base::Quote(silent.URL()) + ": EOF");

  RudeServer reset(/*reset=*/true);
  auto rst = client.Do(base::Context::Background(), {.method = "POST", .url = reset.URL(), .body = "{}"});
  ASSERT_FALSE(rst);
  // Only a substring is checked, because the reset can arrive while the request is being written
  // or while the answer is being read.
  EXPECT_THAT(rst.error().message(), ::testing::HasSubstr("connection reset by peer"));

  // The scheme is rejected before any I/O, using the Go-style error wording.
  auto scheme = client.Get(base::Context::Background(), "ftp://127.0.0.1/x");
  ASSERT_FALSE(scheme);
  EXPECT_EQ(scheme.error().message(), "Get \"ftp://127.0.0.1/x\": unsupported protocol scheme \"ftp\"");
}

// The handler sends one event and then keeps the stream open. The first Read returns that event;
// the second blocks until another thread cancels the context, and it must fail with the context's
// error behind the request prefix.
TEST(Client, StreamingBodiesEndWhenTheContextIsCancelledFromAnotherThread) {
  // Declared before the server: its handler thread reads it until the
  // server is gone.
  std::atomic<bool> stop{false};
  TestServer ts;
  ts.srv().Get("/stream", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/event-stream", [&](size_t, httplib::DataSink& sink) {
      sink.write("data: first\n\n", 13);
      while (!stop && sink.is_writable()) std::this_thread::sleep_for(5ms);
      sink.done();
      return true;
    });
  });
  auto [ctx, cancel] = base::WithCancel(base::Context::Background());
  Client client;
  auto resp = client.Get(ctx, ts.URL("/stream"));
  ASSERT_TRUE(resp) << resp.error().message();
  char buf[64];
  auto n = (*resp)->body->Read(buf, sizeof buf);
  ASSERT_TRUE(n);
  EXPECT_EQ(std::string(buf, *n), "data: first\n\n");
  std::thread canceller([&, c = cancel] {
    std::this_thread::sleep_for(50ms);
    c();
  });
  auto blocked = (*resp)->body->Read(buf, sizeof buf);
  canceller.join();
  ASSERT_FALSE(blocked);
  EXPECT_TRUE(base::Is(blocked.error(), base::kErrCanceled)) << blocked.error().message();
  EXPECT_EQ(blocked.error().message(), "Get " + base::Quote(ts.URL("/stream")) + ": context canceled");
  // Lets the handler's loop end, so the server's destructor does not wait on an open stream.
  stop = true;
}

// The handler writes nothing, so Read blocks until Abort from another thread wakes it with
// kErrBodyClosed.
TEST(Client, AbortEndsABlockedRead) {
  // Declared before the server: its handler thread reads it until the
  // server is gone.
  std::atomic<bool> stop{false};
  TestServer ts;
  ts.srv().Get("/stream", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/event-stream", [&](size_t, httplib::DataSink& sink) {
      while (!stop && sink.is_writable()) std::this_thread::sleep_for(5ms);
      sink.done();
      return true;
    });
  });
  Client client;
  auto resp = client.Get(base::Context::Background(), ts.URL("/stream"));
  ASSERT_TRUE(resp);
  // A raw pointer is enough because the response outlives the thread, which is joined before the
  // response is destroyed.
  Body* body = (*resp)->body.get();
  std::thread aborter([body] {
    std::this_thread::sleep_for(50ms);
    body->Abort();
  });
  char buf[16];
  auto r = body->Read(buf, sizeof buf);
  aborter.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(base::Is(r.error(), kErrBodyClosed));
  stop = true;
}

TEST(Client, LargeBodiesArriveWhole) {
  TestServer ts;
  // 5 MiB, far above the transport's 256 KiB high-water mark, so the transfer has to pause and
  // resume several times.
  std::string big(5 << 20, 'x');
  // Marks the first byte of each 4096-byte block with a letter that cycles every 26 blocks (block
  // 1 gets 'b', block 26 gets 'a' again), so lost, repeated or reordered chunks would make the
  // comparison fail.
  for (size_t i = 0; i < big.size(); i += 4096) big[i] = static_cast<char>('a' + (i / 4096) % 26);
  ts.srv().Get("/big", [&](const httplib::Request&, httplib::Response& res) { res.set_content(big, "text/plain"); });
  Client client;
  auto resp = client.Get(base::Context::Background(), ts.URL("/big"));
  ASSERT_TRUE(resp);
  // Read slowly at first so the transfer has to pause and resume.
  std::this_thread::sleep_for(100ms);
  // The limit equals the size exactly, which ReadBody allows.
  auto body = (*resp)->ReadBody(big.size());
  ASSERT_TRUE(body) << body.error().message();
  EXPECT_TRUE(*body == big);
}

// The handler stalls for up to 10 s, and the client's 200 ms limit must end the wait for headers
// with kErrDeadlineExceeded and the "awaiting headers" wording.
TEST(Client, TimeLimitReadsAsAnIOTimeout) {
  // Declared before the server: its handler thread waits on them until the
  // server is gone.
  std::promise<void> release;
  auto released = release.get_future().share();
  TestServer ts;
  ts.srv().Get("/slow", [&](const httplib::Request&, httplib::Response& res) {
    released.wait_for(10s);
    res.set_content("late", "text/plain");
  });
  Client client(DefaultTransport(), 200ms);
  auto resp = client.Get(base::Context::Background(), ts.URL("/slow"));
  // Releases the stalled handler so the server can stop promptly once the test ends.
  release.set_value();
  ASSERT_FALSE(resp);
  EXPECT_TRUE(base::Is(resp.error(), base::kErrDeadlineExceeded)) << resp.error().message();
  EXPECT_EQ(resp.error().message(), "Get " + base::Quote(ts.URL("/slow")) +
                                        ": i/o timeout (Client.Timeout of 200ms exceeded while awaiting headers)");
}

// A 307 redirect must resend the POST with its body to the new location.
TEST(Client, RedirectsKeepThePostOn307) {
  TestServer ts;
  ts.srv().Post("/old", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 307;
    res.set_header("Location", "/new");
  });
  ts.srv().Post("/new", [&](const httplib::Request& req, httplib::Response& res) {
    res.set_content("got " + req.body, "text/plain");
  });
  Client client;
  auto resp = client.Do(base::Context::Background(), {.method = "POST", .url = ts.URL("/old"), .body = "payload"});
  ASSERT_TRUE(resp) << resp.error().message();
  EXPECT_EQ((*resp)->status, 200);
  EXPECT_EQ(*(*resp)->ReadBody(100), "got payload");
}

// The handler echoes the Authorization header it received, so the body shows what BearerTransport
// set.
TEST(BearerTransport, AddsTheSourcesToken) {
  TestServer ts;
  ts.srv().Get("/me", [](const httplib::Request& req, httplib::Response& res) {
    res.set_content(req.get_header_value("Authorization"), "text/plain");
  });
  auto t = std::make_shared<BearerTransport>(StaticTokenSource({.access_token = "t0k3n"}), DefaultTransport());
  Client client(t);
  auto resp = client.Get(base::Context::Background(), ts.URL("/me"));
  ASSERT_TRUE(resp);
  EXPECT_EQ(*(*resp)->ReadBody(100), "Bearer t0k3n");
}

// The server refuses anything without "Bearer good". The first request gets a 401, runs the flow
// and is retried with the token. The two later requests go straight through the authenticated
// chain, so the flow runs only once. A second transport whose flow fails must return that error as
// it is.
TEST(AuthenticatingTransport, RunsTheFlowOnceOnTheFirst401) {
  TestServer ts;
  ts.srv().Get("/r", [](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Authorization") != "Bearer good") {
      res.status = 401;
      res.set_header("WWW-Authenticate", R"(Bearer realm="t")");
      return;
    }
    res.set_content("welcome", "text/plain");
  });
  std::atomic<int> flows{0};
  auto t = std::make_shared<AuthenticatingTransport>(
      DefaultTransport(),
      [&](const base::Context&, const Request& req, const Response& resp)
          -> base::Result<std::shared_ptr<TokenSource>> {
        ++flows;
        EXPECT_EQ(resp.status, 401);
        EXPECT_EQ(resp.header.Get("WWW-Authenticate"), R"(Bearer realm="t")");
        EXPECT_THAT(req.url, ::testing::EndsWith("/r"));
        return StaticTokenSource({.access_token = "good"});
      });
  Client client(t);
  for (int i = 0; i < 3; ++i) {
    auto resp = client.Get(base::Context::Background(), ts.URL("/r"));
    ASSERT_TRUE(resp) << resp.error().message();
    EXPECT_EQ(*(*resp)->ReadBody(100), "welcome");
  }
  EXPECT_EQ(flows, 1);

  auto refusing = std::make_shared<AuthenticatingTransport>(
      DefaultTransport(), [](const base::Context&, const Request&, const Response&)
                              -> base::Result<std::shared_ptr<TokenSource>> { return base::New("sign-in refused"); });
  // The flow's error comes back unwrapped, with no request prefix.
  auto r = Client(refusing).Get(base::Context::Background(), ts.URL("/r"));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "sign-in refused");
}

}  // namespace
}  // namespace orvik::http
