/*
 * Generates randomized demonstration traffic for the hidden demo seed command, writes it to the
 * local SQLite store, and removes it again with --clean. Fixed tables of connectors, agents,
 * models, and policy, governance and guardrail samples feed generateStep, which turns one random
 * draw into one or more audit events, some paired with a trace record. generateDemoEvents repeats
 * that for count steps at timestamps weighted toward now. demoSeed marks each row local-only
 * before storing it and records the stored ids, which saveDemoIDs writes to a JSON file in the
 * state directory. runDemoClean reads that file back, deletes exactly those ids and removes the
 * file; both runs migrate the store before use and close it on every exit path after opening.
 */
#include "src/modes/cli/commands/demo.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>

#include "lib/base/crypto.h"
#include "lib/base/os.h"
#include "lib/json/json.h"
#include "src/clients/reported_name.h"
#include "src/config/paths.h"
#include "src/storage/sqlite/store.h"
#include "src/tui/styles/styles.h"

namespace orvik::cli::commands {
namespace {

namespace styles = orvik::tui::styles;
using json::Value;

// One upstream server a demo event can name; transport decides whether command is recorded as a
// launch command or as a URL, see demoTraceMetadata.
struct Connector {
  const char* name;
  std::vector<const char*> tools;
  const char* transport;
  const char* command;  // or the URL for a remote connector
};

// Function-local static built once on first call and returned by reference, so pick indexes it
// without copying; each connector lists four tools that generateStep draws from.
const std::vector<Connector>& demoConnectors() {
  static const std::vector<Connector> v = {
      {"filesystem", {"read_file", "write_file", "list_directory", "search_files"}, "stdio",
       "npx -y @modelcontextprotocol/server-filesystem /workspace"},
      {"github", {"create_issue", "search_repos", "get_pull_request", "list_commits"}, "streamable-http",
       "https://api.githubcopilot.com/mcp/"},
      {"slack", {"send_message", "list_channels", "read_channel", "search_messages"}, "sse",
       "https://mcp.slack.example/sse"},
      {"postgres-mcp", {"run_query", "list_tables", "describe_table", "execute_statement"}, "stdio",
       "uvx postgres-mcp --access-mode=restricted"},
  };
  return v;
}

// A client identity used as the audit principal and for the client.* trace metadata; versions is a
// pool from which one value is drawn per trace.
struct Agent {
  const char* id;
  std::vector<const char*> versions;
};

// Five agents; the generator test expects exactly five distinct principals over its sample, so
// adding or removing one here changes that test.
const std::vector<Agent>& demoAgents() {
  static const std::vector<Agent> v = {
      {"claude-desktop", {"1.0.0", "1.1.0"}}, {"cursor", {"0.42.0", "0.43.1"}}, {"vscode-copilot", {"1.85.0"}},
      {"claude-code", {"0.2.0", "0.2.5"}},     {"goose", {"1.0.0"}},
  };
  return v;
}

// Models the agents report, so the model views have several rows.
const std::vector<const char*>& demoModels() {
  static const std::vector<const char*> v = {"claude-sonnet-4-5", "claude-opus-4-1", "gpt-4o", "gemini-2.5-pro"};
  return v;
}

// Drawn at random for auth_failure reasons; kUpstreamErrors below supplies both the trace error
// and the audit reason of error events.
const std::vector<const char*> kAuthReasons = {"Invalid API key", "Token expired", "Insufficient permissions",
                                               "IP address not whitelisted"};
const std::vector<const char*> kUpstreamErrors = {"Connection timeout to upstream server",
                                                  "Upstream server returned 500", "Failed to parse MCP response",
                                                  "Context deadline exceeded"};

// A canned policy_deny event; details becomes the audit Details verbatim, so each sample must
// already carry the demo marker.
struct PolicySample {
  const char* connector;
  const char* tool;
  const char* reason;
  const char* severity;
  std::map<std::string, Value> details;
};

// Built by an immediately invoked lambda so the helper lambdas stay local and the table is
// constructed once, as for any function-local static.
const std::vector<PolicySample>& policySamples() {
  static const std::vector<PolicySample> v = [] {
    // Adds "demo": true to a details map, overwriting any key of that name, so every sample
    // carries the marker the tests check.
    auto d = [](std::map<std::string, Value> m) {
      m["demo"] = true;
      return m;
    };
    // Turns string literals into a JSON array value for fields such as allowed_channels.
    auto list = [](std::initializer_list<const char*> items) {
      json::Array a;
      for (const char* s : items) a.push_back(s);
      return Value(a);
    };
    return std::vector<PolicySample>{
        {"filesystem", "write_file", "Write access to /etc/passwd denied by path policy", "error",
         d({{"path", "/etc/passwd"}, {"policy", "deny-system-files"}, {"rule", "block_sensitive_paths"}})},
        {"filesystem", "read_file", "Access to .env file blocked — may contain secrets", "warning",
         d({{"path", "/app/.env"}, {"policy", "secret-detection"}, {"rule", "block_dotenv"}})},
        {"filesystem", "execute_command", "Shell command execution not permitted", "error",
         d({{"command", "rm -rf /tmp/*"}, {"policy", "deny-shell-exec"}, {"rule", "block_destructive_commands"}})},
        {"filesystem", "write_file", "Write to SSH private key path denied", "critical",
         d({{"path", "/home/user/.ssh/id_rsa"}, {"policy", "deny-system-files"}, {"rule", "block_ssh_keys"}})},
        {"github", "create_issue", "Rate limit exceeded — 50 calls/min per principal", "warning",
         d({{"limit", 50}, {"window", "1m"}, {"current", 51}, {"policy", "rate-limit"}})},
        {"slack", "send_message", "Message to #general blocked by channel allowlist policy", "warning",
         d({{"channel", "#general"}, {"policy", "channel-allowlist"},
            {"allowed_channels", list({"#engineering", "#alerts"})}})},
        {"slack", "send_message", "Outbound message contains PII (email address detected)", "error",
         d({{"detection", "email_address"}, {"policy", "pii-filter"}, {"rule", "block_outbound_pii"}})},
        {"postgres-mcp", "execute_statement", "DROP/TRUNCATE statements blocked by policy", "critical",
         d({{"statement_type", "DROP TABLE"}, {"policy", "sql-safety"}, {"rule", "block_ddl"}})},
        {"postgres-mcp", "run_query", "Query accesses restricted table: users_pii", "error",
         d({{"table", "users_pii"}, {"policy", "data-access"}, {"rule", "restrict_pii_tables"}})},
        {"postgres-mcp", "execute_statement", "Mutation on production database denied — read-only policy active",
         "warning", d({{"statement_type", "UPDATE"}, {"database", "prod"}, {"policy", "read-only-prod"}})},
        {"github", "search_repos", "Unapproved upstream server — github not in allowlist", "error",
         d({{"policy", "server-allowlist"}, {"allowed", list({"filesystem", "postgres-mcp"})}})},
        {"filesystem", "read_file", "Maximum payload size exceeded (15MB > 10MB limit)", "warning",
         d({{"file_size_mb", 15}, {"limit_mb", 10}, {"policy", "payload-limits"}})},
    };
  }();
  return v;
}

// One governance block; a null guardrail_id makes generateStep mint a fresh UUID per event, while
// a non-null one is reused as is.
struct GovernanceSample {
  const char *connector, *tool, *guardrail_id, *slug, *rule_name, *posture, *message;
};
const std::vector<GovernanceSample> kGovernance = {
    {"github", "delete_repository", nullptr, "block-repo-deletion", "Block repository deletion", "default_allow",
     "Request blocked by governance rule: Block repository deletion"},
    {"filesystem", "write_file", "governance-posture", "default-deny", "Default deny posture", "default_deny",
     "No governance rule allows this request"},
};

// One guardrail's verdict within a group; matches is how many redacted match entries its event
// gets, zero meaning no matches key at all.
struct GroupGuardrail {
  const char *slug, *type, *mode, *outcome, *severity;
  int matches;
};
// Every guardrail evaluated for one connector and tool; generateStep emits one audit event per
// entry, so a single step yields two to four events.
struct GuardrailGroup {
  const char *connector, *tool;
  std::vector<GroupGuardrail> guardrails;
};
const std::vector<GuardrailGroup> kGroups = {
    {"filesystem", "write_file",
     {{"credential-protection", "input_security", "block", "deny", "error", 2},
      {"secrets-detection", "input_security", "redact", "redact", "warning", 1},
      {"path-traversal", "input_security", "alert", "alert", "warning", 0}}},
    {"github", "create_issue",
     {{"pii-detector", "output_security", "redact", "redact", "warning", 3},
      {"language-policy", "input_security", "monitor", "monitor", "info", 0}}},
    {"postgres-mcp", "run_query",
     {{"sql-injection", "input_security", "block", "deny", "error", 1},
      {"pii-tables-restricted", "data_access", "block", "deny", "error", 1},
      {"query-complexity", "input_security", "alert", "alert", "warning", 0},
      {"output-pii-scrub", "output_security", "monitor", "monitor", "info", 0}}},
    {"slack", "send_message",
     {{"pii-filter", "output_security", "redact", "redact", "warning", 2},
      {"channel-allowlist", "input_security", "alert", "alert", "warning", 0}}},
};

// Uniform index into v; v must be non-empty, since the inclusive bounds are 0 and size - 1.
template <typename T>
const T& pick(std::mt19937_64& rng, const std::vector<T>& v) {
  return v[std::uniform_int_distribution<size_t>(0, v.size() - 1)(rng)];
}
// Uniform double in [0, 1), used for the branch choice and the sub-choices within a branch.
double uniform(std::mt19937_64& rng) { return std::uniform_real_distribution<double>(0.0, 1.0)(rng); }
// Inclusive at both ends, e.g. between(rng, 0, 449) yields one of 450 values.
int64_t between(std::mt19937_64& rng, int64_t lo, int64_t hi) {
  return std::uniform_int_distribution<int64_t>(lo, hi)(rng);
}

// Trace metadata is all strings, so "demo" is the text "true" here, unlike the JSON boolean in
// audit details.
std::map<std::string, std::string> demoTraceMetadata(std::mt19937_64& rng, const Agent& agent,
                                                     const Connector& connector) {
  std::map<std::string, std::string> m = {{"demo", "true"}, {"client.id", agent.id}};
  // client.type appears only when the reported name maps to a known client type.
  if (auto type = clients::ClientTypeForReportedName(agent.id)) m["client.type"] = *type;
  if (!agent.versions.empty()) m["client.version"] = pick(rng, agent.versions);
  m["client.name"] = agent.id;
  m["server.transport"] = connector.transport;
  // stdio connectors record their launch command; the others record the same field as server.url.
  if (std::string_view(connector.transport) == "stdio") {
    m["server.command"] = connector.command;
  } else {
    m["server.url"] = connector.command;
  }
  return m;
}

// Fields shared by both trace-bearing kinds; callers then set Operation, Status and either
// Response or Error.
storage::TraceRecord baseTrace(std::mt19937_64& rng, base::Time t, const std::string& trace_id, const Agent& agent,
                               const Connector& connector, const std::string& tool, base::Duration d) {
  storage::TraceRecord r;
  r.ID = base::NewUUID();
  r.TraceID = trace_id;
  // The span id is the first 16 characters of a fresh UUID, unrelated to the event's TraceID.
  r.SpanID = base::NewUUID().substr(0, 16);
  r.Upstream = connector.name;
  r.Name = tool;
  // QuoteString escapes the tool name so Request stays valid JSON.
  r.Request = "{\"tool\":" + json::QuoteString(tool) + "}";
  r.Duration = d;
  r.Timestamp = t;
  r.Model = pick(rng, demoModels());
  // Input tokens fall in 200–4000 and output in 40–1500, with the total their sum; the error
  // branch later zeroes output and resets the total.
  r.InputTokens = between(rng, 200, 4000);
  r.OutputTokens = between(rng, 40, 1500);
  r.TotalTokens = r.InputTokens + r.OutputTokens;
  r.Metadata = demoTraceMetadata(rng, agent, connector);
  return r;
}

// Each audit event gets a fresh id; Details starts as only the demo marker, and some branches
// replace it wholesale with maps that repeat the marker.
storage::AuditEvent baseAudit(base::Time t, const std::string& trace_id, const Agent& agent) {
  storage::AuditEvent e;
  e.ID = base::NewUUID();
  e.TraceID = trace_id;
  e.Principal = agent.id;
  e.Timestamp = t;
  e.Details = {{"demo", true}};
  return e;
}

// Turns one draw u into events sharing trace_id and agent: about 55% allowed calls (a fifth of
// them resource reads), 13% policy denials, 5% governance blocks, 10% guardrail groups, 10% auth
// failures and 7% upstream errors. E.g. u = 0.70 falls in [0.68, 0.73) and yields one governance
// event.
std::vector<demoEvent> generateStep(std::mt19937_64& rng, base::Time t, const std::string& trace_id) {
  const Agent& agent = pick(rng, demoAgents());
  const double u = uniform(rng);
  std::vector<demoEvent> out;
  if (u < 0.55) {
    const Connector& c = pick(rng, demoConnectors());
    std::string tool = pick(rng, c.tools);
    // Allowed calls last 50 to 499 ms.
    auto d = std::chrono::milliseconds(50 + between(rng, 0, 449));
    std::string op = uniform(rng) < 0.2 ? "resource_read" : "tool_call";
    demoEvent ev;
    storage::TraceRecord tr = baseTrace(rng, t, trace_id, agent, c, tool, d);
    tr.Operation = op;
    tr.Response = "{\"status\":\"ok\"}";
    tr.Status = "success";
    // Only allowed calls and upstream errors carry a trace; every other kind leaves ev.trace
    // empty.
    ev.trace = std::move(tr);
    ev.audit = baseAudit(t, trace_id, agent);
    ev.audit.EventType = op;
    ev.audit.Severity = "info";
    ev.audit.Upstream = c.name;
    ev.audit.Action = tool;
    ev.audit.Outcome = "allow";
    out.push_back(std::move(ev));
  } else if (u < 0.68) {
    // Denials carry no trace and take connector and tool from the sample rather than from a random
    // connector.
    const PolicySample& s = pick(rng, policySamples());
    demoEvent ev;
    ev.audit = baseAudit(t, trace_id, agent);
    ev.audit.EventType = "policy_deny";
    ev.audit.Severity = s.severity;
    ev.audit.Upstream = s.connector;
    ev.audit.Action = s.tool;
    ev.audit.Reason = s.reason;
    ev.audit.Outcome = "deny";
    ev.audit.Details = s.details;
    out.push_back(std::move(ev));
  } else if (u < 0.73) {
    const GovernanceSample& s = pick(rng, kGovernance);
    demoEvent ev;
    ev.audit = baseAudit(t, trace_id, agent);
    ev.audit.EventType = "governance";
    ev.audit.Severity = "error";
    ev.audit.Upstream = s.connector;
    ev.audit.Action = s.tool;
    ev.audit.Outcome = "deny";
    // Replaces the base Details entirely, so the demo marker is set again here.
    ev.audit.Details = {
        {"demo", true},
        {"guardrail_id", s.guardrail_id ? std::string(s.guardrail_id) : base::NewUUID()},
        {"guardrail_slug", s.slug},
        {"guardrail_type", "governance"},
        {"resource_type", "Governance Rule"},
        {"enforcement_mode", "block"},
        {"trigger_details", json::Object{{"message", s.message},
                                         {"governance_posture", s.posture},
                                         {"governance_decision", "block"},
                                         {"rule_name", s.rule_name}}},
        {"request_context", json::Object{{"tool_name", s.tool},
                                         {"upstream", s.connector},
                                         {"method", "tools/call"},
                                         {"client_id", agent.id},
                                         {"client_type", "stdio"}}},
    };
    out.push_back(std::move(ev));
  } else if (u < 0.83) {
    const GuardrailGroup& g = pick(rng, kGroups);
    for (size_t k = 0; k < g.guardrails.size(); ++k) {
      const GroupGuardrail& gr = g.guardrails[k];
      demoEvent ev;
      // Guardrail k is stamped k ms after t so the group keeps its order; with at most four
      // guardrails the last sits 3 ms later, which the test's now + 3 ms bound allows for.
      ev.audit = baseAudit(t + std::chrono::milliseconds(k), trace_id, agent);
      ev.audit.EventType = "guardrail";
      ev.audit.Severity = gr.severity;
      ev.audit.Outcome = gr.outcome;
      ev.audit.Upstream = g.connector;
      ev.audit.Action = g.tool;
      ev.audit.Details = {{"demo", true},
                          {"guardrail_id", base::NewUUID()},
                          {"guardrail_slug", gr.slug},
                          {"guardrail_type", gr.type},
                          {"enforcement_mode", gr.mode}};
      // Each match holds a redacted value, the guardrail slug and its index; e.g. matches = 2
      // gives entries with index 0 and 1.
      if (gr.matches > 0) {
        json::Array matches;
        for (int i = 0; i < gr.matches; ++i) {
          matches.push_back(json::Object{{"value", "[REDACTED]"}, {"rule", gr.slug}, {"index", i}});
        }
        ev.audit.Details["matches"] = std::move(matches);
      }
      out.push_back(std::move(ev));
    }
  } else if (u < 0.93) {
    const Connector& c = pick(rng, demoConnectors());
    demoEvent ev;
    ev.audit = baseAudit(t, trace_id, agent);
    ev.audit.EventType = "auth_failure";
    // One auth failure in five is critical; the rest are warnings.
    ev.audit.Severity = uniform(rng) < 0.2 ? "critical" : "warning";
    ev.audit.Upstream = c.name;
    ev.audit.Action = "authenticate";
    ev.audit.Outcome = "failure";
    ev.audit.Reason = pick(rng, kAuthReasons);
    out.push_back(std::move(ev));
  } else {
    const Connector& c = pick(rng, demoConnectors());
    std::string tool = pick(rng, c.tools);
    std::string message = pick(rng, kUpstreamErrors);
    // Upstream errors take 1000 to 4999 ms, longer than any allowed call.
    auto d = std::chrono::milliseconds(1000 + between(rng, 0, 3999));
    demoEvent ev;
    storage::TraceRecord tr = baseTrace(rng, t, trace_id, agent, c, tool, d);
    tr.Operation = "tool_call";
    tr.Status = "error";
    tr.Error = message;
    // An error produces no output, so the total falls back to the input count.
    tr.OutputTokens = 0;
    tr.TotalTokens = tr.InputTokens;
    ev.trace = std::move(tr);
    ev.audit = baseAudit(t, trace_id, agent);
    ev.audit.EventType = "error";
    ev.audit.Severity = "error";
    ev.audit.Upstream = c.name;
    ev.audit.Action = tool;
    ev.audit.Outcome = "error";
    ev.audit.Reason = message;
    out.push_back(std::move(ev));
  }
  return out;
}

// An empty list is written as JSON null rather than [], as the zero-count test sees in the file
// text.
json::Value idList(const std::vector<std::string>& ids) {
  if (ids.empty()) return nullptr;
  json::Array a;
  for (const std::string& id : ids) a.push_back(id);
  return a;
}

// A missing key, null or non-array reads as an empty list and non-string entries are dropped, so a
// null written by idList comes back empty.
std::vector<std::string> readIDList(const json::Value* v) {
  std::vector<std::string> out;
  if (!v || !v->IsArray()) return out;
  for (const json::Value& e : v->AsArray()) {
    if (e.IsString()) out.push_back(e.AsString());
  }
  return out;
}

}  // namespace

// An empty path means the default database in the state directory; any other path is used as
// given.
std::string resolveStoragePath(const std::string& path) {
  return path.empty() ? config::StateDir() + "/orvik.db" : path;
}

// There is one ids file per state directory; each save replaces it, so it lists only the latest
// seed's rows.
std::string demoIDsFilePath() { return config::StateDir() + "/demo-seed-ids.json"; }

// Serialises both lists with two-space indentation and writes them with plain POSIX calls.
base::Status saveDemoIDs(const demoSeedIDs& ids) {
  json::Object o;
  o.Set("trace_ids", idList(ids.trace_ids));
  o.Set("audit_ids", idList(ids.audit_ids));
  std::string text = json::Write(o, {.indent = "  "});
  const std::string path = demoIDsFilePath();
  std::error_code ec;
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  // A missing state directory is created with mode 0700; an existing directory keeps its mode.
  if (!std::filesystem::exists(dir, ec)) {
    std::filesystem::create_directories(dir, ec);
    if (ec) return base::New("create directory: " + ec.message());
    ::chmod(dir.c_str(), 0700);
  }
  // O_TRUNC discards earlier ids; O_NOFOLLOW makes open fail when the final path component is a
  // symlink.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return base::PathError("open", path, errno);
  size_t off = 0;
  // write may accept fewer bytes than asked, so off advances until every byte is written, and a
  // call interrupted by a signal is retried.
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // errno is saved before close, which may overwrite it.
      int e = errno;
      ::close(fd);
      return base::PathError("write", path, e);
    }
    off += static_cast<size_t>(n);
  }
  // A failing close is reported as well, since close can report an earlier failed write.
  if (::close(fd) != 0) return base::PathError("close", path, errno);
  return base::Ok();
}

