/*
 * Implements the client side of the streamable HTTP transport. Each Write is one POST whose answer
 * is either pushed straight from a JSON body or read on a background thread from an event stream.
 * Read only pops the shared message queue that every stream feeds. Send is the one path for all
 * HTTP requests and stamps the session id, protocol version and token held under mu_. Background
 * readers live in streams_ as shared Stream records: Write reaps finished ones, and Close aborts
 * and joins the rest before sending DELETE. The GET notification stream opens only once
 * SetProtocolVersion has stored a version.
 */
#include "lib/mcp/streamable.h"

#include <atomic>
#include <list>
#include <thread>

#include "lib/base/strings.h"
#include "lib/json/json.h"
#include "lib/mcp/internal/endpoint.h"
#include "lib/mcp/internal/http_util.h"
#include "lib/mcp/jsonrpc.h"

namespace orvik::mcp {

namespace {

using namespace std::chrono_literals;

// Caps how much of a refused answer's body is read to build its error text, so a huge error page
// is never read whole.
constexpr size_t kMaxErrorBody = 64 * 1024;
// kMaxResumes bounds how often one response stream is resumed.
constexpr int kMaxResumes = 5;

// RefusedStatus is the payload of an event-stream request the server
// answered with a status other than 2xx.
struct RefusedStatus {
  int status;
};

class StreamableConnection : public Connection {
 public:
  explicit StreamableConnection(StreamableClientOptions opts)
      : opts_(std::move(opts)), client_(opts_.http_transport ? opts_.http_transport : http::DefaultTransport()) {
    // life_ctx_ spans the whole connection and is cancelled by Close, which stops reconnect waits
    // and in-flight background GETs.
    std::tie(life_ctx_, life_cancel_) = base::WithCancel(base::Context::Background());
  }

  // Stream threads capture this, so Close must join them before the members they touch are
  // destroyed.
  ~StreamableConnection() override { base::IgnoreError(Close()); }

  // Answers from JSON bodies, response streams and the notification stream all land in queue_.
  // Close and EndSession close it with their own error, which is what a later Read reports.
  base::Result<std::string> Read(const base::Context& ctx) override { return queue_.Pop(ctx); }

  std::string SessionID() const override {
    std::lock_guard<std::mutex> lock(mu_);
    return session_id_;
  }

  void SetProtocolVersion(const std::string& version) override {
    std::lock_guard<std::mutex> lock(mu_);
    // Setting a version is what allows MaybeOpenNotificationStream to open the GET stream, since
    // it refuses while the version is empty.
    protocol_version_ = version;
  }

  base::Status Write(const base::Context& ctx, std::string_view message) override {
    if (closed_) return kErrConnectionClosed;
    // Joining finished readers here keeps streams_ from growing by one record for every streamed
    // answer.
    ReapStreams();
    std::optional<json::Value> request_id;
    // Only a request has an answer to wait for. For notifications and responses request_id stays
    // empty, so their streams are never resumed and never produce an error answer.
    if (auto m = DecodeMessage(message); m && m->IsRequest()) request_id = m->id;

    http::Request req;
    req.method = "POST";
    req.url = opts_.endpoint;
    req.body = std::string(message);
    req.header.Set("Content-Type", "application/json");
    req.header.Set("Accept", "application/json, text/event-stream");
    auto resp = Send(ctx, req);
    if (!resp) return resp.error();
    http::Response& r = **resp;
    {
      std::lock_guard<std::mutex> lock(mu_);
      std::string sid = r.header.Get("Mcp-Session-Id");
      // The first non-empty session id is kept, and any different id on a later answer is ignored.
      if (!sid.empty() && session_id_.empty()) session_id_ = sid;
    }
    // 202 and 204 carry nothing to read, and the message counts as accepted.
    if (r.status == 202 || r.status == 204) {
      MaybeOpenNotificationStream();
      return base::Ok();
    }
    if (r.status < 200 || r.status > 299) {
      auto body = r.ReadBody(kMaxErrorBody);
      base::Error err = internal::StatusError(r, body ? *body : "");
      // The server forgot our session (it restarted, or expired it): it did
      // not act on the message, and nothing more can be said on the session.
      if (SessionGone(r.status, err)) return internal::ClosedError(EndSession(err));
      return err;
    }
    // An event stream is read on its own thread and Write returns at once. A JSON body, one
    // message or an array, is fully pushed before returning.
    if (internal::IsEventStream(r)) {
      StartStream(std::move(*resp), request_id);
    } else {
      auto body = r.ReadBody(opts_.max_message_size);
      if (!body) return base::Wrap(body.error(), "reading answer");
      if (auto st = internal::PushBatch(queue_, *body); !st) return base::Wrap(st.error(), "reading answer");
    }
    MaybeOpenNotificationStream();
    return base::Ok();
  }

