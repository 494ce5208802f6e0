/*
 * Sends one unary gRPC call over HTTP/2 with libcurl and turns what comes back into a gRPC status
 * code, message and reply. Call frames the request behind the five-byte gRPC prefix. It drives one
 * easy handle through a multi handle so that a cancelled context can wake the wait, while OnHeader
 * and OnData fill an Exchange with the status, headers, trailers and body. The result is then
 * checked in order: context end, curl errors, size limits, HTTP version, HTTP status, the
 * grpc-status trailer and the reply framing. A mutex serializes calls, because every call reuses
 * the same handles and Close replaces them.
 */
#include "src/observability/grpc_client.h"

#include <curl/curl.h>

#include <charconv>
#include <cstdint>
#include <map>

#include "lib/base/strings.h"

namespace orvik::observability {

namespace {

// A reply larger than this is refused, as gRPC refuses messages above its
// default receive limit.
constexpr size_t kMaxReply = 4 << 20;
// Headers and trailers together: a server sending more is cut off.
constexpr size_t kMaxHeaderBytes = 1 << 20;

// curl_global_init runs once per process, on the first channel opened, however many threads open
// channels.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_ALL); });
}

// Exchange is what one call received.
struct Exchange {
  // Status from the last status line seen. It stays 0 when none arrived or the line had no space.
  int http_status = 0;
  std::map<std::string, std::string> fields;  // headers and trailers, names in lower case
  // Running total over the whole exchange, trailers included. A new status line does not reset it.
  size_t header_bytes = 0;
  std::string body;
  // Set by either callback when a limit is passed. The callback then returns 0, which curl treats
  // as an error, so the call is reported as too large rather than as a connection error.
  bool too_large = false;
};

// Handles each header or trailer line curl delivers. A status line such as "HTTP/2 200" clears
// earlier fields, so a later response replaces an earlier one's headers, and its three characters
// after the first space become the status. Other lines with a colon are stored by trimmed,
// lower-cased name; a repeated name keeps its last value, and lines without a colon are ignored.
size_t OnHeader(char* p, size_t size, size_t n, void* ud) {
  auto* ex = static_cast<Exchange*>(ud);
  ex->header_bytes += size * n;
  if (ex->header_bytes > kMaxHeaderBytes) {
    ex->too_large = true;
    return 0;
  }
  std::string_view line(p, size * n);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
  if (base::HasPrefix(line, "HTTP/")) {
    ex->fields.clear();
    size_t sp = line.find(' ');
    ex->http_status = sp == std::string_view::npos ? 0 : std::atoi(std::string(line.substr(sp + 1, 3)).c_str());
    return size * n;
  }
  size_t colon = line.find(':');
  if (colon != std::string_view::npos) {
    ex->fields[base::ToLowerASCII(base::TrimSpace(line.substr(0, colon)))] =
        std::string(base::TrimSpace(line.substr(colon + 1)));
  }
  return size * n;
}

// Accepts body bytes up to kMaxReply plus the five-byte prefix, 4,194,309 bytes in all.
size_t OnData(char* p, size_t size, size_t n, void* ud) {
  auto* ex = static_cast<Exchange*>(ud);
  if (ex->body.size() + size * n > kMaxReply + 5) {
    ex->too_large = true;
    return 0;
  }
  ex->body.append(p, size * n);
  return size * n;
}

// CodeOfHTTPStatus maps an HTTP answer that is not a gRPC one, as gRPC
// clients do.
int CodeOfHTTPStatus(int status) {
  switch (status) {
    case 400: return kGrpcInternal;
    case 401: return 16;  // Unauthenticated
    case 403: return 7;   // PermissionDenied
    case 404: return kGrpcUnimplemented;
    case 429:
    case 502:
    case 503:
    case 504: return kGrpcUnavailable;
    default: return kGrpcUnknown;
  }
}

// Only a deadline error maps to DeadlineExceeded; every other context error is reported as
// Canceled.
GrpcResult ContextResult(const base::Error& err) {
  if (base::Is(err, base::kErrDeadlineExceeded)) return {kGrpcDeadlineExceeded, "context deadline exceeded", {}};
  return {kGrpcCanceled, "context canceled", {}};
}

}  // namespace

