/*
 * Wraps dashboard export handlers so that an export is followed by one "data.export" security
 * event. ExportAudit runs the handler first. For a plain response it calls emitExportEvent at
 * once. For a streamed response it copies the request, status and headers, wraps the body in
 * AbortWatch, and records the event only after the body has run, when the row count and whether it
 * stopped early are known. emitExportEvent takes the organisation, the actor, the status from
 * exportStatus, the resource from exportResourceFromPath and a fixed set of capped query values.
 */
#include "src/api/middleware/export_audit.h"

#include <map>
#include <memory>
#include <vector>

#include "lib/base/strings.h"
#include "src/auth/session.h"
#include "src/authz/authz.h"
#include "src/exporthttp/exporthttp.h"
#include "src/identity/identity.h"

namespace orvik::api::middleware {
namespace {

// Keyed by the last two path segments before "/export". The heterogeneous comparator lets find
// take a std::string without converting the key type. The map is built once, on first use.
const std::map<std::string, std::string, std::less<>>& exportResourceAliases() {
  static const std::map<std::string, std::string, std::less<>> aliases = {{"servers/catalog", "servers"}};
  return aliases;
}

// AbortWatch passes a stream through and notes whether it was aborted.
class AbortWatch final : public http::StreamSink {
 public:
  explicit AbortWatch(http::StreamSink& inner) : inner_(inner) {}
  bool Write(std::string_view bytes) override { return inner_.Write(bytes); }
  bool WaitFor(std::chrono::nanoseconds d) override { return inner_.WaitFor(d); }
  void Abort() override {
    // The flag is set before forwarding, so the stream closure can read it after the body returns
    // and mark the export incomplete.
    aborted = true;
    inner_.Abort();
  }
  bool aborted = false;