  base::Status Close() override {
    std::string sid;
    {
      std::lock_guard<std::mutex> lock(close_mu_);
      // Only the first caller of Close sees false from exchange and tears down. Later callers
      // block on close_mu_ until that teardown ends, then return.
      if (closed_.exchange(true)) return base::Ok();
      // Cancelling first stops reconnect waits and background GETs. Closing the queue next makes a
      // blocked Read end with kErrConnectionClosed.
      life_cancel_();
      queue_.Close(kErrConnectionClosed);
      std::list<std::shared_ptr<Stream>> streams;
      {
        std::lock_guard<std::mutex> lock2(mu_);
        // The list is swapped out under mu_ so the joins below run without mu_, which the threads
        // themselves take through Send and SessionID.
        streams.swap(streams_);
        sid = session_id_;
      }
      // Every stream is aborted before any join, so their shutdowns overlap instead of waiting one
      // after another.
      for (auto& s : streams) s->Abort();
      for (auto& s : streams) {
        if (s->thread.joinable()) s->thread.join();
      }
    }
    // A fresh 5-second context is used because life_ctx_ is already cancelled, and the DELETE runs
    // outside close_mu_. Its result is ignored.
    if (!sid.empty()) {
      // Tell the server the session is over; a server that keeps sessions
      // forever answers 405, which is fine too.
      auto [ctx, cancel] = base::WithTimeout(base::Context::Background(), 5s);
      http::Request del;
      del.method = "DELETE";
      del.url = opts_.endpoint;
      auto resp = Send(ctx, del);
      cancel();
      (void)resp;
    }
    return base::Ok();
  }

 private:
  // One background reader. mu guards resp, which the thread replaces on resume and resets at the
  // end while Close may abort it. done tells ReapStreams the thread has finished with the record.
  struct Stream {
    std::mutex mu;
    std::unique_ptr<http::Response> resp;
    std::atomic<bool> done{false};
    std::atomic<bool> aborted{false};
    std::jthread thread;
    void Abort() {
      // aborted is set before taking mu, so a thread about to install a resumed response sees it
      // under mu and drops that response.
      aborted = true;
      std::lock_guard<std::mutex> lock(mu);
      if (resp) resp->body->Abort();
    }
  };

  // SessionGone tells whether a refused request means the server no longer
  // knows our session: 404 while we hold one, as the protocol says, or the
  // 400 "No valid session ID provided" that common servers answer instead.
  bool SessionGone(int status, const base::Error& err) const {
    // Without a session id, a 404 or 400 is just an ordinary refusal.
    if (SessionID().empty()) return false;
    if (status == 404) return true;
    // A 400 whose message lowercases to text containing "session" counts as lost, for example "No
    // valid session ID provided". A 400 saying "bad request" does not.
    return status == 400 && base::Contains(base::ToLowerASCII(err.message()), "session");
  }

