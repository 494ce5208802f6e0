/*
 * Connect opens a GET event stream on the endpoint and skips events until an "endpoint" event
 * resolves to a URL with the endpoint's scheme and host. An SSEConnection then owns the stream.
 * Its reader thread queues the data of each non-empty "message" event for Read, and Write POSTs
 * each message to the resolved URL, accepting only 2xx. A lifetime context ties them together;
 * Connect detaches it from its own ctx once the endpoint is known, and Close cancels it.
 */
#include "lib/mcp/sse.h"

#include <atomic>
#include <thread>

#include "lib/base/strings.h"
#include "lib/http/sse.h"
#include "lib/http/url.h"
#include "lib/mcp/internal/http_util.h"

namespace orvik::mcp {

namespace {

// Bodies are read up to 64 * 1024 = 65536 bytes and used only as error text.
constexpr size_t kMaxErrorBody = 64 * 1024;

class SSEConnection : public Connection {
 public:
  // Declaration order puts stream_ before events_, so the reader of its body is destroyed first.
  SSEConnection(SSEClientOptions opts, std::unique_ptr<http::Response> stream, std::string post_url,
                base::Context life, base::CancelFunc cancel, std::unique_ptr<http::EventReader> events)
      : opts_(std::move(opts)),
        client_(opts_.http_transport ? opts_.http_transport : http::DefaultTransport()),
        stream_(std::move(stream)),
        events_(std::move(events)),
        post_url_(std::move(post_url)),
        life_ctx_(std::move(life)),
        life_cancel_(std::move(cancel)) {
    reader_ = std::jthread([this] { ReadLoop(); });
  }

  ~SSEConnection() override { base::IgnoreError(Close()); }

  base::Result<std::string> Read(const base::Context& ctx) override { return queue_.Pop(ctx); }

  base::Status Write(const base::Context& ctx, std::string_view message) override {
    if (closed_) return kErrConnectionClosed;
    http::Request req;
    req.method = "POST";
    req.url = post_url_;
    req.body = std::string(message);
    req.header.Set("Content-Type", "application/json");
    auto resp = client_.Do(ctx, std::move(req));
    if (!resp) return resp.error();
    auto body = (*resp)->ReadBody(kMaxErrorBody);
    if ((*resp)->status < 200 || (*resp)->status > 299) return internal::StatusError(**resp, body ? *body : "");
    return base::Ok();
  }

  // Cancelling and aborting unblock the reader's Next, and closing the queue wakes Read callers.
  // The join keeps the thread from outliving the members. Only the first call does this.
  base::Status Close() override {
    if (closed_.exchange(true)) return base::Ok();
    life_cancel_();
    stream_->body->Abort();
    queue_.Close(kErrConnectionClosed);
    if (reader_.joinable()) reader_.join();
    return base::Ok();
  }

 private:
  void ReadLoop() {
    for (;;) {
      auto ev = events_->Next();
      if (!ev) {
        // With closed_ set, the failure came from Close's Abort, so it reads as a closed
        // connection.
        queue_.Close(closed_ ? kErrConnectionClosed : base::Wrap(ev.error(), "reading event stream"));
        return;
      }
      if (!*ev) {
        queue_.Close(base::kErrEOF);
        return;
      }
      // Other events, such as a later "endpoint", and empty messages are dropped.
      if ((*ev)->event == "message" && !(*ev)->data.empty()) queue_.Push(std::move((*ev)->data));
    }
  }

  SSEClientOptions opts_;
  http::Client client_;
  std::unique_ptr<http::Response> stream_;
  std::unique_ptr<http::EventReader> events_;
  std::string post_url_;
  base::Context life_ctx_;
  base::CancelFunc life_cancel_;
  internal::MessageQueue queue_;
  std::atomic<bool> closed_{false};
  std::jthread reader_;
};

}  // namespace

SSEClientTransport::SSEClientTransport(SSEClientOptions opts) : opts_(std::move(opts)) {}

base::Result<std::unique_ptr<Connection>> SSEClientTransport::Connect(const base::Context& ctx) {
  auto base_url = http::ParseURL(opts_.endpoint);
  if (!base_url) return base_url.error();
  // The stream lives as long as the connection, not as long as ctx; ctx
  // only bounds the wait for the endpoint event.
  // Plain names, not a structured binding: lambdas capture them (clang 14
  // does not capture bindings).
  base::Context life = base::Context::Background();
  // While Connect waits for the endpoint event, reg makes ctx ending cancel life and so tear down
  // the GET.
  base::CancelFunc cancel;
  std::tie(life, cancel) = base::WithCancel(base::Context::Background());
  auto reg = ctx.OnDone([c = cancel] { c(); });
  http::Client client(opts_.http_transport ? opts_.http_transport : http::DefaultTransport());
  http::Request req;
  req.url = opts_.endpoint;
  req.header.Set("Accept", "text/event-stream");
  // When ctx has ended, its error replaces the read error its cancellation caused.
  auto fail = [&](base::Error e) -> base::Result<std::unique_ptr<Connection>> {
    cancel();
    if (ctx.Done()) return base::Wrap(*ctx.Err(), "waiting for the endpoint event");
    return e;
  };
  // The request runs on life, not ctx, so the stream outlives Connect.
  auto resp = client.Do(life, std::move(req));
  if (!resp) return fail(resp.error());
  if ((*resp)->status < 200 || (*resp)->status > 299) {
    auto body = (*resp)->ReadBody(kMaxErrorBody);
    return fail(internal::StatusError(**resp, body ? *body : ""));
  }
  if (!internal::IsEventStream(**resp)) {
    return fail(base::Errorf("unexpected content type {}", base::Quote((*resp)->header.Get("Content-Type"))));
  }
  auto events = std::make_unique<http::EventReader>(*(*resp)->body, opts_.max_message_size);
  std::string post_url;
  for (;;) {
    auto ev = events->Next();
    if (!ev) return fail(base::Wrap(ev.error(), "waiting for the endpoint event"));
    if (!*ev) return fail(base::WrapWithText(base::kErrEOF, "event stream ended before the endpoint event: EOF"));
    if ((*ev)->event != "endpoint") continue;
    auto target = base_url->Resolve(base::TrimSpace((*ev)->data));
    if (!target) return fail(base::Wrap(target.error(), "endpoint event"));
    if (target->scheme != base_url->scheme || target->host != base_url->host) {
      return fail(base::Errorf("endpoint event names another origin: {}", base::Quote(http::RedactURL(target->String()))));
    }
    post_url = target->String();
    break;
  }
  // Detaching ctx keeps its later cancellation from ending the connection; the check after it
  // catches a ctx that ended before the detach.
  reg.Reset();
  if (ctx.Done()) return fail(*ctx.Err());
  return std::unique_ptr<Connection>(std::make_unique<SSEConnection>(opts_, std::move(*resp), std::move(post_url),
                                                                     life, cancel, std::move(events)));
}

}  // namespace orvik::mcp