const char* GrpcCodeName(int code) {
  static const char* const kNames[] = {
      "OK",      "Canceled",   "Unknown",       "InvalidArgument",  "DeadlineExceeded", "NotFound",
      "AlreadyExists", "PermissionDenied", "ResourceExhausted", "FailedPrecondition", "Aborted", "OutOfRange",
      "Unimplemented", "Internal", "Unavailable", "DataLoss", "Unauthenticated"};
  // The table holds names for codes 0 through 16, so this bound keeps the index inside it.
  if (code < 0 || code > 16) return "Unknown";
  return kNames[code];
}

// Owns the reused multi and easy handles. Open gets both from curl; a default-constructed Handles
// holds nulls, which is how Close marks the channel unusable.
struct GrpcChannel::Handles {
  static std::unique_ptr<Handles> Open() {
    GlobalInit();
    auto h = std::make_unique<Handles>();
    h->multi = curl_multi_init();
    h->easy = curl_easy_init();
    return h;
  }
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  ~Handles() {
    if (easy) curl_easy_cleanup(easy);
    if (multi) curl_multi_cleanup(multi);
  }
};

GrpcChannel::GrpcChannel(std::string target, bool insecure)
    : base_url_((insecure ? "http://" : "https://") + target), h_(Handles::Open()) {}

GrpcChannel::~GrpcChannel() = default;

void GrpcChannel::Close() {
  std::lock_guard<std::mutex> lock(mu_);
  // The old handles are freed by their destructor here, under the same lock Call holds, so no call
  // is using them.
  h_ = std::make_unique<Handles>();
}

