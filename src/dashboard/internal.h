// Pieces of the dashboard shared by its files and tests: request
// utilities, the error object, JSON answers, the query builders and the
// response collapser.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <map>
#include <unordered_map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "lib/base/result.h"
#include "lib/base/time.h"
#include "lib/http/server.h"
#include "lib/json/value.h"
#include "src/dashboard/dashboard.h"
#include "src/export/export.h"
#include "src/exporthttp/exporthttp.h"
#include "src/storage/query_opts.h"
#include "src/storage/records.h"

namespace orvik::guardrails {
class Registry;
}
namespace orvik::observability {
class Int64Counter;
}

namespace orvik::dashboard {

// httpStatusError is a view's failure with its own status and message.
struct httpStatusError {
  int code = 500;
  std::string message;
};
base::Error newStatusError(int code, std::string message);

// writeJSON answers compact JSON and a newline (indented by two spaces when
// the query holds `pretty`), content type "application/json".
void writeJSON(const http::ServerRequest& req, http::ResponseWriter& w, int status, const json::Value& v);
// writeError answers {"error": message}.
void writeError(const http::ServerRequest& req, http::ResponseWriter& w, int status, const std::string& message);
// writeStatusError answers an httpStatusError found in err's chain with its
// own status and message, anything else with 500 "internal error".
void writeStatusError(const http::ServerRequest& req, http::ResponseWriter& w, const base::Error& err);

std::string getWorkspaceID(const http::ServerRequest& req);
std::string getGatewayID(const http::ServerRequest& req);

struct Pagination {
  int64_t limit = 50;
  int64_t offset = 0;
  // capped: the request asked for more rows than one page may hold.
  bool capped = false;
};
inline constexpr int64_t kMaxPageSize = 200;
Pagination parsePagination(const http::ServerRequest& req);

// parseSince reads "7d", "2w", a duration ("90m") or an RFC 3339 time;
// spans too large to subtract from now fail like any other bad text.
base::Result<base::Time> parseSince(std::string_view text, base::Time now);
base::Result<base::Time> parseSince(std::string_view text);
inline constexpr const char* kSinceFormatText = "must be a duration (e.g., 15m, 1h, 7d, 1w) or RFC3339 timestamp";

// WorkspaceAccess is what GetWorkspaceAccess found: unrestricted, or
// restricted to the listed workspaces.
using authz::WorkspaceAccess;
using authz::GetWorkspaceAccess;

base::Result<storage::TraceQueryOpts> buildTraceOptsFromQuery(
    const http::ServerRequest& req, const std::optional<std::vector<std::string>>& permitted);
base::Result<storage::AuditQueryOpts> buildAuditOptsFromQuery(
    const http::ServerRequest& req, const std::optional<std::vector<std::string>>& permitted);

json::Value auditResponseFromEvent(const guardrails::Registry* registry,
                                   const std::map<std::string, std::string>* custom_names, storage::AuditEvent event);
std::string resolveGuardrailName(const guardrails::Registry* registry,
                                 const std::map<std::string, std::string>* custom_names, const std::string& slug);

// openTable answers 503 without a store and 403 "access denied" to a
// restricted request with no workspace holding permission, and returns
// nullopt then; otherwise the permitted workspaces.
std::optional<PermittedWorkspaces> openTable(const http::ServerRequest& req, http::ResponseWriter& w,
                                             storage::Storage* store, const std::string& permission);

// filteredOpts runs the steps that the traffic and audit lists share with
// their downloads: openTable, pre (a format check), the list filters of
// build, then the server-identity filter. A failure has been answered when
// it returns nullopt.
template <class Opts>
std::optional<Opts> filteredOpts(
    const http::ServerRequest& req, http::ResponseWriter& w, storage::Storage* store, const std::string& permission,
    base::Result<Opts> (*build)(const http::ServerRequest&, const std::optional<std::vector<std::string>>&),
    const std::function<base::Status(const http::ServerRequest&, Opts&)>& identity_filter,
    const std::function<base::Status()>& pre = {}) {
  auto permitted = openTable(req, w, store, permission);
  if (!permitted) return std::nullopt;
  base::Status st = pre ? pre() : base::Ok();
  base::Result<Opts> opts = st ? build(req, *permitted) : base::Result<Opts>(st.error());
  if (opts) st = identity_filter(req, *opts);
  if (!opts || !st) {
    writeStatusError(req, w, opts ? st.error() : opts.error());
    return std::nullopt;
  }
  return std::move(*opts);
}

// readTable runs the steps that a table's list and its downloads share:
// the store, the permitted workspaces ("workspace:view_traces"), pre (a
// format or body check), then read, which takes its scope from the query
// and fills the rows. It answers every failure itself and then returns
// false: status errors with their own status, any other error of read as
// a store failure, logged under log_msg and answered 500 failure.
bool readTable(const http::ServerRequest& req, http::ResponseWriter& w, storage::Storage* store,
               const std::function<base::Status(const PermittedWorkspaces&)>& read, const char* log_msg,
               const char* failure, const std::function<base::Status()>& pre = {});

// assignRows moves a table's rows into out, or passes its error on.
template <class Row>
base::Status assignRows(std::vector<Row>& out, base::Result<std::vector<Row>> rows) {
  if (!rows) return rows.error();
  out = std::move(*rows);
  return base::Ok();
}
template <class Row>
json::Array rowsJSON(const std::vector<Row>& rows) {
  json::Array a;
  for (const auto& r : rows) a.push_back(ToJSON(r));
  return a;
}

// listTable answers a list view: the rows that rows reads (a store failure
// logged and answered 500 failure) under key and their number under
// count_key; extra adds members of the view's own.
template <class Row>
base::Status listTable(const http::ServerRequest& req, http::ResponseWriter& w, storage::Storage* store,
                       const std::function<base::Result<std::vector<Row>>(const PermittedWorkspaces&)>& rows,
                       const char* failure, const char* key, const char* count_key,
                       const std::function<void(json::Object&)>& extra = {}) {
  std::vector<Row> out;
  auto read = [&](const PermittedWorkspaces& p) { return assignRows(out, rows(p)); };
  if (!readTable(req, w, store, read, failure, failure)) return base::Ok();
  json::Object o;
  o.Set(key, rowsJSON(out));
  o.Set(count_key, static_cast<int64_t>(out.size()));
  if (extra) extra(o);
  writeJSON(req, w, 200, o);
  return base::Ok();
}

// ---- Downloads ----

// parseExportFormat reads the `format` query parameter; another word than
// csv or json is a 400.
base::Result<exporthttp::Format> parseExportFormat(const http::ServerRequest& req);
std::string formatTraceDuration(base::Duration d);
export_::Schema<storage::TraceRecord> traceExportSchema(bool hub_mode);
export_::Schema<storage::AuditEvent> auditExportSchema(bool hub_mode);
export_::Schema<SecurityEvent> securityEventExportSchema();
export_::Schema<ServerInfo> serverExportSchema(bool hub_mode);
export_::Schema<ToolInfo> toolExportSchema();
export_::Schema<ModelInfo> modelExportSchema();
export_::Schema<ClientInfo> clientExportSchema();
export_::Schema<ServerCatalogEntry> serverCatalogExportSchema();

// ExportSelection is a posted choice of rows by name.
struct ExportSelection {
  std::vector<std::string> names;
  exporthttp::Format format;
};
base::Result<ExportSelection> parseExportSelection(const http::ServerRequest& req);
struct toolSelection {
  std::string server;
  std::string name;
  bool operator==(const toolSelection&) const = default;
};
struct ToolSelection {
  std::vector<toolSelection> tools;
  exporthttp::Format format;
};
base::Result<ToolSelection> parseToolSelection(const http::ServerRequest& req);
std::vector<ToolInfo> filterToolsByName(std::vector<ToolInfo> rows, const std::string& query);

base::Duration chooseBucket(base::Time since, base::Time until, base::Time now);

// ---- Response collapsing ----

struct cachedResponse {
  int status = 200;
  std::string contentType;
  std::string body;
  std::chrono::steady_clock::time_point expiresAt{};
};

std::string canonicalQuery(const http::Values& q);
std::string workspaceSetKey(const std::optional<std::vector<std::string>>& ids);
std::string collapseCacheKey(const http::ServerRequest& req, const std::string& permission);

class responseCollapser {
 public:
  using Clock = std::chrono::steady_clock;
  responseCollapser(std::chrono::nanoseconds ttl, size_t maxEntries, const observability::Meter* meter);
  ~responseCollapser();

