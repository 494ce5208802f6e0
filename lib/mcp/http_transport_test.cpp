// The streamable HTTP and SSE client transports: against the reference
// "everything" server, and against local fake servers that force sessions,
// event-stream answers, refusals and the OAuth paths. Everything listens on
// 127.0.0.1 only.
#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <thread>

#include "lib/base/process.h"
#include "lib/json/json.h"
#include "lib/mcp/client.h"
#include "lib/mcp/sse.h"
#include "lib/mcp/stdio.h"
#include "lib/mcp/streamable.h"
#include "lib/mcp/test_util.h"

namespace orvik::mcp {
namespace {

using namespace std::chrono_literals;
using testing_util::FreePort;
using testing_util::NodePeer;

// WaitForPort tries a loopback TCP connect up to 600 times, 50ms apart, so a child gets about 30
// seconds to start listening before this reports false. Each try opens and closes its own socket.
bool WaitForPort(int port) {
  for (int i = 0; i < 600; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_port = htons(static_cast<uint16_t>(port));
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
    ::close(fd);
    // A connect that succeeds means the child has bound the port and is listening. The connection
    // is closed at once without sending anything.
    if (ok) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// EverythingHTTP runs the reference server in one of its HTTP modes.
struct EverythingHTTP {
  std::unique_ptr<Connection> proc;  // holds the child; closing ends it
  int port = 0;

  // Start returns null when either node script is absent, so the caller can skip, or when the
  // command fails to start. The preload is loaded ahead of the server script, and the port reaches
  // the child through PORT, added to the inherited environment. close_grace gives the child one
  // second when its connection is closed.
  static std::unique_ptr<EverythingHTTP> Start(const std::string& mode) {
    auto node = NodePeer("@modelcontextprotocol/server-everything/dist/index.js");
    auto preload = NodePeer("loopback_only.cjs");
    if (!node || !preload) return nullptr;
    auto e = std::make_unique<EverythingHTTP>();
    // The port is chosen here and handed to the child, so the test knows the URL without reading
    // anything the child prints.
    e->port = FreePort();
    CommandOptions o;
    o.argv = {node->node, "--require", preload->script, node->script, mode};
    o.env = base::Environ();
    o.env->push_back("PORT=" + std::to_string(e->port));
    o.close_grace = 1s;
    auto c = CommandTransport(o).Connect(base::Context::Background());
    EXPECT_TRUE(c) << c.error().message();
    if (!c) return nullptr;
    e->proc = std::move(*c);
    // A port that never opens is recorded as a test failure, but the server is still returned. The
    // test then goes on to connect, and that connect fails.
    EXPECT_TRUE(WaitForPort(e->port));
    return e;
  }
  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port) + path; }
};

// Runs the shared exercise against the reference server in its streamable HTTP mode. That mode
// hands out a session id, so ID() must be non-empty. The child is ended when peer is destroyed and
// closes proc.
TEST(Everything, StreamableHTTP) {
  auto peer = EverythingHTTP::Start("streamableHttp");
  if (!peer) GTEST_SKIP() << "test peers not installed (run scripts/deps.sh)";
  StreamableClientTransport t({.endpoint = peer->URL("/mcp")});
  Client client({.name = "orvik", .version = "1.0.0"});
  auto s = client.Connect(base::Context::Background(), t);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_FALSE((*s)->ID().empty()) << "the server gives a session id";
  testing_util::ExerciseEverything(**s);
  EXPECT_TRUE((*s)->Close());
}

// Runs the same exercise over the legacy SSE transport. ID() is not checked because
// ClientSession::ID only carries a streamable HTTP session id.
TEST(Everything, LegacySSE) {
  auto peer = EverythingHTTP::Start("sse");
  if (!peer) GTEST_SKIP() << "test peers not installed (run scripts/deps.sh)";
  SSEClientTransport t({.endpoint = peer->URL("/sse")});
  Client client({.name = "orvik", .version = "1.0.0"});
  auto s = client.Connect(base::Context::Background(), t);
  ASSERT_TRUE(s) << s.error().message();
  testing_util::ExerciseEverything(**s);
  EXPECT_TRUE((*s)->Close());
}

// ---- A fake streamable HTTP server ----

struct Seen {
  std::string method;  // HTTP method
  std::string rpc;     // JSON-RPC method, or "" for answers
  // session, version, auth and last_event_id hold the Mcp-Session-Id, MCP-Protocol-Version,
  // Authorization and Last-Event-ID headers as received. A header that was not sent reads as "".
  std::string session, version, auth, last_event_id;
};

// FakeStreamable answers by JSON-RPC method and tool name. initialize hands out session "sess-1",
// and every other request must carry it or gets a 404. tools/list and tool "cut" are answered as
// event streams. "forget" and "forget400" act as if the session were lost, "bad400" is a plain bad
// request, and "resume" ends its stream early. A GET either resumes that answer or streams queued
// notifications. Every request is recorded before it is judged.
class FakeStreamable {
 public:
  // require_token: answer 401 unless "Bearer <token>"; challenge: add a
  // Bearer challenge to the 401.
  std::string require_token;
  // challenge is true by default, so a refused request gets a WWW-Authenticate header unless a
  // test turns it off.
  bool challenge = true;

