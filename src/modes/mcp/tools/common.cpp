/*
 * Shared building blocks for the management tools: error results, detection of hosted requests,
 * audit recording for lifecycle changes, text sanitizing for the agent, JSON schema helpers,
 * argument decoding and tool registration. Tool handlers decode their input with DecodeArgs,
 * describe themselves through Declare, ObjectSchema and Prop, and register through
 * AddManagementTool. InstallManagementTools queues each register function exactly once for the
 * front to run. Audit helpers record on a detached, time-limited context, so a cancelled call
 * still leaves its event.
 */
#include <algorithm>
#include <cctype>
#include <chrono>
#include <mutex>

#include "lib/log/log.h"
#include "src/clients/reported_name.h"
#include "src/core/aggregator.h"
#include "src/modes/mcp/tools/internal.h"
#include "src/observability/events.h"
#include "src/pipeline/request.h"
#include "src/serveradd/serveradd.h"

namespace orvik::mcptools {

// Marks the result as a tool error while still carrying text the agent can read.
mcp::CallToolResult errResult(std::string text) {
  return mcp::CallToolResult{.content = {mcp::Content::Text(std::move(text))}, .is_error = true};
}

// A request counts as hosted only when all five hosted dependencies are present, a hub base URL is
// set, and the context carries a tenant with a workspace ID. Any gap sends the caller down the
// local path.
bool isHostedRequest(const base::Context& ctx, const Dependencies& deps) {
  if (!deps.UpstreamOAuth || !deps.UpstreamCreds || !deps.Profiles || !deps.Discovery || !deps.DCR) return false;
  if (deps.HubBaseURL.empty()) return false;
  auto tenant = pipeline::TenantFromContext(ctx);
  return tenant && !tenant->WorkspaceID.empty();
}

// Names the client for audit events from its sanitized reported name and version. Name 'editor'
// with version '2.1' gives 'editor/2.1', and a missing version gives 'editor'. No client info, or
// a name that sanitizes to empty, gives 'mcp-client'.
std::string lifecyclePrincipal(const base::Context& ctx) {
  auto info = pipeline::ClientInfoFromContext(ctx);
  if (!info) return "mcp-client";
  std::string name = clients::SanitizeReportedName(info->Name);
  std::string version = clients::SanitizeReportedName(info->Version);
  if (name.empty()) return "mcp-client";
  if (version.empty()) return name;
  return name + "/" + version;
}

// Detaches from the caller's cancellation so an audit write still completes after the tool call is
// cancelled, and bounds the write at 10 seconds. The caller must run the returned function when
// done so the timeout is released.
std::pair<base::Context, std::function<void()>> lifecycleAuditContext(const base::Context& ctx) {
  auto made = base::WithTimeout(base::WithoutCancel(ctx), std::chrono::seconds(10));
  base::CancelFunc cancel = made.second;
  return {made.first, [cancel] { cancel(); }};
}

void recordLifecycleConfigChange(const base::Context& ctx, const std::string& action, const std::string& name,
                                 const std::string& reason, const std::map<std::string, json::Value>& details,
                                 const Dependencies& deps) {
  if (!deps.EventRecorder) return;
  // The details are copied so the caller's map stays untouched. The 'server' key is set afterwards
  // and overrides any value the caller supplied.
  observability::DetailsMap copy = details;
  copy["server"] = json::Value(name);
  auto [audit, release] = lifecycleAuditContext(ctx);
  observability::Event ev{.Type = "config_change",
                          .Severity = "info",
                          .Upstream = name,
                          .Action = action,
                          .Principal = lifecyclePrincipal(ctx),
                          .Outcome = "success",
                          .Reason = reason,
                          .Details = std::move(copy)};
  // A failed audit write is only logged, since the lifecycle change itself has already happened.
  if (auto st = deps.EventRecorder->Record(audit, std::move(ev)); !st) {
    log::Warn("could not record lifecycle config-change audit event",
              {{"action", action}, {"server", name}, {"error", st.error().message()}});
  }
  release();
}

// The disconnect is recorded with the principal 'system', while the client that asked for it goes
// into details as initiated_by.
void recordLifecycleDisconnect(const base::Context& ctx, const std::string& name, const std::string& reason,
                               const Dependencies& deps) {
  if (!deps.EventRecorder) return;
  auto [audit, release] = lifecycleAuditContext(ctx);
  std::string principal = lifecyclePrincipal(ctx);
  observability::Event ev{.Type = "upstream_disconnect",
                          .Severity = "info",
                          .Upstream = name,
                          .Action = "disconnect",
                          .Principal = "system",
                          .Outcome = "success",
                          .Reason = reason,
                          .Details = {{"initiated_by", json::Value(principal)}}};
  if (auto st = deps.EventRecorder->Record(audit, std::move(ev)); !st) {
    log::Warn("could not record lifecycle disconnect audit event", {{"server", name}, {"error", st.error().message()}});
  }
  release();
}

// Disconnecting a connector that is not connected counts as success and yields a null client; any
// other error is passed on unchanged.
base::Result<std::shared_ptr<mcpfront::UpstreamClient>> disconnectLive(const base::Context& ctx,
                                                                       const std::string& name,
                                                                       mcpfront::AggregatorAPI& agg) {
  auto r = agg.DisconnectUpstream(ctx, name);
  if (r) return r;
  if (base::Is(r.error(), core::ErrUpstreamNotConnected)) return std::shared_ptr<mcpfront::UpstreamClient>();
  return r.error();
}

// Copies text for the agent, dropping C0 controls, DEL and two-byte C1 controls, and stops before
// max_bytes would be exceeded. Each character's length comes from its lead byte, and a byte that
// is not a valid lead is copied as a single byte. A sequence cut off at the end of the input stops
// the copy. With max_bytes 4, 'ab' followed by a three-byte character keeps only 'ab', because 2 +
// 3 exceeds 4.
std::string SanitizeForModel(std::string_view text, size_t max_bytes) {
  std::string out;
  out.reserve(std::min(text.size(), max_bytes));
  for (size_t i = 0; i < text.size();) {
    unsigned char c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) {  // C0 controls and DEL, escapes included
      ++i;
      continue;
    }
    if (c == 0xc2 && i + 1 < text.size()) {  // C1 controls, U+0080..U+009F
      unsigned char d = static_cast<unsigned char>(text[i + 1]);
      if (d >= 0x80 && d <= 0x9f) {
        i += 2;
        continue;
      }
    }
    size_t len = c < 0x80 ? 1 : (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xe ? 3 : (c >> 3) == 0x1e ? 4 : 1;
    if (i + len > text.size()) break;
    if (out.size() + len > max_bytes) break;  // never cut a character in two
    out.append(text.substr(i, len));
    i += len;
  }
  return out;
}

// ---- shared building blocks ----

namespace {

// Adapter that lets serveradd report admission decisions through the observability event recorder;
// every call is forwarded with the same arguments.
class EventGovernanceRecorder : public serveradd::GovernanceRecorder {
 public:
  explicit EventGovernanceRecorder(std::shared_ptr<observability::EventRecorder> r) : r_(std::move(r)) {}
  base::Status RecordGovernanceAdmission(const base::Context& ctx, const std::string& server_name,
                                         const std::string& server_identity, const std::string& operation,
                                         const std::string& client_type, const std::string& action,
                                         const std::string& reason, const std::string& rule_name,
                                         const std::string& posture) override {
    return r_->RecordGovernanceAdmission(ctx, server_name, server_identity, operation, client_type, action, reason,
                                         rule_name, posture);
  }

