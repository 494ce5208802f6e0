/*
 * Guards data flow between the tools of one session. EvaluateResponse extracts strings from a tool
 * call, resource read or prompt get response and records them in a shared isolation tracker under
 * the session. Evaluate then checks a later request's argument strings against those recorded
 * values, and checks the tracker's last chain step against a configured from/to blocklist. Both
 * paths read the guardrail's switches through CommonEntry, which also refreshes the tracker's
 * session lifetime. An evaluator is built by NewContentFlowEvaluator from options that may inject
 * a tracker and a clock.
 */
#include "src/engine/contentflow_evaluator.h"

#include <algorithm>
#include <cmath>

#include "lib/json/json.h"
#include "lib/log/log.h"
#include "lib/mcp/protocol.h"

namespace orvik::engine {

namespace {

// Configured lifetimes are clamped to 1 through kMaxSessionTTLSeconds, and the default is used
// when the value is missing or not a number.
constexpr int64_t kDefaultSessionTTLSeconds = 300;
constexpr int64_t kMaxSessionTTLSeconds = 86400;
constexpr int64_t kDefaultWithinSeconds = 300;
// Separator placed between the from and to parts of chain messages and rule labels.
constexpr const char* kArrow = "\xE2\x86\x92";

// Only these request types carry content worth scanning or recording; every other type is allowed
// untouched.
bool DataBearing(const pipeline::Request& r) {
  return r.Type == pipeline::kRequestTypeToolCall || r.Type == pipeline::kRequestTypeResourceRead ||
         r.Type == pipeline::kRequestTypePromptGet;
}

// A switch that is present but not a boolean counts as on.
bool SwitchOn(const ActiveGuardrail& g, std::string_view key) {
  // A missing key also counts as on, so only an explicit false turns a switch off.
  const json::Value* v = g.ConfigValue(key);
  if (!v || !v->IsBool()) return true;
  return v->AsBool();
}

// Non-numbers give nullopt; integers pass exactly; other numbers truncate toward zero and saturate
// at plus or minus 9e18, e.g. 2.9 gives 2, -2.9 gives -2 and 1e20 gives 9e18.
std::optional<int64_t> Truncated(const json::Value& v) {
  if (!v.IsNumber()) return std::nullopt;
  if (auto i = v.AsInt64()) return *i;
  double d = std::trunc(v.AsDouble().value_or(0));
  if (d > 9e18) return int64_t(9e18);
  if (d < -9e18) return int64_t(-9e18);
  return static_cast<int64_t>(d);
}

int64_t SessionTTLSeconds(const ActiveGuardrail& g) {
  const json::Value* v = g.ConfigValue("content_flow_session_ttl_seconds");
  int64_t ttl = kDefaultSessionTTLSeconds;
  if (v) {
    if (auto n = Truncated(*v)) ttl = *n;
  }
  // For example, 0 or -5 becomes 1, and 100000 becomes 86400.
  return std::clamp<int64_t>(ttl, 1, kMaxSessionTTLSeconds);
}

const json::Array* Blocklist(const ActiveGuardrail& g) {
  const json::Value* v = g.ConfigValue("tool_sequence_blocklist");
  // A non-array or empty list is treated as no blocklist at all.
  if (!v || !v->IsArray() || v->AsArray().empty()) return nullptr;
  return &v->AsArray();
}

struct Common {
  bool detection;
  const json::Array* blocklist;
};

// CommonEntry reads the switches and applies the session lifetime; nullopt
// means the guardrail has nothing to do.
std::optional<Common> CommonEntry(isolation::Tracker& t, const ActiveGuardrail& g) {
  Common c{SwitchOn(g, "detect_cross_tool_content"), Blocklist(g)};
  // The TTL is set only when at least one feature is active; it is reapplied on every call, so the
  // tracker follows the lifetime of the guardrail evaluated most recently.
  if (!c.detection && !c.blocklist) return std::nullopt;
  t.SetTTL(std::chrono::seconds(SessionTTLSeconds(g)));
  return c;
}

log::Attrs Where(const pipeline::Request& r, std::optional<base::Error> err = std::nullopt) {
  log::Attrs a{{"server", r.Upstream}, {"tool", r.ToolName}};
  if (err) a.push_back({"error", *err});
  return a;
}

Decision Allow(bool partial = false) {
  Decision d;
  d.Action = kActionAllow;
  d.ScannedPartial = partial;
  return d;
}

// rawRequestDataSurface: the arguments (tool call, prompt get) or the URI
// (resource read) of the raw request, as JSON text; nullopt without one.
struct Surface {
  std::optional<std::string> text;
  bool decode_failed = false;
};
// An empty raw request, missing params or null params give neither text nor a failure, so the
// caller falls back to the parsed request fields. Arguments are written back to JSON and the URI
// is quoted as a JSON string, so one extractor handles both.
Surface rawRequestDataSurface(const pipeline::Request& r) {
  Surface s;
  if (r.RawRequest.empty()) return s;
  auto raw = json::Parse(r.RawRequest);
  if (!raw || !raw->IsObject()) {
    s.decode_failed = true;
    return s;
  }
  const json::Value* params = raw->Find("params");
  if (!params) return s;
  if (!params->IsObject()) {
    if (!params->IsNull()) s.decode_failed = true;
    return s;
  }
  if (r.Type == pipeline::kRequestTypeToolCall || r.Type == pipeline::kRequestTypePromptGet) {
    const json::Value* args = params->Find("arguments");
    if (args && !args->IsNull()) s.text = json::Write(*args);
  } else if (r.Type == pipeline::kRequestTypeResourceRead) {
    const json::Value* uri = params->Find("uri");
    if (uri && uri->IsString() && !uri->AsString().empty()) s.text = json::QuoteString(uri->AsString());
  }
  return s;
}

struct Candidates {
  std::vector<std::string> values;
  bool partial = false;
};

// Raw request text wins; the parsed ToolParams, PromptParams or ResourceURI are used only when the
// raw surface yields no text, including after a decode failure, which is logged but not fatal.
Candidates RequestCandidates(const pipeline::Request& r) {
  Candidates c;
  Surface s = rawRequestDataSurface(r);
  if (s.decode_failed) {
    log::Default().Warn("isolation: invalid request JSON; skipping raw taint scan",
                        Where(r, base::New("raw request is not a JSON-RPC request object")));
  }
  auto take = [&](std::string_view text, const char* message) {
    auto ex = isolation::ExtractRequestStringsFromJSON(text);
    if (!ex) {
      log::Default().Warn(message, Where(r, ex.error()));
      return;
    }
    // Assignment rather than append is sufficient because take runs at most once per request.
    c.values = std::move(ex->values);
    c.partial = ex->partial;
  };
  if (s.text) {
    take(*s.text, "isolation: invalid request arguments; skipping raw taint scan");
  } else if (r.Type == pipeline::kRequestTypeToolCall) {
    if (!r.ToolParams.empty()) take(r.ToolParams, "isolation: invalid tool params; skipping taint scan");
  } else if (r.Type == pipeline::kRequestTypePromptGet) {
    if (!r.PromptParams.empty()) take(r.PromptParams, "isolation: invalid prompt params; skipping taint scan");
  } else if (r.Type == pipeline::kRequestTypeResourceRead) {
    if (!r.ResourceURI.empty()) take(json::QuoteString(r.ResourceURI), "isolation: invalid resource uri JSON; skipping taint scan");
  }
  if (c.partial) {
    log::Default().Warn("isolation: request scan hit byte budget; match set may be incomplete", Where(r));
  }
  return c;
}

std::optional<Decision> evaluateContentDetection(isolation::Tracker& t, const pipeline::Request& r,
                                                 const ActiveGuardrail& g, bool* partial) {
  const json::Value* sw = g.ConfigValue("detect_cross_tool_content");
  // Same rule as SwitchOn: only an explicit false disables detection.
  if (sw && sw->IsBool() && !sw->AsBool()) return std::nullopt;
  Candidates c = RequestCandidates(r);
  *partial = c.partial;
  if (c.values.empty()) return std::nullopt;
  const json::Value* exempt = g.ConfigValue("same_server_exempt");
  // Exemption is on unless same_server_exempt is explicitly false; when off, an empty upstream is
  // passed to the tracker instead of the request's.
  bool exempt_on = !(exempt && exempt->IsBool() && !exempt->AsBool());
  auto hits = t.TaintedValues(r.SessionID(), c.values, exempt_on ? r.Upstream : "");
  if (hits.empty()) return std::nullopt;
  Decision d;
  d.Action = kActionBlock;
  for (const auto& h : hits) {
    // The match carries the text as the request holds it, so that a
    // redacting guardrail replaces what was actually copied.
    d.Matches.push_back({"tool_params", "", h.Found, "cross-tool-taint:" + h.Source.Server + "." + h.Source.Tool});
  }
  // The message names only the first hit, while Matches lists every hit.
  d.Message = fmt::format("content from {}.{} flowed into {}.{} arguments in the same session", hits[0].Source.Server,
                          hits[0].Source.Tool, r.Upstream, r.ToolName);
  d.ScannedPartial = c.partial;
  return d;
}

std::optional<Decision> evaluateSequenceBlocklist(isolation::Tracker& t, const pipeline::Request& r,
                                                  const json::Array* blocklist, base::Time now) {
  if (!blocklist) return std::nullopt;
  // Only the chain's last step is compared, and rules are tried in blocklist order with the first
  // match returning; entries that are not objects or lack non-empty from/to strings are skipped.
  auto chain = t.Chain(r.SessionID());
  if (chain.empty()) return std::nullopt;
  const isolation::ChainStep& last = chain.back();
  for (const auto& item : *blocklist) {
    if (!item.IsObject()) continue;
    const json::Value* from = item.Find("from");
    const json::Value* to = item.Find("to");
    if (!from || !from->IsString() || from->AsString().empty() || !to || !to->IsString() || to->AsString().empty()) {
      continue;
    }
    int64_t within = kDefaultWithinSeconds;
    if (const json::Value* w = item.Find("within_seconds")) {
      if (auto n = Truncated(*w)) within = *n;
    }
    if (!matchChainPattern(last.Server, last.Tool, from->AsString())) continue;
    if (!matchChainPattern(r.Upstream, r.ToolName, to->AsString())) continue;
    // A non-positive window or a zero timestamp always matches. For example, a last step 200
    // seconds ago blocks with the default 300 seconds but not with within_seconds set to 100.
    bool in_window = within <= 0 || last.Timestamp == base::kZeroTime ||
                     now - last.Timestamp <= std::chrono::seconds(within);
    if (!in_window) continue;
    Decision d;
    d.Action = kActionBlock;
    std::string from_to = fmt::format("{}.{} {} {}.{}", last.Server, last.Tool, kArrow, r.Upstream, r.ToolName);
    d.Matches.push_back({"chain", "", from_to, fmt::format("chain-rule:{}{}{}", from->AsString(), kArrow, to->AsString())});
    d.Message = fmt::format("forbidden tool-call sequence detected: {}.{} followed by {}.{} (rule: {} {} {})",
                            last.Server, last.Tool, r.Upstream, r.ToolName, from->AsString(), kArrow, to->AsString());
    return d;
  }
  return std::nullopt;
}

struct ResponseValues {
  std::vector<std::string> values;
  bool partial = false;
};

// A raw response is used exclusively; otherwise both an encoded tool result and an encoded
// resource result are scanned, appending values and ORing their partial flags.
ResponseValues extractResponseValues(const pipeline::Request& r, const pipeline::Response& p) {
  ResponseValues out;
  auto take = [&](std::string_view text, const char* message) {
    auto ex = isolation::ExtractResponseStringsFromJSON(text);
    if (!ex) {
      log::Default().Warn(message, Where(r, ex.error()));
      return;
    }
    out.partial = out.partial || ex->partial;
    for (auto& v : ex->values) out.values.push_back(std::move(v));
  };
  if (!p.RawResponse.empty()) {
    take(p.RawResponse, "isolation: skip taint extraction, invalid response JSON");
    return out;
  }
  if (const auto* tr = std::any_cast<std::shared_ptr<mcp::CallToolResult>>(&p.ToolResult); tr && *tr) {
    take(json::Write(mcp::Encode(**tr)), "isolation: skip taint extraction, invalid marshaled response JSON");
  }
  if (const auto* rr = std::any_cast<std::shared_ptr<mcp::ReadResourceResult>>(&p.ResourceResult); rr && *rr) {
    take(json::Write(mcp::Encode(**rr)), "isolation: skip taint extraction, invalid marshaled response JSON");
  }
  return out;
}

}  // namespace

bool matchChainPattern(const std::string& server, const std::string& tool, const std::string& pattern) {
  size_t dot = pattern.find('.');
  // Patterns have the form server.tool with both sides non-empty; a pattern with no dot or an
  // empty side never matches.
  if (dot == std::string::npos || dot == 0 || dot == pattern.size() - 1) return false;
  // Splitting at the first dot lets the tool part hold dots: "a.b.c" means server "a" and tool
  // "b.c". Either side may be "*" to match anything, so "*.send" matches send on any server.
  std::string_view sp(pattern.data(), dot);
  std::string_view tp(pattern.data() + dot + 1, pattern.size() - dot - 1);
  bool server_ok = sp == "*" || sp == server;
  bool tool_ok = tp == "*" || tp == tool;
  return server_ok && tool_ok;
}

base::Status ContentFlowEvaluator::Close() {
  if (tracker_) tracker_->Close();
  return base::Ok();
}

base::Result<Decision> ContentFlowEvaluator::Evaluate(const base::Context&, const pipeline::Request& req,
                                                      const ActiveGuardrail& g) {
  // Only request evaluation treats a missing tracker as an error; EvaluateResponse simply allows.
  if (!tracker_) return base::New("contentflow evaluator: nil tracker");
  if (!DataBearing(req)) return Allow();
  auto common = CommonEntry(*tracker_, g);
  if (!common) return Allow();
  bool partial = false;
  // Taint detection runs before the blocklist, so a request that trips both reports the taint
  // block.
  if (auto d = evaluateContentDetection(*tracker_, req, g, &partial)) return *d;
  if (auto d = evaluateSequenceBlocklist(*tracker_, req, common->blocklist, Now())) return *d;
  return Allow(partial);
}

base::Result<Decision> ContentFlowEvaluator::EvaluateResponse(const base::Context&, const pipeline::Request& req,
                                                              const pipeline::Response& resp,
                                                              const ActiveGuardrail& g) {
  if (!tracker_ || !DataBearing(req)) return Allow();
  auto common = CommonEntry(*tracker_, g);
  if (!common) return Allow();
  ResponseValues vals;
  // With detection off nothing is extracted, yet a successful response is still recorded with no
  // values.
  if (common->detection) vals = extractResponseValues(req, resp);
  // An incomplete scan returns before anything is recorded, marking the decision partial and
  // attaching a message.
  if (vals.partial) {
    log::Default().Warn("isolation: response scan hit byte budget, blocking incomplete scan", Where(req));
    Decision d = Allow(true);
    d.Message = "response content scan incomplete: scan budget exceeded";
    return d;
  }
  base::Time now = Now();
  // Successful responses are always recorded with the final flag set; failed ones record only
  // extracted values, and only when detection is on and there is something to record.
  if (resp.Success) {
    tracker_->Record(req.SessionID(), vals.values, {req.Upstream, req.ToolName, now, true});
  } else if (common->detection && !vals.values.empty()) {
    tracker_->RecordValues(req.SessionID(), vals.values, {req.Upstream, req.ToolName, now});
  }
  return Allow();
}

// Options apply in order, so a later WithTracker replaces an earlier one; a fresh tracker is
// created only when no option supplied one.
std::shared_ptr<ContentFlowEvaluator> NewContentFlowEvaluator(std::vector<ContentFlowOption> options) {
  auto e = std::make_shared<ContentFlowEvaluator>(nullptr);
  for (auto& o : options) o(*e);
  if (!e->tracker()) e->SetTracker(isolation::NewTracker());
  return e;
}

ContentFlowOption WithTracker(std::shared_ptr<isolation::Tracker> tracker) {
  return [t = std::move(tracker)](ContentFlowEvaluator& e) { e.SetTracker(t); };
}

}  // namespace orvik::engine

namespace orvik::engine {
// Injects the time source used for recording timestamps and for blocklist windows.
ContentFlowOption WithClock(base::NowFunc now) {
  return [n = std::move(now)](ContentFlowEvaluator& e) { e.SetClock(n); };
}
}  // namespace orvik::engine