  // EndSession ends the connection because the server lost the session.
  base::Error EndSession(const base::Error& why) {
    base::Error ended = base::Wrap(why, "session ended");
    // Closing the queue with the wrapped reason is what ends the connection: Read and waiting
    // calls see why.
    queue_.Close(ended);
    return ended;
  }

  // OpenEventStream GETs the endpoint's event stream, resuming after
  // last_id when one is known. A refusal that says the session is gone ends
  // the connection.
  base::Result<std::unique_ptr<http::Response>> OpenEventStream(const std::string& last_id) {
    http::Request req;
    req.method = "GET";
    req.url = opts_.endpoint;
    req.header.Set("Accept", "text/event-stream");
    if (!last_id.empty()) req.header.Set("Last-Event-ID", last_id);
    // These GETs run on background threads that outlive any caller's context, so they are bound to
    // the connection's lifetime instead.
    auto resp = Send(life_ctx_, req);
    if (!resp) return resp.error();
    int status = (*resp)->status;
    if (status < 200 || status > 299) {
      auto body = (*resp)->ReadBody(kMaxErrorBody);
      base::Error err = internal::StatusError(**resp, body ? *body : "");
      if (SessionGone(status, err)) return EndSession(err);
      // RefusedStatus travels as payload so NotificationStream can tell a 4xx refusal, which it
      // does not retry, from a transport failure, which it retries.
      return base::WithPayload(RefusedStatus{status}, err.message());
    }
    // A 2xx answer that is not an event stream fails without a RefusedStatus payload, so the
    // notification stream retries it like a transport failure.
    if (!internal::IsEventStream(**resp)) return base::New("the event stream answer is not an event stream");
    return resp;
  }

  // ReconnectDelay is the server's reconnection time, else one second.
  static std::chrono::milliseconds ReconnectDelay(std::optional<int64_t> retry) {
    // A retry of 2500 waits 2.5 s and 0 reconnects at once. No retry, or a negative one, waits
    // 1000 ms.
    return retry && *retry >= 0 ? std::chrono::milliseconds(*retry) : std::chrono::milliseconds(1000);
  }

  // Send adds the session headers and the token, and lets the OAuth
  // handler look at a refusal once.
  base::Result<std::unique_ptr<http::Response>> Send(const base::Context& ctx, const http::Request& base_req) {
    // The loop runs at most twice. When the first answer is 401 or 403 and OAuth is set, Authorize
    // sees it and the request is sent again. The second answer is returned whatever its status.
    for (int attempt = 0;; ++attempt) {
      // Headers are rebuilt from base_req on each attempt so the retry picks up a session id or
      // token that changed meanwhile.
      http::Request req = base_req;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (!session_id_.empty()) req.header.Set("Mcp-Session-Id", session_id_);
        if (!protocol_version_.empty()) req.header.Set("MCP-Protocol-Version", protocol_version_);
      }
      if (opts_.oauth) {
        auto source = opts_.oauth->TokenSource(ctx);
        if (!source) return base::Wrap(source.error(), "getting token");
        // A null token source sends no Authorization header.
        if (*source) {
          auto tok = (*source)->GetToken(ctx);
          if (!tok) return base::Wrap(tok.error(), "getting token");
          if (!tok->access_token.empty()) req.header.Set("Authorization", tok->AuthorizationValue());
        }
      }
      // req is moved into Do, so a copy is kept for Authorize to see exactly what was sent.
      http::Request sent = req;
      auto resp = client_.Do(ctx, std::move(req));
      if (!resp) return resp.error();
      int status = (*resp)->status;
      if (opts_.oauth && attempt == 0 && (status == 401 || status == 403)) {
        if (auto st = opts_.oauth->Authorize(ctx, sent, **resp); !st) return base::Wrap(st.error(), "authorizing");
        continue;
      }
      return resp;
    }
  }