  std::optional<cachedResponse> load(const std::string& key);
  void store(const std::string& key, cachedResponse entry);
  size_t size();

  // middleware wraps a route: hits replay the stored answer, concurrent
  // misses of one key share one run of the handler.
  http::Middleware middleware(std::string permission);

  // now is the clock (tests move it).
  std::function<Clock::time_point()> now = [] { return Clock::now(); };

 private:
  struct Flight {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    std::optional<cachedResponse> entry;
    std::optional<base::Error> err;
    std::exception_ptr panic;
  };
  struct Metrics;

  void recordHit(const base::Context& ctx, const std::string& path);
  void recordMiss(const base::Context& ctx, const std::string& path);
  void recordCollapsed(const base::Context& ctx, const std::string& path);

  std::chrono::nanoseconds ttl_;
  size_t maxEntries_;
  std::unique_ptr<Metrics> metrics_;
  std::mutex mu_;
  std::unordered_map<std::string, cachedResponse> entries_;
  std::mutex group_mu_;
  std::map<std::string, std::shared_ptr<Flight>> group_;
};

// runAndCapture runs handler into a private writer under a context that
// keeps the request's values but not its cancellation, for at most 30 s.
base::Result<cachedResponse> runAndCapture(const http::ServerRequest& req, const http::Handler& handler);
base::Status writeCollapsedResponse(http::ResponseWriter& w, const cachedResponse& entry);

}  // namespace orvik::dashboard