  FakeStreamable() {
    // Allowing one request per connection makes the client open a fresh connection for each
    // request.
    srv_.set_keep_alive_max_count(1);
    srv_.Post("/mcp", [this](const httplib::Request& req, httplib::Response& res) { Post(req, res); });
    srv_.Get("/mcp", [this](const httplib::Request& req, httplib::Response& res) { Get(req, res); });
    srv_.Delete("/mcp", [this](const httplib::Request& req, httplib::Response& res) {
      Record(req, "");
      res.status = 200;
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(1ms);
  }
  // stop_ is set and cv_ is notified before srv_.stop(), so every open GET stream loop sees stop_
  // and finishes its response before the listening thread is joined.
  ~FakeStreamable() {
    {
      std::lock_guard<std::mutex> l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    srv_.stop();
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/mcp"; }
  // seen returns a copy taken under mu_, so a test can inspect it while handlers are still
  // running.
  std::vector<Seen> seen() {
    std::lock_guard<std::mutex> l(mu_);
    return seen_;
  }
  // Notify queues a message for the GET stream.
  void Notify(const std::string& msg) {
    // Each queued message is popped by whichever GET stream loop reaches it first. If two streams
    // are open, a message goes to only one of them.
    std::lock_guard<std::mutex> l(mu_);
    get_queue_.push_back(msg);
    cv_.notify_all();
  }
  // get_streams counts only GET requests that opened a notification stream; a GET resuming after
  // "r1" is not counted.
  int get_streams() {
    std::lock_guard<std::mutex> l(mu_);
    return get_streams_;
  }

 private:
  // Record runs before Refuse in every handler, so refused requests show up in seen_ too. rpc is
  // "" for GET and DELETE.
  void Record(const httplib::Request& req, std::string rpc) {
    std::lock_guard<std::mutex> l(mu_);
    seen_.push_back(Seen{req.method, std::move(rpc), req.get_header_value("Mcp-Session-Id"),
                         req.get_header_value("MCP-Protocol-Version"), req.get_header_value("Authorization"),
                         req.get_header_value("Last-Event-ID")});
  }

  // Refuse lets a request through when no token is required or when Authorization is exactly
  // "Bearer " plus the token. For example, with require_token "secret", "Bearer secret" passes,
  // while "Bearer stale" or no header gets a 401 carrying a JSON-RPC error body.
  bool Refuse(const httplib::Request& req, httplib::Response& res) {
    if (require_token.empty() || req.get_header_value("Authorization") == "Bearer " + require_token) return false;
    res.status = 401;
    if (challenge) res.set_header("WWW-Authenticate", R"(Bearer resource_metadata="http://127.0.0.1/prm")");
    res.set_content(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32001,"message":"token required"}})",
                    "application/json");
    return true;
  }

  // Answer writes the id back as JSON, so a numeric id stays a number and a string id stays
  // quoted, and splices result in verbatim; result must already be valid JSON text. For id 3 and
  // result "{}" it gives {"jsonrpc":"2.0","id":3,"result":{}}.
  static std::string Answer(const json::Value& id, const std::string& result) {
    return R"({"jsonrpc":"2.0","id":)" + json::Write(id) + R"(,"result":)" + result + "}";
  }

  void Post(const httplib::Request& req, httplib::Response& res) {
    auto msg = json::Parse(req.body);
    // A body that does not parse is recorded with rpc "".
    std::string rpc = msg ? msg->GetString("method") : "";
    Record(req, rpc);
    if (Refuse(req, res)) return;
    // Anything without both an id and a method is accepted with 202 and no body. That covers
    // notifications, answers to the server and unparsable bodies.
    if (!msg || !msg->Find("id") || msg->Find("method") == nullptr) {  // notification or answer
      res.status = 202;
      return;
    }
    json::Value id = *msg->Find("id");
    // initialize is the only request served without a session header. Its answer sets the session
    // id in a header and advertises tools with listChanged.
    if (rpc == "initialize") {
      res.set_header("Mcp-Session-Id", "sess-1");
      res.set_content(Answer(id, R"({"protocolVersion":"2025-06-18","capabilities":{"tools":{"listChanged":true}},)"
                                 R"("serverInfo":{"name":"fake-http","version":"1"}})"),
                      "application/json");
      return;
    }
    // Every later request must echo "sess-1". Any other value, including none, gets a 404 with a
    // "Session not found" error body.
    if (req.get_header_value("Mcp-Session-Id") != "sess-1") {
      res.status = 404;
      res.set_content(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32001,"message":"Session not found"}})",
                      "application/json");
      return;
    }
    // name is read from params for every request that gets this far, but only the tools/call
    // branches use it.
    std::string tool = msg->At("params").GetString("name");
    // Both are sent as a single event-stream body whose first event is a notifications/message
    // log. For tools/list the answer follows. For "cut" the body ends after the notification, so
    // that call never gets its answer.
    if (rpc == "tools/list" || (rpc == "tools/call" && tool == "cut")) {
      // An event stream: a notification first, then (unless cut) the answer.
      std::string events = "event: message\ndata: {\"jsonrpc\":\"2.0\",\"method\":\"notifications/message\","
                           "\"params\":{\"level\":\"info\",\"data\":\"working\"}}\n\n";
      if (rpc == "tools/list") {
        events += "event: message\ndata: " + Answer(id, R"({"tools":[{"name":"t","inputSchema":{"type":"object"}}]})") +
                  "\n\n";
      }
      res.set_content(events, "text/event-stream");
      return;
    }
    // The client should see this 404 exactly like a session the server has dropped.
    if (rpc == "tools/call" && tool == "forget") {
      {
        std::lock_guard<std::mutex> l(mu_);
        forgotten_ = true;
      }
      res.status = 404;
      res.set_content(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32001,"message":"Session not found"}})",
                      "application/json");
      return;
    }
    // Both branches return 400 with the same error code; only the message text differs. The tests
    // expect "forget400" to end the session and "bad400" not to, so the client can only tell them
    // apart by that text.
    if (rpc == "tools/call" && (tool == "forget400" || tool == "bad400")) {
      // What a restarted server of the common kind answers a stale session,
      // and an ordinary bad request.
      res.status = 400;
      std::string text = tool == "forget400" ? "Bad Request: No valid session ID provided" : "Bad Request: odd";
      res.set_content(R"({"jsonrpc":"2.0","id":null,"error":{"code":-32000,"message":")" + text + R"("}})",
                      "application/json");
      return;
    }
    // The answer is stored under mu_ for the GET that resumes. The stream sends one event with id
    // r1, a 30ms retry and empty data, then ends.
    if (rpc == "tools/call" && tool == "resume") {
      // The stream ends after an event id; the answer comes on a GET that
      // resumes after that id.
      {
        std::lock_guard<std::mutex> l(mu_);
        resume_answer_ = Answer(id, R"({"content":[{"type":"text","text":"resumed"}]})");
      }
      res.set_content("id: r1\nretry: 30\ndata: \n\n", "text/event-stream");
      return;
    }
    // Every other request, such as ping or another tool, gets an empty-object result as plain
    // JSON.
    res.set_content(Answer(id, "{}"), "application/json");
  }

  // A GET carrying Last-Event-ID "r1" gets one event, r2, holding the stored answer, and the
  // response ends. Any other GET is counted and kept open as a notification stream.
  void Get(const httplib::Request& req, httplib::Response& res) {
    Record(req, "");
    if (Refuse(req, res)) return;
    if (req.get_header_value("Last-Event-ID") == "r1") {
      std::lock_guard<std::mutex> l(mu_);
      res.set_content("id: r2\nevent: message\ndata: " + resume_answer_ + "\n\n", "text/event-stream");
      return;
    }
    {
      std::lock_guard<std::mutex> l(mu_);
      ++get_streams_;
    }
    // Events on each stream are numbered e1, e2 and so on. The lock is released while writing, so
    // Notify and other handlers are not held up by a slow client. The 20ms wait lets the loop
    // notice stop_ or a closed sink even when nothing notifies cv_.
    res.set_chunked_content_provider("text/event-stream", [this](size_t, httplib::DataSink& sink) {
      std::unique_lock<std::mutex> l(mu_);
      int n = 0;
      while (!stop_ && sink.is_writable()) {
        if (!get_queue_.empty()) {
          std::string ev = "id: e" + std::to_string(++n) + "\nevent: message\ndata: " + get_queue_.front() + "\n\n";
          get_queue_.pop_front();
          l.unlock();
          sink.write(ev.data(), ev.size());
          l.lock();
          continue;
        }
        cv_.wait_for(l, 20ms);
      }
      l.unlock();
      // done() closes the chunked response once the server stops or the client has gone.
      sink.done();
      return true;
    });
  }

  httplib::Server srv_;
  int port_;
  std::thread thread_;
  // mu_ guards every field below it. cv_ wakes the GET stream loops when Notify queues a message
  // or the destructor sets stop_.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Seen> seen_;
  std::deque<std::string> get_queue_;
  int get_streams_ = 0;
  bool stop_ = false;
  bool forgotten_ = false;
  std::string resume_answer_;
};