// Any read error, a missing file included, is passed up unchanged; runDemoClean tells the missing
// case apart itself.
base::Result<demoSeedIDs> loadDemoIDs() {
  auto text = base::ReadFile(demoIDsFilePath());
  if (!text) return text.error();
  auto v = json::Parse(*text);
  if (!v) return base::Wrap(v.error(), "parse demo IDs");
  // Valid JSON that is not an object is rejected; inside an object, absent lists read as empty.
  if (!v->IsObject()) return base::New("parse demo IDs: not a JSON object");
  demoSeedIDs ids;
  ids.trace_ids = readIDList(v->AsObject().Find("trace_ids"));
  ids.audit_ids = readIDList(v->AsObject().Find("audit_ids"));
  return ids;
}

// Draws an age from a truncated exponential: x = -ln(1 - (1 - e^-3)u)/3 lies in [0, 1) with
// density proportional to e^-3x, scaled by 7.2e12 to the two-hour span. Recent times are
// likeliest: u = 0 gives now, u = 0.5 gives x ≈ 0.215, about 26 minutes back, and u near 1
// approaches two hours.
base::Time generateTimestamp(std::mt19937_64& rng, base::Time now) {
  const double u = uniform(rng);
  const double offset = -std::log(1.0 - (1.0 - std::exp(-3.0)) * u) / 3.0 * 7.2e12;
  // The offset is never negative, so the result is never after now.
  return now - base::Duration(static_cast<int64_t>(offset));
}