  void StartStream(std::unique_ptr<http::Response> resp, std::optional<json::Value> request_id) {
    auto s = std::make_shared<Stream>();
    s->resp = std::move(resp);
    {
      std::lock_guard<std::mutex> lock(mu_);
      streams_.push_back(s);
    }
    // Capturing s by value keeps the record alive even after Close swaps it out of streams_.
    s->thread = std::jthread([this, s, request_id] {
      bool answered = false;
      std::optional<base::Error> failure;
      std::string last_id;
      std::optional<int64_t> retry;
      // Each pass reads one response body, either the POST answer or a GET resumed with
      // Last-Event-ID. With kMaxResumes of 5, at most six bodies are read.
      for (int resumed = 0;; ++resumed) {
        failure.reset();
        {
          http::EventReader events(*s->resp->body, opts_.max_message_size);
          for (;;) {
            auto ev = events.Next();
            if (!ev) {
              failure = ev.error();
              break;
            }
            if (!*ev) break;
            // Only non-empty "message" events carry JSON-RPC messages, and other events are
            // skipped.
            if ((*ev)->event != "message" || (*ev)->data.empty()) continue;
            // Every message is queued, including server requests and notifications sent before the
            // answer. Only a response whose id matches the request marks the stream answered.
            if (request_id && !answered) {
              if (auto m = DecodeMessage((*ev)->data); m && m->IsResponse() && IDKey(m->id) == IDKey(*request_id)) {
                answered = true;
              }
            }
            queue_.Push(std::move((*ev)->data));
          }
          // The event id and retry time from earlier passes are kept when this pass gave none.
          if (!events.last_event_id().empty()) last_id = events.last_event_id();
          if (events.reconnection_time()) retry = events.reconnection_time();
        }
        // A server may end a response stream before the answer and replay
        // the rest when asked with the last event id it gave.
        if (!request_id || answered || s->aborted || closed_ || last_id.empty() || resumed >= kMaxResumes) break;
        // WaitFor breaks the loop when life_ctx_ ends during the delay, so Close never waits for a
        // pending reconnect.
        if (life_ctx_.WaitFor(ReconnectDelay(retry))) break;
        auto next = OpenEventStream(last_id);
        if (!next) {
          failure = next.error();
          break;
        }
        std::lock_guard<std::mutex> lock(s->mu);
        // This check under s->mu pairs with Abort: either Abort sees the new resp and aborts it,
        // or this sees aborted and stops.
        if (s->aborted) break;
        s->resp = std::move(*next);
      }
      // If the stream gave up without the answer while the connection is still open, an error
      // answer with the request's id is queued. The caller waiting on that id then fails instead
      // of hanging.
      if (request_id && !answered && !s->aborted && !closed_ && !queue_.closed()) {
        std::string why = failure ? failure->message() : "the stream ended";
        WireError w{kInternalError, "response stream ended before the answer: " + why, std::nullopt};
        queue_.Push(EncodeMessage(Message::Error(*request_id, std::move(w))));
      }
      {
        std::lock_guard<std::mutex> lock(s->mu);
        // Once resp is dropped under the lock, a later Abort finds nothing to abort.
        s->resp.reset();
      }
      // done is set last so ReapStreams only joins threads that no longer touch s.
      s->done = true;
    });
  }

  // Collects finished records under mu_ but joins them after releasing it, since joining can take
  // as long as the thread needs to exit.
  void ReapStreams() {
    std::list<std::shared_ptr<Stream>> finished;
    {
      std::lock_guard<std::mutex> lock(mu_);
      for (auto it = streams_.begin(); it != streams_.end();) {
        if ((*it)->done) {
          finished.push_back(*it);
          it = streams_.erase(it);
        } else {
          ++it;
        }
      }
    }
    for (auto& s : finished) {
      if (s->thread.joinable()) s->thread.join();
    }
  }

