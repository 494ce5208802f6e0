// The libcurl transport: one multi handle per transport, driven by one I/O
// thread, so that connections are reused across requests and any thread
// can cancel a transfer (the loop is woken with curl_multi_wakeup).
#include <curl/curl.h>
#include <errno.h>

#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <thread>

#include "lib/base/strings.h"
#include "lib/http/client.h"
#include "lib/http/url.h"

namespace orvik::http {

namespace {

// Received data beyond this is left in libcurl (the transfer is paused)
// until the reader catches up.
constexpr size_t kHighWater = 256 * 1024;
// Limits the total size of all header lines in one transfer, counting interim and redirect
// responses too, because header_bytes is never reset.
constexpr size_t kMaxHeaderBytes = 1 << 20;

// curl_global_init runs once per process, before the first multi handle is created.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

// Shared by the thread waiting in RoundTrip, the loop thread running libcurl callbacks, the body
// reader and the context's done callback. Shared ownership keeps it alive until the last of them
// lets go.
struct Transfer {
  std::mutex mu;
  std::condition_variable cv;

  // Set up before the transfer starts; touched by the loop thread after.
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  std::string request_body;
  // libcurl writes its error message here; ErrorDetail reads it after the transfer ends.
  char errbuf[CURL_ERROR_SIZE] = {};
  long max_redirects = 0;
  std::string method, url, host, port;

  // Guarded by mu.
  int status = 0;
  std::string reason;
  Header header;
  size_t header_bytes = 0;
  bool headers_done = false;
  // True while the headers belong to a redirect that libcurl will follow; that response's body is
  // dropped.
  bool redirecting = false;
  std::string data;
  // True once OnData paused the transfer; the reader posts kUnpause when it clears this.
  bool paused = false;
  bool done = false;
  CURLcode code = CURLE_OK;
  long os_errno = 0;
  bool aborted = false;
  bool ctx_done = false;
  bool too_large = false;

  ~Transfer() {
    if (headers) curl_slist_free_all(headers);
  }
};

// Owns one multi handle, which only the loop thread touches. Other threads queue kAdd, kRemove and
// kUnpause commands under mu_ and wake the loop with curl_multi_wakeup.
class CurlLoop {
 public:
  explicit CurlLoop(CurlOptions opts) : opts_(std::move(opts)) {
    GlobalInit();
    multi_ = curl_multi_init();
    thread_ = std::jthread([this] { Run(); });
  }

  // After the loop thread is joined, transfers still in flight are cleaned up here and finished as
  // aborted, so any thread waiting on them wakes.
  ~CurlLoop() {
    {
      std::lock_guard<std::mutex> lock(mu_);
      stop_ = true;
    }
    curl_multi_wakeup(multi_);
    thread_.join();
    for (auto& [easy, t] : active_) {
      curl_multi_remove_handle(multi_, easy);
      curl_easy_cleanup(easy);
      Finish(*t, CURLE_ABORTED_BY_CALLBACK, 0);
    }
    curl_multi_cleanup(multi_);
  }

  enum class Op { kAdd, kRemove, kUnpause };

  // Wakes the loop only after releasing mu_, so the loop thread can take mu_ at once.
  void Post(Op op, std::shared_ptr<Transfer> t) {
    {
      std::lock_guard<std::mutex> lock(mu_);
      cmds_.emplace_back(op, std::move(t));
    }
    curl_multi_wakeup(multi_);
  }

  const CurlOptions& options() const { return opts_; }

 private:
  // Only the first call records a result; a later kRemove after a normal finish keeps the real
  // code. easy is always cleared, so later commands for this transfer do nothing.
  static void Finish(Transfer& t, CURLcode code, long os_errno) {
    std::lock_guard<std::mutex> lock(t.mu);
    if (!t.done) {
      t.done = true;
      t.code = code;
      t.os_errno = os_errno;
    }
    t.easy = nullptr;
    t.cv.notify_all();
  }