// count counts steps, not events, since guardrail groups add two to four events per step; count of
// zero or less yields an empty list. Each step gets its own timestamp and a fresh trace id.
std::vector<demoEvent> generateDemoEvents(int count, std::mt19937_64& rng, base::Time now) {
  std::vector<demoEvent> out;
  for (int i = 0; i < count; ++i) {
    base::Time t = generateTimestamp(rng, now);
    for (demoEvent& ev : generateStep(rng, t, base::NewUUID())) out.push_back(std::move(ev));
  }
  return out;
}

base::Status demoSeed(const base::Context& ctx, storage::sqlite::Store& store, const std::vector<demoEvent>& items,
                      demoSeedResult& result) {
  // Items are stored in order and the loop stops at the first failure, leaving earlier rows in
  // place.
  for (const demoEvent& ev : items) {
    // The marker goes first: a sync pass running meanwhile never sees the
    // row without it.
    std::vector<std::string> trace_ids;
    // An event without a trace passes an empty trace list, so only its audit id is marked.
    if (ev.trace) trace_ids.push_back(ev.trace->ID);
    if (auto st = store.MarkLocalOnly(ctx, trace_ids, {ev.audit.ID}); !st) return st;
    if (ev.trace) {
      // The store calls take mutable records, so each is copied; the recorded id is read from the
      // copy after a successful store.
      storage::TraceRecord tr = *ev.trace;
      if (auto st = store.StoreTrace(ctx, tr); !st) return base::Wrap(st.error(), "store trace");
      // An id is appended only after its row is stored, so on failure result lists exactly what
      // was written, including a trace stored before its audit event failed.
      result.ids.trace_ids.push_back(tr.ID);
    }
    storage::AuditEvent ae = ev.audit;
    if (auto st = store.StoreAudit(ctx, ae); !st) return base::Wrap(st.error(), "store audit event");
    result.ids.audit_ids.push_back(ae.ID);
    ++result.items;
    // Counted per audit event type; runDemoSeed's summary lines read these counts.
    ++result.by_type[ae.EventType];
  }
  return base::Ok();
}