  void MaybeOpenNotificationStream() {
    if (!opts_.notification_stream) return;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // get_started_ lets the GET stream open at most once per connection, only after a version is
      // known and never after Close.
      if (get_started_ || protocol_version_.empty() || closed_) return;
      get_started_ = true;
    }
    auto s = std::make_shared<Stream>();
    {
      std::lock_guard<std::mutex> lock(mu_);
      streams_.push_back(s);
    }
    // The lambda holds s by shared_ptr, so the reference passed to NotificationStream stays valid
    // for the whole loop.
    s->thread = std::jthread([this, s] { NotificationStream(*s); });
  }

  void NotificationStream(Stream& s) {
    // The last event id and the server's reconnection time hold across
    // reconnections, as for any event source.
    std::string last_id;
    std::optional<int64_t> retry;
    auto backoff = 1s;
    while (!closed_ && !s.aborted) {
      auto resp = OpenEventStream(last_id);
      if (!resp) {
        // 405: the server offers no such stream; another refusal will not
        // change by asking again; a lost session has ended the connection.
        const RefusedStatus* refused = base::As<RefusedStatus>(resp.error());
        // 405, and a 401 left after OAuth, stop the loop, as does a queue closed by a lost
        // session. A 503 or a network error retries after the backoff.
        if (queue_.closed() || (refused != nullptr && refused->status >= 400 && refused->status < 500)) break;
        if (life_ctx_.WaitFor(backoff)) break;
        // The backoff doubles 1, 2, 4, 8, 16 s and then stays at 30 s.
        backoff = std::min<std::chrono::seconds>(backoff * 2, 30s);
        continue;
      }
      {
        std::lock_guard<std::mutex> lock(s.mu);
        s.resp = std::move(*resp);
      }
      // Rechecked after installing resp: an Abort that ran just before the install could not abort
      // this body, so the loop must stop here.
      if (s.aborted) break;
      {
        http::EventReader events(*s.resp->body, opts_.max_message_size);
        for (;;) {
          auto ev = events.Next();
          // A read error ends this body just like a clean end, and both lead to reconnection.
          if (!ev || !*ev) break;
          if ((*ev)->event == "message" && !(*ev)->data.empty()) queue_.Push(std::move((*ev)->data));
        }
        if (!events.last_event_id().empty()) last_id = events.last_event_id();
        if (events.reconnection_time()) retry = events.reconnection_time();
      }
      {
        std::lock_guard<std::mutex> lock(s.mu);
        s.resp.reset();
      }
      // Backoff restarts after any stream that opened. Waits between ended streams use the
      // server's retry time instead.
      backoff = 1s;
      if (life_ctx_.WaitFor(ReconnectDelay(retry))) break;
    }
    s.done = true;
  }

  StreamableClientOptions opts_;
  http::Client client_;
  base::Context life_ctx_ = base::Context::Background();
  base::CancelFunc life_cancel_;
  internal::MessageQueue queue_;
  std::atomic<bool> closed_{false};
  // Serializes Close calls so a second caller returns only after the first has joined every
  // thread.
  std::mutex close_mu_;

  // Guards session_id_, protocol_version_, get_started_ and streams_.
  mutable std::mutex mu_;
  std::string session_id_;
  std::string protocol_version_;
  bool get_started_ = false;
  std::list<std::shared_ptr<Stream>> streams_;
};

}  // namespace

StreamableClientTransport::StreamableClientTransport(StreamableClientOptions opts) : opts_(std::move(opts)) {}

base::Result<std::unique_ptr<Connection>> StreamableClientTransport::Connect(const base::Context& ctx) {
  if (auto st = ctx.status(); !st) return st.error();
  if (opts_.endpoint.empty()) return base::New("streamable HTTP transport: no endpoint");
  // No request is sent while connecting. The first Write, normally initialize, is the first POST,
  // and the connection keeps its own copy of the options.
  return std::unique_ptr<Connection>(std::make_unique<StreamableConnection>(opts_));
}

}  // namespace orvik::mcp