GrpcResult GrpcChannel::Call(const base::Context& ctx, std::string_view method, std::string_view request,
                             std::chrono::milliseconds default_timeout) {
  std::lock_guard<std::mutex> lock(mu_);
  if (auto err = ctx.Err()) return ContextResult(*err);
  if (!h_->multi || !h_->easy) return {kGrpcUnavailable, "connection error: the channel is closed", {}};
  auto now = base::Context::Clock::now();
  // With no context deadline the call gets default_timeout from now. The remaining time drives
  // both the grpc-timeout header and curl's own timeout.
  auto deadline = ctx.Deadline().value_or(now + default_timeout);
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - now);
  if (left.count() <= 0) return {kGrpcDeadlineExceeded, "context deadline exceeded", {}};

  // A message goes out behind its five-byte prefix: not compressed, then
  // its length in network order.
  if (request.size() > UINT32_MAX) return {kGrpcResourceExhausted, "grpc: request message too large", {}};
  // Example: a 300-byte request, 0x12C, gets the prefix bytes 0, 0, 0, 1, 44.
  std::string frame(5, '\0');
  auto len = static_cast<uint32_t>(request.size());
  for (int i = 0; i < 4; ++i) frame[1 + i] = static_cast<char>((len >> (8 * (3 - i))) & 0xff);
  frame.append(request);

  std::string url = base_url_ + std::string(method);
  // A grpc-timeout value may have at most eight digits, so the milliseconds are capped at
  // 99999999.
  std::string timeout = "grpc-timeout: " + std::to_string(std::min<int64_t>(left.count(), 99999999)) + "m";
  curl_slist* headers = nullptr;
  // Empty "Expect:" and "Accept:" entries stop curl from sending its own values for those headers.
  for (const char* h : {"content-type: application/grpc", "te: trailers", "user-agent: orvik-otlp", "Expect:",
                        "Accept:", timeout.c_str()}) {
    headers = curl_slist_append(headers, h);
  }
  Exchange ex;
  char errbuf[CURL_ERROR_SIZE] = {};
  CURL* e = h_->easy;
  curl_easy_setopt(e, CURLOPT_URL, url.c_str());
  curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http,https");
  // Cleartext starts in HTTP/2 without an upgrade, while HTTPS asks for HTTP/2 during the TLS
  // handshake.
  curl_easy_setopt(e, CURLOPT_HTTP_VERSION,
                   base::HasPrefix(base_url_, "http://") ? CURL_HTTP_VERSION_2_PRIOR_KNOWLEDGE : CURL_HTTP_VERSION_2TLS);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, errbuf);
  curl_easy_setopt(e, CURLOPT_TIMEOUT_MS, static_cast<long>(left.count()));
  // One connection per call: exports are batched seconds apart, and this
  // libcurl failed a second call on a kept cleartext HTTP/2 connection with
  // "Error in the HTTP2 framing layer".
  curl_easy_setopt(e, CURLOPT_FORBID_REUSE, 1L);
  curl_easy_setopt(e, CURLOPT_POSTFIELDS, frame.data());
  curl_easy_setopt(e, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(frame.size()));
  curl_easy_setopt(e, CURLOPT_HTTPHEADER, headers);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, &ex);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, OnData);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, &ex);

  CURLM* multi = h_->multi;
  curl_multi_add_handle(multi, e);
  CURLcode code = CURLE_OK;
  bool finished = false;
  {
    // A cancelled context wakes the poll below at once.
    base::Registration reg = ctx.OnDone([multi] { curl_multi_wakeup(multi); });
    int running = 1;
    // Each pass lets curl make progress and collects a finished transfer's result. Otherwise it
    // waits up to one second for socket activity or the wakeup.
    while (!ctx.Err()) {
      if (curl_multi_perform(multi, &running) != CURLM_OK) break;
      int queued = 0;
      while (CURLMsg* m = curl_multi_info_read(multi, &queued)) {
        if (m->msg == CURLMSG_DONE) {
          code = m->data.result;
          finished = true;
        }
      }
      if (finished || running == 0) break;
      curl_multi_poll(multi, nullptr, 0, 1000, nullptr);
    }
    // Dropping the registration here stops the cancel callback once the wait loop is over.
    reg.Reset();
  }
  long version = 0;
  // Read before the reset below clears the handle's state; it is checked against HTTP/2 further
  // down.
  curl_easy_getinfo(e, CURLINFO_HTTP_VERSION, &version);
  curl_multi_remove_handle(multi, e);
  curl_easy_reset(e);  // it pointed at this call's buffers and header list
  curl_slist_free_all(headers);

  if (!finished) {
    if (auto err = ctx.Err()) return ContextResult(*err);
    return {kGrpcUnavailable, "connection error: the HTTP/2 client stopped", {}};
  }
  // curl's timeout was set from the context's remaining time, so it is reported as
  // DeadlineExceeded.
  if (code == CURLE_OPERATION_TIMEDOUT) return {kGrpcDeadlineExceeded, "context deadline exceeded", {}};
  // Checked before the generic curl error, since a callback refusing data also makes curl fail.
  if (ex.too_large) return {kGrpcResourceExhausted, "grpc: received a reply or headers larger than max", {}};
  if (code != CURLE_OK) {
    return {kGrpcUnavailable, "connection error: " + std::string(errbuf[0] ? errbuf : curl_easy_strerror(code)), {}};
  }
  if (version != CURL_HTTP_VERSION_2_0) return {kGrpcUnavailable, "connection error: the server did not speak HTTP/2", {}};
  if (ex.http_status != 200) {
    return {CodeOfHTTPStatus(ex.http_status),
            "unexpected HTTP status code received from server: " + std::to_string(ex.http_status), {}};
  }
  auto status = ex.fields.find("grpc-status");
  if (status == ex.fields.end()) return {kGrpcInternal, "server closed the stream without sending trailers", {}};
  int grpc_code = kGrpcUnknown;
  const std::string& sv = status->second;
  // The whole trailer must be a number: "14" gives 14, while "14x" or an empty value gives
  // Unknown.
  if (auto [end, ec] = std::from_chars(sv.data(), sv.data() + sv.size(), grpc_code); ec != std::errc() || end != sv.data() + sv.size()) {
    grpc_code = kGrpcUnknown;
  }
  if (grpc_code != kGrpcOK) {
    auto msg = ex.fields.find("grpc-message");
    // grpc-message arrives percent-encoded and is decoded; when it is absent the message is empty.
    return {grpc_code, msg == ex.fields.end() ? std::string() : base::PercentDecode(msg->second), {}};
  }
  const std::string& b = ex.body;
  if (b.size() < 5) return {kGrpcInternal, "server sent no reply message", {}};
  if (b[0] != 0) return {kGrpcInternal, "server sent a compressed reply that was not asked for", {}};
  uint32_t n = 0;
  for (int i = 1; i < 5; ++i) n = (n << 8) | static_cast<unsigned char>(b[i]);
  // The body must hold exactly one message: 5 prefix bytes plus the length it states. A 12-byte
  // body stating length 7 passes, and any extra or missing bytes fail.
  if (b.size() != 5 + static_cast<size_t>(n)) return {kGrpcInternal, "server sent a malformed reply", {}};
  return {kGrpcOK, {}, b.substr(5)};
}

}  // namespace orvik::observability