int runDemoSeed(const std::string& storage_path, int count, const std::function<void(std::string_view)>& out,
                const std::function<void(std::string_view)>& err) {
  // Zero is allowed and seeds nothing; a negative count exits 1 before the store is opened.
  if (count < 0) {
    err(styles::ErrorStyle.Render("Error: --count must be 0 or more") + "\n");
    return 1;
  }
  auto store = storage::sqlite::New({.Path = resolveStoragePath(storage_path)});
  if (!store) {
    err(styles::ErrorStyle.Render("Failed to open storage: " + store.error().message()) + "\n");
    return 1;
  }
  const base::Context ctx = base::Context::Background();
  // Closes the store before reporting, so every error path after opening leaves it closed.
  auto fail = [&](const base::Error& e) {
    (void)(*store)->Close();  // the failure being reported matters more than a close error
    err(styles::ErrorStyle.Render("Error: " + e.message()) + "\n");
    return 1;
  };
  // A migration failure stops the run before any event is generated or stored.
  if (auto st = (*store)->Migrate(ctx); !st) return fail(base::Wrap(st.error(), "migrate storage"));
  // Seeded from the clock, so each run produces different data; tests pass fixed seeds to
  // generateDemoEvents instead.
  std::mt19937_64 rng(static_cast<uint64_t>(base::Now().time_since_epoch().count()));
  std::vector<demoEvent> items = generateDemoEvents(count, rng, base::Now());
  demoSeedResult result;
  base::Status seeded = demoSeed(ctx, **store, items, result);
  // The ids are saved whatever happened, so --clean can remove every row
  // that did get written.
  if (auto st = saveDemoIDs(result.ids); !st) {
    err(styles::WarningStyle.Render("Warning: could not save demo IDs for cleanup: " + st.error().message()) + "\n");
  }
  if (!seeded) return fail(seeded.error());
  (void)(*store)->Close();  // every row is committed; nothing is lost on a close error
  auto n = [&](std::initializer_list<const char*> types) {
    int total = 0;
    // A type never seen has no by_type entry and counts as zero; at() runs only after count() has
    // found the key.
    for (const char* t : types) total += result.by_type.count(t) ? result.by_type.at(t) : 0;
    return total;
  };
  // Traces and audit events are the stored id counts; items always equals the audit count, while
  // traces are fewer because only two kinds carry one.
  std::string text = styles::SuccessStyle.Render("✓") +
                     fmt::format(" Seeded {} demo events ({} traces, {} audit events)\n", result.items,
                                 result.ids.trace_ids.size(), result.ids.audit_ids.size());
  // Allowed calls combine tool_call and resource_read events.
  text += styles::Bullet(fmt::format("{} tool calls (allowed)", n({"tool_call", "resource_read"}))) + "\n";
  text += styles::Bullet(fmt::format("{} policy denials", n({"policy_deny"}))) + "\n";
  text += styles::Bullet(fmt::format("{} guardrail evaluations", n({"guardrail"}))) + "\n";
  text += styles::Bullet(fmt::format("{} governance blocks", n({"governance"}))) + "\n";
  text += styles::Bullet(fmt::format("{} auth failures", n({"auth_failure"}))) + "\n";
  text += styles::Bullet(fmt::format("{} errors", n({"error"}))) + "\n\n";
  text += styles::FaintStyle.Render("  Demo events stay on this device; they are never uploaded to Orvik Hub.") + "\n";
  text += styles::FaintStyle.Render("  Run \"orvik demo seed --clean\" to remove demo data.") + "\n";
  out(text);
  return 0;
}

