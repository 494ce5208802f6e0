/*
 * MessageQueue lets the HTTP side hand messages to a reader: Push appends under mu_ and wakes
 * waiters, Close stores a reason once, and Pop blocks on cv_ until a message arrives, the queue is
 * closed or ctx ends. The free functions read HTTP answers: the media type is taken from
 * Content-Type, a refused answer becomes an error with the server's message, and a body is queued
 * as one message or as each member of a JSON array.
 */
#include "lib/mcp/internal/http_util.h"

#include "lib/base/strings.h"
#include "lib/json/json.h"

namespace orvik::mcp::internal {

void MessageQueue::Push(std::string message) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // After Close, pushed messages are dropped without any error.
    if (closed_) return;
    q_.push_back(std::move(message));
  }
  cv_.notify_all();
}

void MessageQueue::Close(const base::Error& reason) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // Only the first reason is kept; later calls return without notifying.
    if (closed_) return;
    closed_ = reason;
  }
  cv_.notify_all();
}

bool MessageQueue::closed() const {
  std::lock_guard<std::mutex> lock(mu_);
  return closed_.has_value();
}

base::Result<std::string> MessageQueue::Pop(const base::Context& ctx) {
  // The callback takes mu_ before notifying, so the wake cannot fall between Pop's predicate check
  // and its wait and be lost.
  auto reg = ctx.OnDone([this] {
    std::lock_guard<std::mutex> lock(mu_);
    cv_.notify_all();
  });
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return !q_.empty() || closed_ || ctx.Done(); });
  // Queued messages win over both Close and ctx, so everything pushed before Close is still handed
  // out.
  if (!q_.empty()) {
    std::string m = std::move(q_.front());
    q_.pop_front();
    return m;
  }
  if (closed_) return *closed_;
  return *ctx.Err();
}

base::Error StatusError(const http::Response& resp, std::string_view body) {
  std::string text = "server returned " + resp.Status();
  if (auto v = json::Parse(body); v && v->IsObject()) {
    std::string msg = v->At("error").GetString("message");
    if (!msg.empty()) text += ": " + std::string(base::TruncateUTF8(msg, 512));
  }
  return base::New(text);
}

namespace {
std::string MediaType(const http::Response& resp) {
  std::string ct = base::ToLowerASCII(resp.header.Get("Content-Type"));
  // "Text/Event-Stream; charset=utf-8" becomes "text/event-stream"; with no ';', npos keeps the
  // whole trimmed value.
  size_t semi = ct.find(';');
  return std::string(base::TrimSpace(std::string_view(ct).substr(0, semi)));
}
}  // namespace

bool IsEventStream(const http::Response& resp) { return MediaType(resp) == "text/event-stream"; }
bool IsJSON(const http::Response& resp) { return MediaType(resp) == "application/json"; }

base::Status PushBatch(MessageQueue& q, std::string_view body) {
  std::string_view trimmed = base::TrimSpace(body);
  if (trimmed.empty()) return base::Ok();
  // Only an array is parsed; each member is written back out and queued separately, while any
  // other body is queued unparsed.
  if (trimmed[0] == '[') {
    auto v = json::Parse(trimmed);
    if (!v) return v.error();
    for (const auto& m : v->AsArray()) q.Push(json::Write(m));
    return base::Ok();
  }
  q.Push(std::string(trimmed));
  return base::Ok();
}

}  // namespace orvik::mcp::internal