  // Each pass drains the command queue, lets libcurl make progress, finishes the completed
  // transfers, then waits up to 1 s for socket activity or a wakeup.
  void Run() {
    for (;;) {
      std::deque<std::pair<Op, std::shared_ptr<Transfer>>> cmds;
      {
        std::lock_guard<std::mutex> lock(mu_);
        if (stop_) return;
        cmds.swap(cmds_);
      }
      for (auto& [op, t] : cmds) {
        switch (op) {
          case Op::kAdd: {
            // A null easy handle means the transfer has already been finished.
            if (!t->easy) break;
            bool given_up;
            {
              std::lock_guard<std::mutex> lock(t->mu);
              given_up = t->ctx_done || t->aborted;
            }
            // The context ended or the body was aborted before the loop picked up kAdd, so the
            // handle is never given to libcurl.
            if (given_up) {  // cancelled before it started
              curl_easy_cleanup(t->easy);
              Finish(*t, CURLE_ABORTED_BY_CALLBACK, 0);
              break;
            }
            active_[t->easy] = t;
            curl_multi_add_handle(multi_, t->easy);
            break;
          }
          case Op::kRemove: {
            CURL* easy = t->easy;
            // A kRemove for a transfer that libcurl has already completed finds it gone from
            // active_ and does nothing.
            if (easy && active_.count(easy)) {
              curl_multi_remove_handle(multi_, easy);
              curl_easy_cleanup(easy);
              active_.erase(easy);
              Finish(*t, CURLE_ABORTED_BY_CALLBACK, 0);
            }
            break;
          }
          case Op::kUnpause:
            if (t->easy && active_.count(t->easy)) curl_easy_pause(t->easy, CURLPAUSE_CONT);
            break;
        }
      }
      int running = 0;
      curl_multi_perform(multi_, &running);
      int left = 0;
      while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
        if (msg->msg != CURLMSG_DONE) continue;
        CURL* easy = msg->easy_handle;
        CURLcode code = msg->data.result;
        long os_errno = 0;
        // The OS error number is read before cleanup, which frees the handle.
        curl_easy_getinfo(easy, CURLINFO_OS_ERRNO, &os_errno);
        auto it = active_.find(easy);
        curl_multi_remove_handle(multi_, easy);
        curl_easy_cleanup(easy);
        if (it != active_.end()) {
          Finish(*it->second, code, os_errno);
          active_.erase(it);
        }
      }
      curl_multi_poll(multi_, nullptr, 0, 1000, nullptr);
    }
  }