int runDemoClean(const std::string& storage_path, const std::function<void(std::string_view)>& out,
                 const std::function<void(std::string_view)>& err) {
  const std::string path = resolveStoragePath(storage_path);
  // No ids file means nothing was seeded or it was already cleaned, and the run exits 0; a file
  // that exists but fails to read or parse exits 1.
  auto ids = loadDemoIDs();
  if (!ids) {
    if (!base::PathExists(demoIDsFilePath())) {
      out(styles::FaintStyle.Render("No demo data to clean up.") + "\n");
      return 0;
    }
    err(styles::ErrorStyle.Render("Failed to load demo IDs: " + ids.error().message()) + "\n");
    return 1;
  }
  // A zero-count seed leaves a file with two null lists, which read as empty here, so the store is
  // never opened.
  if (ids->trace_ids.empty() && ids->audit_ids.empty()) {
    out(styles::FaintStyle.Render("No demo data to clean up.") + "\n");
    return 0;
  }
  auto store = storage::sqlite::New({.Path = path});
  if (!store) {
    err(styles::ErrorStyle.Render("Failed to open storage: " + store.error().message()) + "\n");
    return 1;
  }
  const base::Context ctx = base::Context::Background();
  auto fail = [&](const base::Error& e) {
    (void)(*store)->Close();  // the failure being reported matters more than a close error
    err(styles::ErrorStyle.Render("Error: " + e.message()) + "\n");
    return 1;
  };
  if (auto st = (*store)->Migrate(ctx); !st) return fail(base::Wrap(st.error(), "migrate storage"));
  // Deletes only the listed ids; deleted is the number of rows removed, which the test expects to
  // equal trace plus audit ids.
  auto deleted = (*store)->DeleteByIDs(ctx, ids->trace_ids, ids->audit_ids);
  if (!deleted) return fail(base::Wrap(deleted.error(), "delete demo data"));
  std::error_code ec;
  std::filesystem::remove(demoIDsFilePath(), ec);  // a leftover file only lists ids that are gone
  (void)(*store)->Close();  // the rows are deleted; a close error changes nothing on disk
  out(styles::SuccessStyle.Render("✓") + fmt::format(" Removed {} demo events\n", *deleted));
  return 0;
}

