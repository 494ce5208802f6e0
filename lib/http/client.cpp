/*
 * Provides the client-side pieces around transports: sentinel errors, the method form used in
 * error prefixes, an in-memory body, response helpers, HeaderTransport and Client. When Client has
 * a positive time limit, Do derives a limited context from the caller's, sends through the
 * transport with it and, on success, wraps the response body in TimeoutBody. TimeoutBody takes
 * over the cancel function, so the limit keeps running while the body is read and is released only
 * when the body is destroyed. A failure is reported as an i/o timeout only when the limited
 * context ended while the caller's own context did not.
 */
#include "lib/http/client.h"
#include "lib/http/url.h"

#include <atomic>
#include <cstring>

#include "lib/base/strings.h"
#include "lib/base/time.h"

namespace orvik::http {

const base::Error kErrUnexpectedEOF = base::Sentinel("unexpected EOF");
const base::Error kErrBodyTooLarge = base::Sentinel("http: response body too large");
const base::Error kErrBodyClosed = base::Sentinel("http: read on closed response body");

// Lower-cases everything, then upper-cases an ASCII first letter: "POST" gives "post", then
// "Post". An empty method stays empty, and a first character that is not a letter is left as it
// is.
std::string MethodTitle(std::string_view method) {
  std::string out = base::ToLowerASCII(method);
  if (!out.empty() && out[0] >= 'a' && out[0] <= 'z') out[0] = static_cast<char>(out[0] - 32);
  return out;
}

namespace {

class MemoryBody : public Body {
 public:
  explicit MemoryBody(std::string data) : data_(std::move(data)) {}
  base::Result<size_t> Read(char* buf, size_t n) override {
    if (aborted_) return kErrBodyClosed;
    // off_ never passes data_.size(), so once everything is served k is 0, which tells the reader
    // the body has ended.
    size_t k = std::min(n, data_.size() - off_);
    std::memcpy(buf, data_.data() + off_, k);
    off_ += k;
    return k;
  }
  void Abort() override { aborted_ = true; }

 private:
  std::string data_;
  size_t off_ = 0;
  // Atomic because Abort may come from another thread; data_ and off_ are touched only by the
  // reading thread.
  std::atomic<bool> aborted_{false};
};

// TimeoutBody turns the end of the client's own time limit into the
// client's time-out error while the body is read.
class TimeoutBody : public Body {
 public:
  TimeoutBody(std::unique_ptr<Body> inner, base::Context parent, base::Context limited, base::CancelFunc cancel,
              std::string prefix, std::chrono::nanoseconds timeout)
      : inner_(std::move(inner)),
        parent_(std::move(parent)),
        limited_(std::move(limited)),
        cancel_(std::move(cancel)),
        prefix_(std::move(prefix)),
        timeout_(timeout) {}
  // Destroys the inner body before cancelling, so the limited context is still live until the
  // inner body is gone.
  ~TimeoutBody() override {
    inner_.reset();
    cancel_();
  }
  base::Result<size_t> Read(char* buf, size_t n) override {
    auto r = inner_->Read(buf, n);
    // Rewords only when the client's own limit ran out; if the caller's context also ended, that
    // error passes through unchanged.
    if (!r && limited_.Done() && !parent_.Done()) {
      return base::WrapWithText(r.error(), fmt::format("{}: i/o timeout (Client.Timeout of {} exceeded while reading body)",
                                                       prefix_, base::FormatDuration(timeout_)));
    }
    return r;
  }
  void Abort() override { inner_->Abort(); }

 private:
  std::unique_ptr<Body> inner_;
  base::Context parent_, limited_;
  base::CancelFunc cancel_;
  std::string prefix_;
  std::chrono::nanoseconds timeout_;
};

}  // namespace

std::unique_ptr<Body> StringBody(std::string data) { return std::make_unique<MemoryBody>(std::move(data)); }

Response::~Response() {
  if (body) body->Abort();
}

std::string Response::Status() const {
  std::string_view text = StatusText(status);
  // Example: 503 gives "503 Service Unavailable"; a code with no standard text, such as 599 sent
  // with reason "Custom", gives "599 Custom".
  return std::to_string(status) + " " + std::string(text.empty() ? std::string_view(reason) : text);
}

base::Result<std::string> Response::ReadBody(size_t limit) {
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = body->Read(buf, sizeof buf);
    if (!n) return n.error();
    if (*n == 0) return out;
    // The check comes before the append, so out never grows past limit. A body of exactly limit
    // bytes succeeds; "later" with limit 3 fails on the first 5-byte read.
    if (out.size() + *n > limit) return kErrBodyTooLarge;
    out.append(buf, *n);
  }
}

HeaderTransport::HeaderTransport(Header headers, std::shared_ptr<Transport> base)
    : headers_(std::move(headers)), base_(std::move(base)) {}

base::Result<std::unique_ptr<Response>> HeaderTransport::RoundTrip(const base::Context& ctx, Request& req) {
  // Set replaces, so these fixed headers win over values the request already carries.
  for (const auto& [name, value] : headers_.fields()) req.header.Set(name, value);
  return base_->RoundTrip(ctx, req);
}

// A null transport falls back to the shared libcurl transport.
Client::Client(std::shared_ptr<Transport> transport, std::chrono::nanoseconds timeout)
    : transport_(transport ? std::move(transport) : DefaultTransport()), timeout_(timeout) {}

base::Result<std::unique_ptr<Response>> Client::Do(const base::Context& ctx, Request req) {
  // A zero or negative timeout means no limit and no body wrapping.
  if (timeout_.count() <= 0) return transport_->RoundTrip(ctx, req);
  auto [limited, cancel] = base::WithTimeout(ctx, timeout_);
  // Built before RoundTrip, which may change req; the URL is redacted for the error text.
  std::string prefix = MethodTitle(req.method) + " " + base::Quote(RedactURL(req.url));
  auto resp = transport_->RoundTrip(limited, req);
  if (!resp) {
    base::Error err = resp.error();
    if (limited.Done() && !ctx.Done()) {
      err = base::WrapWithText(err, fmt::format("{}: i/o timeout (Client.Timeout of {} exceeded while awaiting headers)",
                                                prefix, base::FormatDuration(timeout_)));
    }
    // No body will carry the cancel function on failure, so the limit is released here.
    cancel();
    return err;
  }
  (*resp)->body = std::make_unique<TimeoutBody>(std::move((*resp)->body), ctx, limited, cancel, prefix, timeout_);
  return resp;
}

base::Result<std::unique_ptr<Response>> Client::Get(const base::Context& ctx, std::string url) {
  Request req;
  req.url = std::move(url);
  return Do(ctx, std::move(req));
}

}  // namespace orvik::http
