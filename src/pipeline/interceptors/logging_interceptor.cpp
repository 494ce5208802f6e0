/*
 * Writes each call's structured log lines: the request line is logged at once in the request
 * phase, while the response line and the single canonical line go through LogOnceAnswered in the
 * response phase. The factory builds the interceptor on the given logger, or the default logger as
 * it is at that moment, then runs each option on it; options are the only way the canonical logger
 * and tenant fields get set. The canonical line folds in attributes gathered in the request's
 * accumulator metadata, and the response phase then erases that key. Both phases return Ok
 * whatever happens to the lines.
 */
#include "src/pipeline/interceptors/logging_interceptor.h"

#include "lib/base/deferred.h"
#include "src/logging/accumulator.h"

namespace orvik::pipeline::interceptors {

namespace {

// A finished call's lines are written once its answer is out: they never
// fail the call, and formatting and writing them would only delay it. The
// line keeps the attributes taken now.
void LogOnceAnswered(const log::Logger& logger, const base::Context& ctx, log::Level level, const char* msg,
                     log::Attrs attrs) {
  // The lambda copies the logger and context and takes the attributes by move, so the deferred
  // line relies on nothing the caller still owns; mutable is needed to move attrs into Log. msg is
  // kept as a pointer, which the string literals passed here outlive.
  base::Defer([logger, ctx, level, msg, attrs = std::move(attrs)]() mutable {
    logger.Log(ctx, level, msg, std::move(attrs));
  });
}

}  // namespace

LoggingOption WithCanonicalLogger(log::Logger logger) {
  // The option captures the logger by value and writes the field only when it is applied, which
  // NewLoggingInterceptor does.
  return [logger = std::move(logger)](LoggingInterceptor& i) { i.canonicalLogger = logger; };
}

LoggingOption WithTenantInfo(TenantInfo info) {
  return [info = std::move(info)](LoggingInterceptor& i) { i.tenantInfo = info; };
}

std::shared_ptr<LoggingInterceptor> NewLoggingInterceptor(std::optional<log::Logger> logger,
                                                          std::vector<LoggingOption> options) {
  std::shared_ptr<LoggingInterceptor> i(new LoggingInterceptor(logger ? std::move(*logger) : log::Default()));
  // Options run in list order, so with two WithCanonicalLogger options the later one wins.
  for (const auto& opt : options) opt(*i);
  return i;
}

// With the default limit of 1024, a 1024-byte body comes back whole, while a 1500-byte one becomes
// its first 1024 bytes plus "...", 1027 bytes in all.
std::string LoggingInterceptor::BodyText(const std::string& body) const {
  if (body.size() <= maxBodyLength) return body;
  return body.substr(0, maxBodyLength) + "...";
}

base::Status LoggingInterceptor::BeforeRequest(const base::Context& ctx, Request& req) {
  if (!logRequests) return base::Ok();
  log::Attrs attrs;
  // Ten is the most this line can hold: four fixed fields, tool and params, and the four optional
  // fields below.
  attrs.reserve(10);
  attrs.push_back({"request_id", req.ID});
  attrs.push_back({"type", req.Type});
  attrs.push_back({"upstream", req.Upstream});
  attrs.push_back({"method", req.Method});
  if (req.Type == kRequestTypeToolCall) {
    attrs.push_back({"tool", req.ToolName});
    // Params appear only with bodies switched on and when there are any, and BodyText cuts them to
    // the limit.
    if (logBodies && !req.ObservabilityToolParams().empty()) {
      attrs.push_back({"params", BodyText(req.ObservabilityToolParams())});
    }
  } else if (req.Type == kRequestTypePromptGet) {
    attrs.push_back({"prompt", req.PromptName});
    if (logBodies && !req.ObservabilityPromptParams().empty()) {
      attrs.push_back({"params", BodyText(req.ObservabilityPromptParams())});
    }
  } else if (req.Type == kRequestTypeResourceRead) {
    attrs.push_back({"resource", req.ObservabilityResourceURI()});
  }
  if (!req.Principal.empty()) attrs.push_back({"principal", req.Principal});
  if (!req.ClientID.empty()) attrs.push_back({"client_id", req.ClientID});
  if (!req.ClientVersion.empty()) attrs.push_back({"client_version", req.ClientVersion});
  if (!req.TraceID.empty()) attrs.push_back({"trace_id", req.TraceID});
  logger.InfoContext(ctx, "MCP request", std::move(attrs));
  return base::Ok();
}

base::Status LoggingInterceptor::AfterResponse(const base::Context& ctx, Request& req, Response& resp) {
  // Failure is judged on Success alone; the error field is added only when an error is actually
  // attached.
  bool failed = !resp.Success;
  if (logResponses) {
    log::Attrs attrs;
    // Eight covers the five fixed fields plus error, response and trace_id.
    attrs.reserve(8);
    attrs.push_back({"request_id", req.ID});
    attrs.push_back({"type", req.Type});
    attrs.push_back({"upstream", req.Upstream});
    attrs.push_back({"duration", resp.Duration});
    attrs.push_back({"success", resp.Success});
    if (failed && resp.Error) attrs.push_back({"error", resp.ObservabilityErrorText()});
    if (logBodies && !resp.ObservabilityRawResponse().empty()) {
      attrs.push_back({"response", BodyText(resp.ObservabilityRawResponse())});
    }
    if (!req.TraceID.empty()) attrs.push_back({"trace_id", req.TraceID});
    LogOnceAnswered(logger, ctx, failed ? log::Level::kWarn : log::Level::kInfo, "MCP response", std::move(attrs));
  }
  // Runs whether or not response lines are on; the canonical line is switched only by having a
  // canonical logger.
  Canonical(ctx, req, resp);
  // Emitted (or not) either way; the trace record must not carry it.
  req.Metadata.erase(logging::kAccumulatorKey);
  return base::Ok();
}

void LoggingInterceptor::Canonical(const base::Context& ctx, Request& req, Response& resp) const {
  if (!canonicalLogger) return;
  bool failed = !resp.Success;
  log::Level level = failed ? log::Level::kWarn : log::Level::kInfo;
  // Checked before about twenty attributes are built, so a level the canonical logger filters out
  // costs nothing more.
  if (!canonicalLogger->Enabled(ctx, level)) return;
  log::Attrs attrs;
  attrs.reserve(20);
  attrs.push_back({"canonical", true});
  attrs.push_back({"request_id", req.ID});
  attrs.push_back({"trace_id", req.TraceID});
  attrs.push_back({"operation", req.Type});
  if (req.Type == kRequestTypeToolCall) {
    attrs.push_back({"name", req.ToolName});
  } else if (req.Type == kRequestTypePromptGet) {
    attrs.push_back({"name", req.PromptName});
  } else if (req.Type == kRequestTypeResourceRead) {
    attrs.push_back({"name", req.ObservabilityResourceURI()});
  } else {
    attrs.push_back({"name", req.Method});
  }
  attrs.push_back({"upstream", req.Upstream});
  attrs.push_back({"method", req.Method});
  attrs.push_back({"status", failed ? "error" : "success"});
  // Fractional milliseconds: 1,999,999 ns gives 1.999999 here, where the audit event truncates the
  // same duration to 1.
  attrs.push_back({"duration_ms", static_cast<double>(resp.Duration.count()) / 1e6});
  if (failed && resp.Error) attrs.push_back({"error", resp.ObservabilityErrorText()});
  auto text = [&](const char* key, const std::string& v) {
    if (!v.empty()) attrs.push_back({key, v});
  };
  text("principal", req.Principal);
  text("user_id", req.UserID);
  text("client_id", req.ClientID);
  text("client_version", req.ClientVersion);
  text("service", tenantInfo.Service);
  text("gateway_id", tenantInfo.GatewayID);
  text("workspace_id", tenantInfo.WorkspaceID);
  text("org_id", tenantInfo.OrgID);
  // Accumulator attributes get an attr_ prefix, so key region becomes attr_region and none can
  // clash with the fixed fields above.
  if (auto acc = logging::FromMetadata(req.Metadata)) {
    for (auto& a : acc->Attrs()) attrs.push_back({"attr_" + a.key, std::move(a.value)});
  }
  LogOnceAnswered(*canonicalLogger, ctx, level, "canonical", std::move(attrs));
}

}  // namespace orvik::pipeline::interceptors