 private:
  http::StreamSink& inner_;
};

// Strips every leading and trailing slash, so "//api/x/" gives "api/x", while slashes in the
// middle stay.
std::string trimSlashes(std::string_view s) {
  while (!s.empty() && s.front() == '/') s.remove_prefix(1);
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

}  // namespace

std::string exportResourceFromPath(std::string_view path) {
  // Only one trailing slash is dropped before the search.
  if (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // rfind takes the last "/export". For example, "/api/tools/export/export" leaves the prefix
  // "/api/tools/export", which gives "export".
  size_t at = path.rfind("/export");
  // A position of 0 means nothing comes before "/export", as in "/export".
  if (at == std::string_view::npos || at == 0) return "unknown";
  std::vector<std::string> segs = base::Split(trimSlashes(path.substr(0, at)), "/");
  // Also covers a prefix that is only slashes, such as "//export", where trimming leaves nothing.
  if (segs.empty() || segs.back().empty()) return "unknown";
  if (segs.size() >= 2) {
    // The pair check comes before the last-segment rule. For "/api/servers/catalog/export", the
    // pair "servers/catalog" maps to "servers" rather than "catalog".
    std::string pair = segs[segs.size() - 2] + "/" + segs.back();
    auto it = exportResourceAliases().find(pair);
    if (it != exportResourceAliases().end()) return it->second;
  }
  std::string word = segs.back();
  for (char& c : word) {
    if (c == '-') c = '_';
  }
  return word;
}

int exportStatus(const http::ResponseWriter& w, const std::optional<base::Error>& handler_error) {
  // Once the response is committed, its status has already gone out, so it wins over any handler
  // error.
  if (!handler_error || w.Committed()) return w.Status();
  // For example, an uncommitted HTTPError 429 gives 429, and any other error gives 500.
  if (const http::HTTPError* he = base::As<http::HTTPError>(*handler_error)) return he->code;
  return 500;
}

void emitExportEvent(const http::ServerRequest& req, const http::ResponseWriter& w,
                     const secevents::Emitter* emitter, const std::optional<base::Error>& handler_error) {
  if (!emitter) return;
  // Only deploy-key tokens are skipped; exports made with a user's API token are still recorded.
  if (const auto* token = req.Value<auth::APITokenInfo>("token_info"); token && token->IsDeployKey) return;
  const identity::AuthContext* auth = authz::getAuthContext(req);
  if (!auth) return;
  std::string org = auth->ActiveOrgID;
  // An organisation stored on the request replaces the AuthContext's active organisation, but only
  // when its ID is non-empty.
  if (const auto* o = req.Value<identity::Organization>(authz::kOrgKey); o && !o->ID.empty()) org = o->ID;
  if (org.empty()) return;

  int status = exportStatus(w, handler_error);
  const bool* inc = req.Value<bool>("export_incomplete");
  bool incomplete = inc && *inc;
  // A 200 response whose stream was aborted or marked incomplete still counts as a failure, with
  // severity "warning".
  bool failed = status >= 400 || incomplete;
  std::string resource = exportResourceFromPath(req.pattern);

  http::Values q = req.Query();
  json::Object meta;
  meta.Set("resource", resource);
  // A POST exports a selection; any other method exports everything.
  meta.Set("mode", req.method == "POST" ? "selection" : "all");
  meta.Set("status", static_cast<int64_t>(status));
  const std::string* fmt = req.Value<std::string>("export_format");
  // The format the handler stored wins. The capped query parameter is only the fallback.
  std::string format = fmt && !fmt->empty() ? *fmt : secevents::CapMetaValue(q.Get("format"));
  if (!format.empty()) meta.Set("format", format);
  if (const auto* rows = req.Value<int64_t>("export_row_count")) meta.Set("row_count", *rows);
  if (incomplete) meta.Set("incomplete", true);
  // Only these query keys are copied. Each value is capped, and empty ones are left out.
  for (const char* key : {"workspace_id", "gateway_id", "since", "server", "search", "name"}) {
    if (std::string v = q.Get(key); !v.empty()) meta.Set(key, secevents::CapMetaValue(v));
  }
  if (auth->SupportSession) meta.Set("support_session_id", auth->SupportSession->ID);

  secevents::SecurityEvent e;
  e.EventType = "data.export";
  e.OrganizationID = org;
  if (auth->SupportSession) {
    // In a support session the actor is the fixed system identity, and ActorID stays empty.
    e.ActorEmail = identity::kSupportActorEmail;
  } else {
    e.ActorID = auth->UserID;
    e.ActorEmail = auth->Email;
  }
  e.Severity = failed ? "warning" : "info";
  e.Outcome = failed ? "failure" : "success";
  e.Details = "Exported " + resource + " data";
  e.Metadata = std::move(meta);
  e.RequestID = w.Header().Get("X-Request-Id");
  // The connection's own peer: a forwarding header is the client's word.
  e.IPAddress = req.remote_addr;
  e.UserAgent = req.header.Get("User-Agent");
  emitter->EmitDetached(req.ctx, e);
}

http::Middleware ExportAudit(const secevents::Emitter* emitter) {
  return [emitter](http::Handler next) -> http::Handler {
    return [emitter, next](http::ServerRequest& req, http::ResponseWriter& w) -> base::Status {
      // The handler's result is returned unchanged on every path below.
      base::Status result = next(req, w);
      if (!emitter) return result;
      std::optional<base::Error> err;
      if (!result) err = result.error();
      if (!w.Streaming()) {
        emitExportEvent(req, w, emitter, err);
        return result;
      }
      // The body goes out after this returns: audit it once it is sent.
      auto snapshot = std::make_shared<http::ServerRequest>(req);
      // A fresh writer carrying only the headers and status, which is all exportStatus and the
      // request-ID lookup read. It outlives w inside the closure.
      auto answered = std::make_shared<http::ResponseWriter>();
      answered->Header() = w.Header();
      answered->WriteHeader(w.Status());
      std::shared_ptr<exporthttp::StreamProgress> progress;
      // This progress object is shared with the handler's body, and is read only after the body
      // has finished.
      if (const auto* p = req.Value<std::shared_ptr<exporthttp::StreamProgress>>(exporthttp::kStreamProgressKey)) {
        progress = *p;
      }
      // The body is taken out before w.Stream installs the wrapper, so the wrapper can call the
      // original body.
      auto body = w.TakeStream();
      w.Stream([emitter, body, snapshot, answered, progress, err](http::StreamSink& sink) {
        AbortWatch watch(sink);
        body(watch);
        // The row count and flags go into the copied request, which emitExportEvent reads like any
        // other request.
        if (progress) snapshot->values["export_row_count"] = progress->rows.load();
        if (watch.aborted || (progress && progress->incomplete)) snapshot->values["export_incomplete"] = true;
        emitExportEvent(*snapshot, *answered, emitter, err);
      });
      return result;
    };
  };
}

}  // namespace orvik::api::middleware