  CurlOptions opts_;
  CURLM* multi_ = nullptr;
  std::mutex mu_;
  std::deque<std::pair<Op, std::shared_ptr<Transfer>>> cmds_;
  bool stop_ = false;
  // Holds each transfer while libcurl has a raw pointer to it through its header and write
  // callbacks.
  std::map<CURL*, std::shared_ptr<Transfer>> active_;  // loop thread only
  std::jthread thread_;
};

bool IsRedirect(int status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// libcurl calls this once per header line, including for each redirect response and each interim
// 1xx response. A status line starts a new header: "HTTP/1.1 503 Service Unavailable" gives status
// 503 and reason "Service Unavailable", while "HTTP/2 200" gives 200 with no reason.
size_t OnHeader(char* p, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t len = size * n;
  std::string_view line(p, len);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  std::lock_guard<std::mutex> lock(t->mu);
  t->header_bytes += len;
  if (t->header_bytes > kMaxHeaderBytes) {
    t->too_large = true;
    // Returning fewer bytes than given makes libcurl fail the transfer; too_large lets
    // TransferError word that failure.
    return 0;
  }
  if (base::HasPrefix(line, "HTTP/")) {
    t->header = Header();
    t->status = 0;
    t->reason.clear();
    size_t sp = line.find(' ');
    if (sp != std::string_view::npos) {
      std::string_view rest = line.substr(sp + 1);
      size_t sp2 = rest.find(' ');
      std::string code(rest.substr(0, sp2));
      t->status = std::atoi(code.c_str());
      if (sp2 != std::string_view::npos) t->reason = std::string(rest.substr(sp2 + 1));
    }
    return len;
  }
  if (line.empty()) {
    if (t->status < 200) return len;  // 1xx: the real answer follows
    // Headers are handed to RoundTrip unless libcurl will follow this response: a redirect status,
    // a Location header and redirects enabled. Otherwise the next status line replaces this
    // header.
    t->redirecting = IsRedirect(t->status) && t->header.Has("Location") && t->max_redirects > 0;
    if (!t->redirecting) {
      t->headers_done = true;
      t->cv.notify_all();
    }
    return len;
  }
  size_t colon = line.find(':');
  // A line with no colon is skipped.
  if (colon == std::string_view::npos) return len;
  std::string_view value = base::TrimSpace(line.substr(colon + 1));
  t->header.Add(base::TrimSpace(line.substr(0, colon)), std::string(value));
  return len;
}

// Returning 0 when the body was aborted or the context ended makes libcurl fail the transfer.
// Bodies of interim or redirect responses are swallowed. Because the high-water check comes before
// the append, the buffer can overshoot by one chunk: 200 KiB buffered plus a 100 KiB chunk is kept
// at 300 KiB, and only the next chunk pauses. libcurl keeps a paused chunk and delivers it again
// on unpause.
size_t OnData(char* p, size_t size, size_t n, void* ud) {
  auto* t = static_cast<Transfer*>(ud);
  size_t len = size * n;
  std::lock_guard<std::mutex> lock(t->mu);
  if (t->aborted || t->ctx_done) return 0;
  if (t->redirecting || !t->headers_done) return len;  // a redirect's own body
  if (t->data.size() >= kHighWater) {
    t->paused = true;
    return CURL_WRITEFUNC_PAUSE;
  }
  t->data.append(p, len);
  t->cv.notify_all();
  return len;
}

std::string ErrorDetail(const Transfer& t) {
  std::string addr = t.host + ":" + t.port;
  std::string buf = t.errbuf;
  std::string lower = base::ToLowerASCII(buf);
  switch (t.code) {
    case CURLE_COULDNT_RESOLVE_HOST:
    case CURLE_COULDNT_RESOLVE_PROXY:
      return "dial tcp: lookup " + t.host + ": no such host";
    case CURLE_COULDNT_CONNECT:
      switch (t.os_errno) {
        case ECONNREFUSED: return "dial tcp " + addr + ": connect: connection refused";
        case ENETUNREACH: return "dial tcp " + addr + ": connect: network is unreachable";
        case EHOSTUNREACH: return "dial tcp " + addr + ": connect: no route to host";
        case ETIMEDOUT: return "dial tcp " + addr + ": i/o timeout";
        default: break;
      }
      // When the error number is unknown, libcurl's message text is checked instead.
      if (base::Contains(lower, "refused")) return "dial tcp " + addr + ": connect: connection refused";
      return "dial tcp " + addr + ": " + (buf.empty() ? "connect failed" : buf);
    case CURLE_OPERATION_TIMEDOUT:
      return "dial tcp " + addr + ": i/o timeout";
    case CURLE_SEND_ERROR:
      if (t.os_errno == ECONNRESET || base::Contains(lower, "connection reset")) {
        return "write tcp " + addr + ": connection reset by peer";
      }
      return "write tcp " + addr + ": broken pipe";
    case CURLE_RECV_ERROR:
      if (t.os_errno == ECONNRESET || base::Contains(lower, "connection reset")) {
        return "read tcp " + addr + ": connection reset by peer";
      }
      return "read tcp " + addr + ": " + (buf.empty() ? "read failed" : buf);
    case CURLE_GOT_NOTHING:
      return "EOF";
    case CURLE_PARTIAL_FILE:
      return "unexpected EOF";
    case CURLE_PEER_FAILED_VERIFICATION:
    case CURLE_SSL_CACERT_BADFILE:
      return "tls: failed to verify certificate: " + buf;
    case CURLE_SSL_CONNECT_ERROR:
    case CURLE_SSL_CERTPROBLEM:
    case CURLE_SSL_CIPHER:
    case CURLE_USE_SSL_FAILED:
      return "tls: " + (buf.empty() ? std::string(curl_easy_strerror(t.code)) : buf);
    case CURLE_TOO_MANY_REDIRECTS:
      return "stopped after " + std::to_string(t.max_redirects) + " redirects";
    case CURLE_UNSUPPORTED_PROTOCOL:
      return "unsupported protocol redirect";
    default:
      return buf.empty() ? std::string(curl_easy_strerror(t.code)) : buf;
  }
}

base::Error TransferError(const Transfer& t) {
  std::string prefix = MethodTitle(t.method) + " " + base::Quote(RedactURL(t.url)) + ": ";
  // Checked first: the libcurl code here only says the header callback stopped the transfer.
  if (t.too_large) return base::New(prefix + "http: response header too large");
  std::string detail = ErrorDetail(t);
  // Wrapping the sentinels lets callers match EOF and unexpected EOF with base::Is while keeping
  // the prefixed text.
  if (t.code == CURLE_GOT_NOTHING) return base::WrapWithText(base::kErrEOF, prefix + detail);
  if (t.code == CURLE_PARTIAL_FILE) return base::WrapWithText(kErrUnexpectedEOF, prefix + detail);
  return base::New(prefix + detail);
}

// Reads from the transfer's buffer. The registration keeps the context's done callback in place
// while the body lives; the destructor aborts the transfer and only then removes the callback.
class CurlBody : public Body {
 public:
  CurlBody(std::shared_ptr<Transfer> t, std::shared_ptr<CurlLoop> loop, base::Context ctx, base::Registration reg)
      : t_(std::move(t)), loop_(std::move(loop)), ctx_(std::move(ctx)), reg_(std::move(reg)) {}
  ~CurlBody() override {
    Abort();
    reg_.Reset();
  }

  base::Result<size_t> Read(char* buf, size_t n) override {
    std::unique_lock<std::mutex> lock(t_->mu);
    t_->cv.wait(lock, [&] { return !t_->data.empty() || t_->done || t_->aborted || t_->ctx_done; });
    // After Abort even data that is already buffered is withheld.
    if (t_->aborted) return kErrBodyClosed;
    if (!t_->data.empty()) {
      size_t k = std::min(n, t_->data.size());
      std::memcpy(buf, t_->data.data(), k);
      t_->data.erase(0, k);
      // Resumes only once the buffer falls below 128 KiB, half the high-water mark, so pausing and
      // resuming do not alternate on every small read.
      if (t_->paused && t_->data.size() < kHighWater / 2) {
        t_->paused = false;
        lock.unlock();
        loop_->Post(CurlLoop::Op::kUnpause, t_);
      }
      return k;
    }
    // Data buffered before the cancel is still returned first; the cancel error comes only once
    // the buffer is empty.
    if (t_->ctx_done) {
      std::string prefix = MethodTitle(t_->method) + " " + base::Quote(RedactURL(t_->url));
      lock.unlock();
      return base::Wrap(ctx_.Err().value_or(base::kErrCanceled), prefix);
    }
    // The transfer finished cleanly and the buffer is drained, so 0 marks the end of the body.
    if (t_->code == CURLE_OK) return size_t{0};
    return TransferError(*t_);
  }

  // Calling it again returns at once. A transfer that has already finished needs no kRemove.
  void Abort() override {
    {
      std::lock_guard<std::mutex> lock(t_->mu);
      if (t_->aborted) return;
      t_->aborted = true;
      t_->cv.notify_all();
      if (t_->done) return;
    }
    loop_->Post(CurlLoop::Op::kRemove, t_);
  }

 private:
  std::shared_ptr<Transfer> t_;
  std::shared_ptr<CurlLoop> loop_;
  base::Context ctx_;
  base::Registration reg_;
};

class CurlTransport : public Transport {
 public:
  explicit CurlTransport(CurlOptions opts) : loop_(std::make_shared<CurlLoop>(std::move(opts))) {}

  // Rejects bad URLs, other schemes, a missing host and an already ended context before creating
  // any handle. It then configures a handle, registers a cancel callback, queues kAdd and blocks
  // until the final header arrives, the transfer ends or the context ends.
  base::Result<std::unique_ptr<Response>> RoundTrip(const base::Context& ctx, Request& req) override {
    std::string prefix = MethodTitle(req.method) + " " + base::Quote(RedactURL(req.url));
    auto url = ParseURL(req.url);
    if (!url) return base::Wrap(url.error(), prefix);
    if (url->scheme != "http" && url->scheme != "https") {
      return base::Errorf("{}: unsupported protocol scheme {}", prefix, base::Quote(url->scheme));
    }
    if (url->host.empty()) return base::Errorf("{}: http: no Host in request URL", prefix);
    if (auto st = ctx.status(); !st) return base::Wrap(st.error(), prefix);

    const CurlOptions& o = loop_->options();
    auto t = std::make_shared<Transfer>();
    t->method = req.method;
    t->url = req.url;
    t->host = url->Hostname();
    // Fills in the scheme's default port so error texts always show host:port.
    t->port = url->Port().empty() ? (url->scheme == "https" ? "443" : "80") : url->Port();
    t->max_redirects = o.max_redirects;
    // Kept in the Transfer because CURLOPT_POSTFIELDS points at the buffer without copying it, so
    // the buffer must outlive the transfer.
    t->request_body = req.body;
    CURL* e = curl_easy_init();
    t->easy = e;
    curl_easy_setopt(e, CURLOPT_URL, req.url.c_str());
    // Without this libcurl may use signals for time-outs, which does not work when transfers run
    // on several threads.
    curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(e, CURLOPT_ERRORBUFFER, t->errbuf);
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, o.max_redirects > 0 ? 1L : 0L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, o.max_redirects);
    curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS, static_cast<long>(o.connect_timeout.count()));
    curl_easy_setopt(e, CURLOPT_TCP_KEEPALIVE, 1L);
    curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
    curl_easy_setopt(e, CURLOPT_HEADERDATA, t.get());
    curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnData);
    curl_easy_setopt(e, CURLOPT_WRITEDATA, t.get());
    if (!o.ca_file.empty()) curl_easy_setopt(e, CURLOPT_CAINFO, o.ca_file.c_str());
    if (req.method == "GET") {
      curl_easy_setopt(e, CURLOPT_HTTPGET, 1L);
    } else if (req.method == "HEAD") {
      curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
    } else {
      if (req.method != "POST") curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, req.method.c_str());
      if (req.method == "POST" || !t->request_body.empty()) {
        curl_easy_setopt(e, CURLOPT_POSTFIELDS, t->request_body.data());
        // An explicit size sends bodies that contain NUL bytes whole, instead of stopping at the
        // first NUL.
        curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(t->request_body.size()));
      }
    }
    bool has_accept = false;
    for (const auto& [name, value] : req.header.fields()) {
      if (base::EqualFold(name, "Accept")) has_accept = true;
      // In libcurl, "Name;" sends a header with an empty value, while "Name:" alone would remove
      // the header.
      std::string line = value.empty() ? name + ";" : name + ": " + value;
      t->headers = curl_slist_append(t->headers, line.c_str());
    }
    t->headers = curl_slist_append(t->headers, "Expect:");  // no 100-continue round trip
    // A bare "Accept:" removes libcurl's default Accept header when the caller set none.
    if (!has_accept) t->headers = curl_slist_append(t->headers, "Accept:");
    curl_easy_setopt(e, CURLOPT_HTTPHEADER, t->headers);

    // A weak pointer, so the context's callback does not keep the loop alive; if the transport is
    // gone, nothing is posted.
    std::weak_ptr<CurlLoop> weak_loop = loop_;
    auto reg = ctx.OnDone([t, weak_loop] {
      {
        std::lock_guard<std::mutex> lock(t->mu);
        t->ctx_done = true;
        t->cv.notify_all();
        if (t->done) return;
      }
      if (auto loop = weak_loop.lock()) loop->Post(CurlLoop::Op::kRemove, t);
    });
    loop_->Post(CurlLoop::Op::kAdd, t);

    std::unique_lock<std::mutex> lock(t->mu);
    t->cv.wait(lock, [&] { return t->headers_done || t->done || t->ctx_done; });
    // A context that ends after the headers arrived does not fail the round trip; the body's Read
    // reports the context's error instead.
    if (t->ctx_done && !t->headers_done) {
      lock.unlock();
      return base::Wrap(ctx.Err().value_or(base::kErrCanceled), prefix);
    }
    if (!t->headers_done) {
      // The transfer ended without error but never delivered a final header, which is reported as
      // EOF.
      if (t->code == CURLE_OK) return base::WrapWithText(base::kErrEOF, prefix + ": EOF");
      return TransferError(*t);
    }
    auto resp = std::make_unique<Response>();
    resp->status = t->status;
    resp->reason = t->reason;
    resp->header = t->header;
    lock.unlock();
    // The registration moves into the body, so cancelling the context still ends reads while the
    // body is consumed.
    resp->body = std::make_unique<CurlBody>(t, loop_, ctx, std::move(reg));
    return resp;
  }

 private:
  std::shared_ptr<CurlLoop> loop_;
};

}  // namespace

std::shared_ptr<Transport> NewCurlTransport(CurlOptions opts) { return std::make_shared<CurlTransport>(std::move(opts)); }

// Created on the first call; every caller then shares the same connection pool and I/O thread.
std::shared_ptr<Transport> DefaultTransport() {
  static std::shared_ptr<Transport> t = NewCurlTransport();
  return t;
}

}  // namespace orvik::http