// Checks the header rules. initialize goes out with no session or version header, since neither is
// known yet. Later requests carry "sess-1" and the negotiated version. A notification stream is
// opened with the session, and Close sends DELETE last.
TEST(StreamableHTTP, SessionHeadersJSONAndStreamedAnswersAndDelete) {
  FakeStreamable fake;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<std::string> logs;
  int list_changed = 0;
  ClientOptions copts;
  // Both handlers take mu and signal cv, because they run on the session's notification thread,
  // not the test's.
  copts.logging_message = [&](ClientSession&, const LoggingMessageParams& m) {
    std::lock_guard<std::mutex> l(mu);
    logs.push_back(m.data.AsString());
    cv.notify_all();
  };
  copts.tool_list_changed = [&](ClientSession&, const json::Value&) {
    std::lock_guard<std::mutex> l(mu);
    ++list_changed;
    cv.notify_all();
  };
  StreamableClientTransport t({.endpoint = fake.URL()});
  Client client({.name = "orvik", .version = "1.0.0"}, copts);
  auto s = client.Connect(base::Context::Background(), t);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ((*s)->ID(), "sess-1");
  // The tools/list answer comes on an event stream whose first event is the "working" log message.
  auto tools = (*s)->ListTools(base::Context::Background());
  ASSERT_TRUE(tools) << tools.error().message();
  ASSERT_EQ(tools->tools.size(), 1u);
  {
    // Notifications are handled on their own thread, so only their arrival
    // is certain, not its moment relative to the answer.
    std::unique_lock<std::mutex> l(mu);
    ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return !logs.empty(); }));
    EXPECT_THAT(logs, ::testing::ElementsAre("working"));
  }
  // The server's own stream carries notifications too.
  fake.Notify(R"({"jsonrpc":"2.0","method":"notifications/tools/list_changed"})");
  {
    std::unique_lock<std::mutex> l(mu);
    ASSERT_TRUE(cv.wait_for(l, 10s, [&] { return list_changed == 1; }));
  }
  ASSERT_TRUE((*s)->Close());

  std::vector<Seen> seen = fake.seen();
  // At least initialize, initialized, the GET, tools/list and DELETE are recorded. The GET's place
  // among them is not fixed, so the loop below looks for it anywhere.
  ASSERT_GE(seen.size(), 5u);
  EXPECT_EQ(seen[0].rpc, "initialize");
  EXPECT_EQ(seen[0].session, "");
  EXPECT_EQ(seen[0].version, "");
  EXPECT_EQ(seen[1].rpc, "notifications/initialized");
  EXPECT_EQ(seen[1].session, "sess-1");
  EXPECT_EQ(seen[1].version, "2025-06-18");
  bool saw_get = false, saw_list = false;
  for (const auto& x : seen) {
    if (x.method == "GET") {
      saw_get = true;
      EXPECT_EQ(x.session, "sess-1");
    }
    if (x.rpc == "tools/list") {
      saw_list = true;
      EXPECT_EQ(x.version, "2025-06-18");
    }
  }
  EXPECT_TRUE(saw_get);
  EXPECT_TRUE(saw_list);
  // DELETE comes last because Close ends the server-side session after all other traffic.
  EXPECT_EQ(seen.back().method, "DELETE");
  EXPECT_EQ(seen.back().session, "sess-1");
}