// Builds the hidden demo command with one seed subcommand; --clean switches seed to removal rather
// than adding a separate subcommand.
std::unique_ptr<cmdline::Command> DemoCmd() {
  auto demo = cmdline::NewCommand({
      .use = "demo",
      .short_help = "Demo utilities for testing and presentations",
      .hidden = true,
  });
  struct Flags {
    std::string storage;
    bool clean = false;
    int count = 50;
  };
  // Shared with the run lambda so the storage the flags bind to outlives this function.
  auto flags = std::make_shared<Flags>();
  auto seed = cmdline::NewCommand({
      .use = "seed",
      .short_help = "Generate realistic demo security events",
      .long_help = "Seed the local SQLite database with realistic MCP security events\n"
                   "for demos and testing. Events include tool calls, policy denials,\n"
                   "auth failures, and errors spread over the last 2 hours.\n"
                   "\n"
                   "Demo data is tagged so it can be cleanly removed with --clean.",
      .example = "  # Generate 50 demo events\n"
                 "  orvik demo seed\n"
                 "\n"
                 "  # Generate 100 events\n"
                 "  orvik demo seed --count 100\n"
                 "\n"
                 "  # Remove all demo data\n"
                 "  orvik demo seed --clean",
      .run = [flags](cmdline::Command& c, const std::vector<std::string>&) -> base::Status {
        // Forward text to the command's own output and error streams.
        auto out = [&c](std::string_view t) { c.Out(t); };
        auto err = [&c](std::string_view t) { c.Err(t); };
        int code = flags->clean ? runDemoClean(flags->storage, out, err)
                                : runDemoSeed(flags->storage, flags->count, out, err);
        // run can only return a Status, so a non-zero exit code ends the process through
        // std::exit, and success returns Ok.
        if (code != 0) std::exit(code);
        return base::Ok();
      },
  });
  seed->StringFlag(&flags->storage, "storage", "s", "", "Path to SQLite storage file");
  seed->BoolFlag(&flags->clean, "clean", "", false, "Remove previously seeded demo data");
  // The default of 50 here matches the Flags initializer.
  seed->IntFlag(&flags->count, "count", "n", 50, "Number of events to generate");
  demo->AddCommand(std::move(seed));
  return demo;
}

}  // namespace orvik::cli::commands