 private:
  std::shared_ptr<observability::EventRecorder> r_;
};

}  // namespace

// When no event recorder is configured, callers receive null and no adapter is built.
std::shared_ptr<serveradd::GovernanceRecorder> GovernanceRecorderFor(const Dependencies& deps) {
  if (!deps.EventRecorder) return nullptr;
  return std::make_shared<EventGovernanceRecorder>(deps.EventRecorder);
}

// Builds an object schema tagged with the front's schema dialect. 'required' is written only when
// at least one name is given.
json::Value ObjectSchema(json::Object properties, std::vector<std::string> required) {
  json::Object schema{{"$schema", json::Value(mcpfront::kJSONSchemaDialect)},
                      {"type", json::Value("object")},
                      {"properties", json::Value(std::move(properties))}};
  if (!required.empty()) {
    json::Array req;
    for (auto& r : required) req.push_back(json::Value(std::move(r)));
    schema.Set("required", json::Value(std::move(req)));
  }
  return json::Value(std::move(schema));
}

// A null description leaves the property with its type alone.
json::Value Prop(const char* type, const char* description) {
  json::Object p{{"type", json::Value(type)}};
  if (description) p.Set("description", json::Value(description));
  return json::Value(std::move(p));
}

namespace {
// Names a value's JSON kind for decode errors; any value not matched by the earlier checks is
// reported as an object.
const char* KindName(const json::Value& v) {
  if (v.IsNull()) return "null";
  if (v.IsBool()) return "bool";
  if (v.IsNumber()) return "number";
  if (v.IsString()) return "string";
  if (v.IsArray()) return "array";
  return "object";
}
}  // namespace

// Fills each field's target from the arguments object. Null arguments decode to nothing, and a
// non-object is an error. A missing or null key leaves its target as it was. Each field uses its
// first non-null target in the order text, flag, integer, strings, list. A type mismatch stops
// decoding with an error naming the field, and targets filled before that point keep their new
// values.
base::Status DecodeArgs(const json::Value& arguments, const std::vector<ArgField>& fields) {
  if (arguments.IsNull()) return base::Ok();
  if (!arguments.IsObject()) {
    return base::New(std::string("invalid arguments: json: cannot unmarshal ") + KindName(arguments) +
                     " into the tool's arguments object");
  }
  const json::Object& obj = arguments.AsObject();
  for (const auto& f : fields) {
    const json::Value* v = obj.Find(f.key);
    if (!v || v->IsNull()) continue;  // null leaves the empty value
    if (f.text) {
      if (!v->IsString()) {
        return base::New("invalid arguments: json: cannot unmarshal " + std::string(KindName(*v)) +
                         " into field " + f.key + " of type string");
      }
      *f.text = v->AsString();
    } else if (f.flag) {
      if (!v->IsBool()) {
        return base::New("invalid arguments: json: cannot unmarshal " + std::string(KindName(*v)) +
                         " into field " + f.key + " of type bool");
      }
      *f.flag = v->AsBool();
    } else if (f.integer) {
      // A number that AsInt64 cannot return as an int64 is rejected the same way as a non-number.
      auto n = v->IsNumber() ? v->AsInt64() : std::nullopt;
      if (!n) {
        return base::New("invalid arguments: json: cannot unmarshal " + std::string(KindName(*v)) +
                         " into field " + f.key + " of type int");
      }
      *f.integer = *n;
    } else if (f.strings) {
      if (!v->IsObject()) {
        return base::New("invalid arguments: json: cannot unmarshal " + std::string(KindName(*v)) +
                         " into field " + f.key + " of type map[string]string");
      }
      // The map and list are built separately and assigned only when every element is a string, so
      // a bad element leaves the target unchanged.
      std::map<std::string, std::string> out;
      for (const auto& m : v->AsObject()) {
        if (!m.value.IsString()) {
          return base::New("invalid arguments: json: cannot unmarshal " + std::string(KindName(m.value)) +
                           " into field " + f.key + "." + m.name + " of type string");
        }
        out[m.name] = m.value.AsString();
      }
      *f.strings = std::move(out);
    } else if (f.list) {
      if (!v->IsArray()) {
        return base::New("invalid arguments: json: cannot unmarshal " + std::string(KindName(*v)) +
                         " into field " + f.key + " of type []string");
      }
      std::vector<std::string> out;
      for (const auto& item : v->AsArray()) {
        if (!item.IsString()) {
          return base::New("invalid arguments: json: cannot unmarshal " + std::string(KindName(item)) +
                           " into field " + f.key + " of type string");
        }
        out.push_back(item.AsString());
      }
      *f.list = std::move(out);
    }
  }
  return base::Ok();
}

// Annotation hints are set only when true, so false hints stay unset rather than being written as
// false. Every tool carries the icons from the dependencies.
mcp::Tool Declare(const Dependencies& deps, std::string name, std::string title, std::string description,
                  json::Value input, std::optional<json::Value> output, Hints hints) {
  mcp::ToolAnnotations ann{.title = title};
  if (hints.read_only) ann.read_only_hint = true;
  if (hints.destructive) ann.destructive_hint = true;
  if (hints.open_world) ann.open_world_hint = true;
  return mcp::Tool{.name = std::move(name),
                   .title = std::move(title),
                   .description = std::move(description),
                   .input_schema = std::move(input),
                   .output_schema = std::move(output),
                   .annotations = std::move(ann),
                   .icons = deps.Icons};
}

// A registration failure is logged and not returned to the caller. The name is copied first
// because tool is moved into AddTool.
void AddManagementTool(const Dependencies& deps, mcp::Tool tool, mcp::ToolHandler handler) {
  std::string name = tool.name;
  if (auto st = deps.Server->AddTool(std::move(tool), std::move(handler)); !st) {
    log::Warn("could not register management tool", {{"tool", name}, {"error", st.error().message()}});
  }
}

// Casting to unsigned char keeps std::isspace defined for bytes above 0x7f.
std::string TrimSpace(std::string_view s) {
  size_t b = 0, e = s.size();
  while (b < e && std::isspace(static_cast<unsigned char>(s[b]))) ++b;
  while (e > b && std::isspace(static_cast<unsigned char>(s[e - 1]))) --e;
  return std::string(s.substr(b, e - b));
}

void InstallManagementTools() {
  static std::once_flag once;
  // call_once keeps repeated calls from queueing the registrars twice.
  std::call_once(once, [] {
    auto& list = mcpfront::ManagementToolRegistrars();
    // Declared in this order.
    list.push_back(registerStatusTool);
    list.push_back(registerMigrateTool);
    list.push_back(registerSearchTool);
    list.push_back(registerAddTool);
    list.push_back(registerReconnectTool);
    list.push_back(registerRemoveTool);
    list.push_back(registerDisableTool);
    list.push_back(registerEnableTool);
    list.push_back(registerServersTool);
    list.push_back(registerServersAppResource);
  });
}

}  // namespace orvik::mcptools