// With no notification stream, "cut" gets a body holding only a log notification. That call fails,
// but the session stays usable, and Ping proves it.
TEST(StreamableHTTP, AStreamThatEndsWithoutTheAnswerFailsThatCall) {
  FakeStreamable fake;
  StreamableClientTransport t({.endpoint = fake.URL(), .notification_stream = false});
  Client client({.name = "orvik", .version = "1.0.0"});
  auto s = client.Connect(base::Context::Background(), t);
  ASSERT_TRUE(s) << s.error().message();
  auto r = (*s)->CallTool(base::Context::Background(), {.name = "cut"});
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), ::testing::HasSubstr("response stream ended before the answer"));
  EXPECT_TRUE((*s)->Ping(base::Context::Background())) << "the session goes on";
}

// A 404 "Session not found" and a 400 whose text says no valid session id both end the connection.
// The failed call and every later call carry kErrConnectionClosed and kErrNotSent. An ordinary 400
// only fails its own call.
TEST(StreamableHTTP, ALostSessionEndsTheConnection) {
  struct Case {
    std::string tool, message;
  };
  // The expected messages show the layers: the call's prefix, then connection closed, then session
  // ended, then the HTTP status and the server's own error message.
  const Case cases[] = {
      {"forget", "calling \"tools/call\": connection closed: session ended: server returned 404 Not Found: Session not found"},
      {"forget400", "calling \"tools/call\": connection closed: session ended: server returned 400 Bad Request: "
                    "Bad Request: No valid session ID provided"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.tool);
    FakeStreamable fake;
    StreamableClientTransport t({.endpoint = fake.URL(), .notification_stream = false});
    Client client({.name = "orvik", .version = "1.0.0"});
    auto s = client.Connect(base::Context::Background(), t);
    ASSERT_TRUE(s);
    auto r = (*s)->CallTool(base::Context::Background(), {.name = c.tool});
    ASSERT_FALSE(r);
    EXPECT_TRUE(base::Is(r.error(), kErrConnectionClosed));
    EXPECT_TRUE(base::Is(r.error(), kErrNotSent)) << "the server did not act on it";
    EXPECT_EQ(r.error().message(), c.message);
    // Wait returns the reason the session ended. It names the ended session, so the reason
    // outlasts the failed call.
    base::Error why = (*s)->Wait();
    EXPECT_THAT(why.message(), ::testing::HasSubstr("session ended"));
    auto again = (*s)->Ping(base::Context::Background());
    ASSERT_FALSE(again);
    EXPECT_TRUE(base::Is(again.error(), kErrConnectionClosed));
    EXPECT_TRUE(base::Is(again.error(), kErrNotSent));
  }
  // Another bad request leaves the session alone.
  FakeStreamable fake;
  StreamableClientTransport t({.endpoint = fake.URL(), .notification_stream = false});
  Client client({.name = "orvik", .version = "1.0.0"});
  auto s = client.Connect(base::Context::Background(), t);
  ASSERT_TRUE(s);
  auto r = (*s)->CallTool(base::Context::Background(), {.name = "bad400"});
  ASSERT_FALSE(r);
  EXPECT_FALSE(base::Is(r.error(), kErrConnectionClosed)) << r.error().message();
  EXPECT_TRUE((*s)->Ping(base::Context::Background()));
}

