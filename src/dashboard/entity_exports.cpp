// CSV and JSON downloads of the connector, tool, model and agent tables:
// the same rows as their lists, built whole and sent in one piece.
#include <algorithm>
#include <set>

#include "lib/base/strings.h"
#include "lib/log/log.h"
#include "src/dashboard/internal.h"

namespace orvik::dashboard {
namespace {

// An absent or null "format" leaves the word empty and passes it to ParseFormat, which decides
// what an empty word means. Any other non-string is a 400 error.
base::Result<exporthttp::Format> bodyFormat(const json::Value& body) {
  std::string word;
  if (const json::Value* f = body.Find("format"); f && !f->IsNull()) {
    if (!f->IsString()) return newStatusError(400, "invalid request body");
    word = f->AsString();
  }
  auto format = exporthttp::ParseFormat(word);
  if (!format) return newStatusError(400, exporthttp::kInvalidFormatMessage);
  return *format;
}

// stringList reads member key as a list of strings; absent or null is an
// empty list.
base::Result<std::vector<std::string>> stringList(const json::Value& body, const char* key) {
  std::vector<std::string> out;
  const json::Value* v = body.Find(key);
  if (!v || v->IsNull()) return out;
  if (!v->IsArray()) return newStatusError(400, "invalid request body");
  for (const auto& e : v->AsArray()) {
    if (!e.IsString()) return newStatusError(400, "invalid request body");
    out.push_back(e.AsString());
  }
  return out;
}

// Keeps only the rows whose Name is in names, in their original order. Duplicate names in the list
// make no difference because they collapse in the set.
template <class Row>
std::vector<Row> keepNamed(std::vector<Row> rows, const std::vector<std::string>& names) {
  std::set<std::string> wanted(names.begin(), names.end());
  std::erase_if(rows, [&](const Row& r) { return !wanted.count(r.Name); });
  return rows;
}

// Download is one table's download: its schema and names, and how a
// request's rows are read.
template <class Row>
struct Download {
  // The column list that exporthttp::Write turns into CSV or JSON.
  export_::Schema<Row> schema;
  // Passed to Write as the download's prefix, for example "connectors" for the server table.
  const char* prefix;
  // Used in the query-failure log message and passed to Write.
  const char* log_name;
  // The message handed to readTable for a failed query.
  const char* failure;
  // Reads the table's rows for the request, limited to the workspaces the caller may see.
  std::function<base::Result<std::vector<Row>>(const http::ServerRequest&, const PermittedWorkspaces&)> rows;
};

// For example, "servers" and " export: query failed" give "servers export: query failed".
std::string logMessage(const char* log_name, const char* what) { return std::string(log_name) + what; }

// exportAll answers GET: every row of the request's scope that keep lets
// through.
template <class Row>
base::Status exportAll(http::ServerRequest& req, http::ResponseWriter& w, storage::Storage* store,
                       const Download<Row>& d,
                       const std::function<std::vector<Row>(std::vector<Row>)>& keep = {}) {
  exporthttp::Format format;
  std::vector<Row> rows;
  // Handed to readTable as its pre step. It fills format from the request, and any error it
  // returns is given to readTable.
  auto pre = [&]() -> base::Status {
    auto f = parseExportFormat(req);
    if (!f) return f.error();
    format = *f;
    return base::Ok();
  };
  // assignRows moves the table query's result into rows, which keep filters later.
  auto read = [&](const PermittedWorkspaces& p) { return assignRows(rows, d.rows(req, p)); };
  // Kept as a named string so the pointer from c_str() stays valid for the whole readTable call.
  const std::string log_msg = logMessage(d.log_name, " export: query failed");
  // On false, this handler writes nothing more and returns Ok.
  if (!readTable(req, w, store, read, log_msg.c_str(), d.failure, pre)) return base::Ok();
  // Filtering happens in memory after the scoped query. An empty keep sends every row of the
  // scope.
  if (keep) rows = keep(std::move(rows));
  return exporthttp::Write(req, w, d.schema, rows, d.prefix, format.word, format.content_type, d.log_name);
}

// exportChosen answers POST: parse reads the body's selection and format,
// keep applies the selection to the scope's rows.
template <class Row, class Sel>
base::Status exportChosen(http::ServerRequest& req, http::ResponseWriter& w, storage::Storage* store,
                          const Download<Row>& d, base::Result<Sel> (*parse)(const http::ServerRequest&),
                          const std::function<std::vector<Row>(std::vector<Row>, const Sel&)>& keep) {
  // Sel must be default-constructible and carry a format, because Write reads sel.format after the
  // read.
  Sel sel;
  std::vector<Row> rows;
  // parse runs as readTable's pre step, so a malformed body is rejected through readTable like a
  // bad query format.
  auto pre = [&]() -> base::Status {
    auto s = parse(req);
    if (!s) return s.error();
    sel = std::move(*s);
    return base::Ok();
  };
  auto read = [&](const PermittedWorkspaces& p) { return assignRows(rows, d.rows(req, p)); };
  const std::string log_msg = logMessage(d.log_name, " export: selection query failed");
  if (!readTable(req, w, store, read, log_msg.c_str(), d.failure, pre)) return base::Ok();
  // Unlike exportAll, keep is required here, because the selection is the whole point of the POST.
  rows = keep(std::move(rows), sel);
  return exporthttp::Write(req, w, d.schema, rows, d.prefix, sel.format.word, sel.format.content_type, d.log_name);
}

// Adapts keepNamed to the keep signature exportChosen expects, matching rows on Name alone.
template <class Row>
std::vector<Row> keepSelection(std::vector<Row> rows, const ExportSelection& sel) {
  return keepNamed(std::move(rows), sel.names);
}

}  // namespace

// Each entry is a header, a key and a getter, and the entry order is the column order. Success
// rate is worked out here from SuccessCount and RequestCount, while the other tables export a
// stored SuccessRate.
export_::Schema<ServerInfo> serverExportSchema(bool hub_mode) {
  using S = ServerInfo;
  using export_::Value;
  export_::Schema<S> s = {
      {"Name", "name", [](const S& r) { return Value(r.Name); }},
      {"Requests", "request_count", [](const S& r) { return Value(r.RequestCount); }},
      {"Success Rate", "success_rate", [](const S& r) { return Value(successRate(r.SuccessCount, r.RequestCount)); }},
      {"Unique Tools", "tool_count", [](const S& r) { return Value(r.ToolCount); }},
      {"Avg Latency", "avg_latency_ms", [](const S& r) { return Value(r.AvgLatencyMs); }},
      {"Last Active", "last_active_at", [](const S& r) { return Value(r.LastActiveAt); }},
  };
  // Hub mode adds device and user counts at the end, so the schema has eight columns instead of
  // six.
  if (hub_mode) {
    s.push_back({"Devices", "gateway_count", [](const S& r) { return Value(r.GatewayCount); }});
    s.push_back({"Users", "user_count", [](const S& r) { return Value(r.UserCount); }});
  }
  return s;
}

// The tool table identifies a tool by the pair of Name and Server, so both are exported.
export_::Schema<ToolInfo> toolExportSchema() {
  using T = ToolInfo;
  using export_::Value;
  return {
      {"Tool", "name", [](const T& r) { return Value(r.Name); }},
      {"Connector", "server", [](const T& r) { return Value(r.Server); }},
      {"Calls", "call_count", [](const T& r) { return Value(r.CallCount); }},
      {"Success Rate", "success_rate", [](const T& r) { return Value(r.SuccessRate); }},
      {"Blocked", "blocked_count", [](const T& r) { return Value(r.BlockedCount); }},
      {"Anomalies", "anomaly_count", [](const T& r) { return Value(r.AnomalyCount); }},
      {"Agents", "client_count", [](const T& r) { return Value(r.ClientCount); }},
      {"Avg Latency", "avg_latency_ms", [](const T& r) { return Value(r.AvgLatencyMs); }},
      {"Last Active", "last_active_at", [](const T& r) { return Value(r.LastActiveAt); }},
  };
}

export_::Schema<ModelInfo> modelExportSchema() {
  using M = ModelInfo;
  using export_::Value;
  return {
      {"Model", "name", [](const M& r) { return Value(r.Name); }},
      {"Requests", "request_count", [](const M& r) { return Value(r.RequestCount); }},
      {"Success Rate", "success_rate", [](const M& r) { return Value(r.SuccessRate); }},
      {"Avg Latency Ms", "avg_latency_ms", [](const M& r) { return Value(r.AvgLatencyMs); }},
      {"Agents", "client_count", [](const M& r) { return Value(r.ClientCount); }},
      {"Input Tokens", "input_tokens", [](const M& r) { return Value(r.InputTokens); }},
      {"Output Tokens", "output_tokens", [](const M& r) { return Value(r.OutputTokens); }},
      {"Total Tokens", "total_tokens", [](const M& r) { return Value(r.TotalTokens); }},
      {"First Seen", "first_seen_at", [](const M& r) { return Value(r.FirstSeenAt); }},
      {"Last Active", "last_active_at", [](const M& r) { return Value(r.LastActiveAt); }},
  };
}

export_::Schema<ClientInfo> clientExportSchema() {
  using C = ClientInfo;
  using export_::Value;
  return {
      {"Agent", "name", [](const C& r) { return Value(r.Name); }},
      {"Versions", "version_count", [](const C& r) { return Value(r.VersionCount); }},
      {"Devices", "gateway_count", [](const C& r) { return Value(r.GatewayCount); }},
      {"Tool Calls", "request_count", [](const C& r) { return Value(r.RequestCount); }},
      {"Last Active", "last_active_at", [](const C& r) { return Value(r.LastActiveAt); }},
      {"Success Rate", "success_rate", [](const C& r) { return Value(r.SuccessRate); }},
  };
}

// The checks run in order: a JSON body, a well-typed "names" list, a valid format, then count
// limits. Limits apply after DedupeIDs, so for example ["a","a"] counts as one name toward
// kMaxSelectionIDs. A list that is empty or missing fails with "no names provided".
base::Result<ExportSelection> parseExportSelection(const http::ServerRequest& req) {
  auto body = exporthttp::ParseJSONBody(req);
  if (!body) return newStatusError(400, "invalid request body");
  auto names = stringList(*body, "names");
  if (!names) return names.error();
  auto format = bodyFormat(*body);
  if (!format) return format.error();
  ExportSelection sel;
  sel.format = *format;
  sel.names = exporthttp::DedupeIDs(*names);
  if (sel.names.empty()) return newStatusError(400, "no names provided");
  if (sel.names.size() > exporthttp::kMaxSelectionIDs) {
    return newStatusError(400, "too many names: max " + std::to_string(exporthttp::kMaxSelectionIDs));
  }
  return sel;
}

// Each element of "tools" must be an object. A missing or null server or name is left empty and
// rejected later. The format is checked before emptiness, so a bad format is reported even when no
// tools are given.
base::Result<ToolSelection> parseToolSelection(const http::ServerRequest& req) {
  auto body = exporthttp::ParseJSONBody(req);
  if (!body) return newStatusError(400, "invalid request body");
  std::vector<toolSelection> entries;
  if (const json::Value* v = body->Find("tools"); v && !v->IsNull()) {
    if (!v->IsArray()) return newStatusError(400, "invalid request body");
    for (const auto& e : v->AsArray()) {
      if (!e.IsObject()) return newStatusError(400, "invalid request body");
      toolSelection t;
      // Walks both keys with a pointer to the field each one fills, so the type checks are shared.
      for (auto [key, out] : {std::pair{"server", &t.server}, std::pair{"name", &t.name}}) {
        const json::Value* f = e.Find(key);
        if (!f || f->IsNull()) continue;
        if (!f->IsString()) return newStatusError(400, "invalid request body");
        *out = f->AsString();
      }
      entries.push_back(std::move(t));
    }
  }
  auto format = bodyFormat(*body);
  if (!format) return format.error();
  if (entries.empty()) return newStatusError(400, "no tools provided");
  ToolSelection sel;
  sel.format = *format;
  std::set<std::pair<std::string, std::string>> seen;
  for (auto& t : entries) {
    // An empty string counts as missing. Any one incomplete entry rejects the whole request, even
    // if a valid duplicate of it exists.
    if (t.server.empty() || t.name.empty()) return newStatusError(400, "each tool requires server and name");
    // Repeated (server, name) pairs keep only the first one. The size limit below therefore counts
    // distinct pairs.
    if (!seen.insert({t.server, t.name}).second) continue;
    sel.tools.push_back(std::move(t));
  }
  if (sel.tools.size() > exporthttp::kMaxSelectionIDs) {
    return newStatusError(400, "too many tools: max " + std::to_string(exporthttp::kMaxSelectionIDs));
  }
  return sel;
}

// Case-insensitive ASCII substring match. For example, the query "READ" keeps "read_file", and an
// empty query keeps every row.
std::vector<ToolInfo> filterToolsByName(std::vector<ToolInfo> rows, const std::string& query) {
  if (query.empty()) return rows;
  const std::string q = base::ToLowerASCII(query);
  std::erase_if(rows, [&](const ToolInfo& t) { return base::ToLowerASCII(t.Name).find(q) == std::string::npos; });
  return rows;
}

namespace {

// The row lambda captures the server pointer, so a Download must not outlive the Server. Each
// handler builds one and uses it within its own call.
Download<ServerInfo> serversDownload(Server* srv, bool hub_mode) {
  return {serverExportSchema(hub_mode), "connectors", "servers", "failed to query server stats",
          [srv](const http::ServerRequest& r, const PermittedWorkspaces& p) { return srv->serverTableRows(r, p); }};
}

// The bool is unused. It is kept so every download builder has the same signature as
// serversDownload.
Download<ToolInfo> toolsDownload(Server* srv, bool) {
  return {toolExportSchema(), "tools", "tools", "failed to query tool stats",
          [srv](const http::ServerRequest& r, const PermittedWorkspaces& p) { return srv->toolTableRows(r, p); }};
}

Download<ModelInfo> modelsDownload(Server* srv, bool) {
  return {modelExportSchema(), "models", "models", "failed to query model stats",
          [srv](const http::ServerRequest& r, const PermittedWorkspaces& p) { return srv->modelTableRows(r, p); }};
}

Download<ClientInfo> clientsDownload(Server* srv, bool) {
  return {clientExportSchema(), "agents", "clients", "failed to query client stats",
          [srv](const http::ServerRequest& r, const PermittedWorkspaces& p) { return srv->clientTableRows(r, p); }};
}

}  // namespace

base::Status Server::handleExportServers(http::ServerRequest& req, http::ResponseWriter& w) {
  auto d = serversDownload(this, cfg_.HubMode);
  return exportAll(req, w, store_, d);
}

base::Status Server::handleExportServersSelection(http::ServerRequest& req, http::ResponseWriter& w) {
  auto d = serversDownload(this, cfg_.HubMode);
  return exportChosen<ServerInfo, ExportSelection>(req, w, store_, d, parseExportSelection,
                                                   keepSelection<ServerInfo>);
}

base::Status Server::handleExportTools(http::ServerRequest& req, http::ResponseWriter& w) {
  auto d = toolsDownload(this, cfg_.HubMode);
  // The query is used as given, without trimming. The model export trims its query.
  const std::string name = req.Query().Get("name");
  // name is captured by reference, which holds because exportAll runs keep before this handler
  // returns.
  return exportAll<ToolInfo>(req, w, store_, d,
                             [&name](std::vector<ToolInfo> rows) { return filterToolsByName(std::move(rows), name); });
}

base::Status Server::handleExportToolsSelection(http::ServerRequest& req, http::ResponseWriter& w) {
  auto d = toolsDownload(this, cfg_.HubMode);
  // Matches on the (Server, Name) pair, so a tool name shared by two connectors exports only the
  // connector that was chosen.
  return exportChosen<ToolInfo, ToolSelection>(
      req, w, store_, d, parseToolSelection, [](std::vector<ToolInfo> rows, const ToolSelection& sel) {
        std::set<std::pair<std::string, std::string>> wanted;
        for (const auto& t : sel.tools) wanted.insert({t.server, t.name});
        std::erase_if(rows, [&](const ToolInfo& t) { return !wanted.count({t.Server, t.Name}); });
        return rows;
      });
}

base::Status Server::handleExportModels(http::ServerRequest& req, http::ResponseWriter& w) {
  auto d = modelsDownload(this, cfg_.HubMode);
  // Trimmed and lowercased once. For example, " GPT " becomes "gpt" and keeps "gpt-4o"; a query
  // that is all spaces keeps every row.
  const std::string name = base::ToLowerASCII(std::string(base::TrimSpace(req.Query().Get("name"))));
  return exportAll<ModelInfo>(req, w, store_, d, [&name](std::vector<ModelInfo> rows) {
    if (!name.empty()) {
      std::erase_if(rows,
                    [&](const ModelInfo& m) { return base::ToLowerASCII(m.Name).find(name) == std::string::npos; });
    }
    return rows;
  });
}

base::Status Server::handleExportModelsSelection(http::ServerRequest& req, http::ResponseWriter& w) {
  auto d = modelsDownload(this, cfg_.HubMode);
  return exportChosen<ModelInfo, ExportSelection>(req, w, store_, d, parseExportSelection,
                                                  keepSelection<ModelInfo>);
}

base::Status Server::handleExportClients(http::ServerRequest& req, http::ResponseWriter& w) {
  auto d = clientsDownload(this, cfg_.HubMode);
  return exportAll(req, w, store_, d);
}

base::Status Server::handleExportClientsSelection(http::ServerRequest& req, http::ResponseWriter& w) {
  auto d = clientsDownload(this, cfg_.HubMode);
  return exportChosen<ClientInfo, ExportSelection>(req, w, store_, d, parseExportSelection,
                                                   keepSelection<ClientInfo>);
}

}  // namespace orvik::dashboard