// The "resume" stream stops after event r1 without the answer. The client must GET again with
// Last-Event-ID r1 and the session id, and take the answer from that stream.
TEST(StreamableHTTP, AnAnswerStreamThatEndsEarlyIsResumedWithTheLastEventID) {
  FakeStreamable fake;
  StreamableClientTransport t({.endpoint = fake.URL(), .notification_stream = false});
  Client client({.name = "orvik", .version = "1.0.0"});
  auto s = client.Connect(base::Context::Background(), t);
  ASSERT_TRUE(s);
  auto r = (*s)->CallTool(base::Context::Background(), {.name = "resume"});
  ASSERT_TRUE(r) << r.error().message();
  ASSERT_EQ(r->content.size(), 1u);
  EXPECT_EQ(r->content[0].text(), "resumed");
  std::vector<Seen> seen = fake.seen();
  // notification_stream is off, so the only GET the fake sees is the resume.
  auto get = std::find_if(seen.begin(), seen.end(), [](const Seen& x) { return x.method == "GET"; });
  ASSERT_NE(get, seen.end());
  EXPECT_EQ(get->last_event_id, "r1");
  EXPECT_EQ(get->session, "sess-1");
}

// Without an OAuth handler, a 401 fails Connect with the status and the server's error message,
// whether or not a challenge header came with it.
TEST(StreamableHTTP, RefusalsWithoutAnOAuthHandlerCarryTheStatus) {
  struct Case {
    bool challenge;
  } cases[] = {{true}, {false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.challenge);
    FakeStreamable fake;
    fake.require_token = "secret";
    fake.challenge = c.challenge;
    StreamableClientTransport t({.endpoint = fake.URL()});
    Client client({.name = "orvik", .version = "1.0.0"});
    auto s = client.Connect(base::Context::Background(), t);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "calling \"initialize\": server returned 401 Unauthorized: token required");
  }
}

// RecordingHandler is an OAuth hook whose token and refusal answer tests set.
class RecordingHandler : public OAuthHandler {
 public:
  // Refusal is an empty type used only as a payload, so a test can check with base::As that an
  // Authorize error survives wrapping.
  struct Refusal {};  // payload of the error Authorize returns

  std::mutex mu;
  std::string token;            // "" gives no source
  std::string token_after;      // Authorize switches to it (when set) and succeeds
  int token_calls = 0;
  std::vector<std::string> refused_auth;  // Authorization of each refused request
  std::vector<std::string> challenges;    // WWW-Authenticate of each refusal

  // Each call is counted. An empty token returns a null source, and the refused request then shows
  // no Authorization header at all.
  base::Result<std::shared_ptr<http::TokenSource>> TokenSource(const base::Context&) override {
    std::lock_guard<std::mutex> l(mu);
    ++token_calls;
    if (token.empty()) return std::shared_ptr<http::TokenSource>();
    return http::StaticTokenSource({.access_token = token});
  }
  // Authorize records the refused request's Authorization and the refusal's challenge. With
  // token_after set it returns Ok, and the request is sent again with the new token; otherwise it
  // returns an error carrying a Refusal payload.
  base::Status Authorize(const base::Context&, const http::Request& req, const http::Response& resp) override {
    std::lock_guard<std::mutex> l(mu);
    refused_auth.push_back(req.header.Get("Authorization"));
    challenges.push_back(resp.header.Get("WWW-Authenticate"));
    if (!token_after.empty()) {
      token = token_after;
      return base::Ok();
    }
    return base::WithPayload(Refusal{}, "OAuth flow attempted: inline flow suppressed");
  }
};

// The stale token is refused once, Authorize swaps in the fresh one, and initialize is retried.
// TokenSource is asked once per request, four times in all, so a token changed by Authorize takes
// effect on the very next request.
TEST(StreamableHTTP, OAuthHandlerIsAskedBeforeEveryRequestAndAfterARefusal) {
  FakeStreamable fake;
  fake.require_token = "fresh";
  auto handler = std::make_shared<RecordingHandler>();
  handler->token = "stale";
  handler->token_after = "fresh";  // another process refreshed it meanwhile
  StreamableClientTransport t({.endpoint = fake.URL(), .oauth = handler, .notification_stream = false});
  Client client({.name = "orvik", .version = "1.0.0"});
  auto s = client.Connect(base::Context::Background(), t);
  ASSERT_TRUE(s) << s.error().message();
  ASSERT_TRUE((*s)->Ping(base::Context::Background()));
  {
    std::lock_guard<std::mutex> l(handler->mu);
    EXPECT_THAT(handler->refused_auth, ::testing::ElementsAre("Bearer stale"));
    EXPECT_THAT(handler->challenges, ::testing::ElementsAre(R"(Bearer resource_metadata="http://127.0.0.1/prm")"));
    // initialize twice (refused, then again), initialized, ping.
    EXPECT_EQ(handler->token_calls, 4);
  }
  std::vector<std::string> auths;
  for (const auto& x : fake.seen()) {
    if (x.method == "POST") auths.push_back(x.auth);
  }
  // The POSTs are initialize with the stale token, then initialize again, initialized and ping,
  // all with the fresh one.
  EXPECT_THAT(auths, ::testing::ElementsAre("Bearer stale", "Bearer fresh", "Bearer fresh", "Bearer fresh"));
}

// Covers two cases: no token with a challenge, and a stale token without one. Either way Authorize
// fails, Connect fails with the error wrapped under "calling initialize: authorizing:", and the
// Refusal payload is still there. Authorize runs exactly once, because its error ends the connect.
TEST(StreamableHTTP, AnAuthorizeErrorFailsTheConnectAndKeepsItsPayload) {
  struct Case {
    const char* name;
    bool challenge;
    std::string token;
  } cases[] = {{"no token, challenge", true, ""}, {"stale token, no challenge", false, "stale"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeStreamable fake;
    fake.require_token = "fresh";
    fake.challenge = c.challenge;
    auto handler = std::make_shared<RecordingHandler>();
    handler->token = c.token;
    StreamableClientTransport t({.endpoint = fake.URL(), .oauth = handler});
    Client client({.name = "orvik", .version = "1.0.0"});
    auto s = client.Connect(base::Context::Background(), t);
    ASSERT_FALSE(s);
    EXPECT_NE(base::As<RecordingHandler::Refusal>(s.error()), nullptr);
    EXPECT_EQ(s.error().message(), "calling \"initialize\": authorizing: OAuth flow attempted: inline flow suppressed");
    std::lock_guard<std::mutex> l(handler->mu);
    ASSERT_EQ(handler->challenges.size(), 1u);
    EXPECT_EQ(handler->challenges[0].empty(), !c.challenge);
    EXPECT_EQ(handler->refused_auth[0], c.token.empty() ? "" : "Bearer " + c.token);
  }
}

// ---- A fake legacy SSE server ----

class FakeSSE {
 public:
  std::string require_token;
  // endpoint_event is the data of the stream's endpoint event. A path is used on the server's own
  // origin, and one test replaces it with an absolute URL on another host.
  std::string endpoint_event = "/messages?sid=1";

  // GET /sse records its Authorization and refuses a mismatch with a bare Bearer challenge and no
  // body. Otherwise it streams a comment, the endpoint event, and then every answer the POST
  // handler queues. POST /messages never answers in its own body; it always returns 202.
  FakeSSE() {
    srv_.set_keep_alive_max_count(1);
    srv_.Get("/sse", [this](const httplib::Request& req, httplib::Response& res) {
      {
        std::lock_guard<std::mutex> l(mu_);
        get_auth_.push_back(req.get_header_value("Authorization"));
      }
      if (!require_token.empty() && req.get_header_value("Authorization") != "Bearer " + require_token) {
        res.status = 401;
        res.set_header("WWW-Authenticate", "Bearer");
        return;
      }
      res.set_chunked_content_provider("text/event-stream", [this](size_t, httplib::DataSink& sink) {
        // A line starting with a colon is an SSE comment, so the client must skip it before the
        // endpoint event.
        std::string first = ": hello\n\nevent: endpoint\ndata: " + endpoint_event + "\n\n";
        sink.write(first.data(), first.size());
        std::unique_lock<std::mutex> l(mu_);
        while (!stop_ && sink.is_writable()) {
          if (!queue_.empty()) {
            std::string ev = "event: message\ndata: " + queue_.front() + "\n\n";
            queue_.pop_front();
            l.unlock();
            sink.write(ev.data(), ev.size());
            l.lock();
            continue;
          }
          cv_.wait_for(l, 20ms);
        }
        l.unlock();
        sink.done();
        return true;
      });
    });
    srv_.Post("/messages", [this](const httplib::Request& req, httplib::Response& res) {
      auto msg = json::Parse(req.body);
      // Only requests are answered on the stream, initialize with an older protocol version and
      // everything else with {}. Notifications just get the 202.
      if (msg && msg->Find("id") && msg->Find("method")) {
        std::string method = msg->GetString("method");
        std::string result = method == "initialize"
                                 ? R"({"protocolVersion":"2024-11-05","capabilities":{},"serverInfo":{"name":"fake-sse","version":"1"}})"
                                 : "{}";
        std::lock_guard<std::mutex> l(mu_);
        queue_.push_back(R"({"jsonrpc":"2.0","id":)" + json::Write(*msg->Find("id")) + R"(,"result":)" + result + "}");
        cv_.notify_all();
      }
      res.status = 202;
      res.set_content("Accepted", "text/plain");
    });
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(1ms);
  }
  ~FakeSSE() {
    {
      std::lock_guard<std::mutex> l(mu_);
      stop_ = true;
    }
    cv_.notify_all();
    srv_.stop();
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_) + "/sse"; }
  std::vector<std::string> get_auth() {
    std::lock_guard<std::mutex> l(mu_);
    return get_auth_;
  }

 private:
  httplib::Server srv_;
  int port_;
  std::thread thread_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::string> queue_;
  std::vector<std::string> get_auth_;
  bool stop_ = false;
};

// The wrapping transport meets the first 401 on the GET, calls the callback once and retries with
// "Bearer tok". Later requests reuse that source, so flows stays 1. Only GETs are recorded, the
// first without a header and the second with one.
TEST(SSE, AuthenticatingTransportSignsInOnTheFirst401) {
  FakeSSE fake;
  fake.require_token = "tok";
  int flows = 0;
  auto authed = std::make_shared<http::AuthenticatingTransport>(
      http::DefaultTransport(), [&](const base::Context&, const http::Request&, const http::Response& resp)
                                    -> base::Result<std::shared_ptr<http::TokenSource>> {
        ++flows;
        EXPECT_EQ(resp.status, 401);
        return http::StaticTokenSource({.access_token = "tok"});
      });
  SSEClientTransport t({.endpoint = fake.URL(), .http_transport = authed});
  Client client({.name = "orvik", .version = "1.0.0"});
  auto s = client.Connect(base::Context::Background(), t);
  ASSERT_TRUE(s) << s.error().message();
  EXPECT_EQ((*s)->initialize_result().protocol_version, "2024-11-05");
  EXPECT_TRUE((*s)->Ping(base::Context::Background()));
  EXPECT_EQ(flows, 1);
  EXPECT_THAT(fake.get_auth(), ::testing::ElementsAre("", "Bearer tok"));
}

// With no authenticating transport, a 401 fails Connect with only the status, because the fake
// sends no body. An endpoint event naming another origin fails Connect with the event's URL
// quoted.
TEST(SSE, RefusalsAndForeignEndpoints) {
  {
    FakeSSE fake;
    fake.require_token = "tok";
    SSEClientTransport t({.endpoint = fake.URL()});
    Client client({.name = "orvik", .version = "1.0.0"});
    auto s = client.Connect(base::Context::Background(), t);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "server returned 401 Unauthorized");
  }
  {
    FakeSSE fake;
    fake.endpoint_event = "http://evil.example:80/collect";
    SSEClientTransport t({.endpoint = fake.URL()});
    Client client({.name = "orvik", .version = "1.0.0"});
    auto s = client.Connect(base::Context::Background(), t);
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().message(), "endpoint event names another origin: \"http://evil.example:80/collect\"");
  }
}

// This server keeps the stream open but never sends an event, so only the 200ms deadline ends
// Connect. Its error has kErrDeadlineExceeded in its chain under "waiting for the endpoint event".
TEST(SSE, WaitingForTheEndpointIsBoundedByTheContext) {
  // A server that accepts the stream but never names an endpoint.
  httplib::Server srv;
  std::atomic<bool> stop{false};
  srv.Get("/sse", [&](const httplib::Request&, httplib::Response& res) {
    res.set_chunked_content_provider("text/event-stream", [&](size_t, httplib::DataSink& sink) {
      while (!stop && sink.is_writable()) std::this_thread::sleep_for(5ms);
      sink.done();
      return true;
    });
  });
  int port = srv.bind_to_any_port("127.0.0.1");
  std::thread th([&] { srv.listen_after_bind(); });
  while (!srv.is_running()) std::this_thread::sleep_for(1ms);
  auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 200ms);
  SSEClientTransport t({.endpoint = "http://127.0.0.1:" + std::to_string(port) + "/sse"});
  Client client({.name = "orvik", .version = "1.0.0"});
  auto s = client.Connect(ctx, t);
  // stop is set before srv.stop() so the content provider leaves its sleep loop, which lets the
  // server stop and its thread be joined.
  stop = true;
  srv.stop();
  th.join();
  ASSERT_FALSE(s);
  EXPECT_TRUE(base::Is(s.error(), base::kErrDeadlineExceeded)) << s.error().message();
  EXPECT_EQ(s.error().message(), "waiting for the endpoint event: context deadline exceeded");
}

}  // namespace
}  // namespace orvik::mcp
