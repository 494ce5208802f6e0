/*
 * Removes the values that guardrail decisions matched from a request or response, and keeps masked
 * copies for traces and logs. replacementValues gathers the matched values, Replacer swaps each
 * occurrence for kRedactedMarker, and redactWalk applies that to the strings of parsed JSON.
 * redactJSON writes the result with sorted keys and escaped HTML, maskJSON writes it compactly,
 * and both fall back to plain-text replacement when the text is not JSON. The request and response
 * functions share one order: store the masked text, call CaptureOriginalPayload, then store the
 * text that stays in the object.
 */
#include "src/engine/redaction.h"

#include <cstring>
#include <memory>

#include "lib/json/json.h"
#include "lib/log/log.h"
#include "lib/mcp/protocol.h"

namespace orvik::engine {

// Empty values are skipped, since they would match at every position. first_byte_ marks each
// value's first byte so Apply only tries values where one could start.
Replacer::Replacer(std::vector<std::string> values) {
  for (auto& v : values) {
    if (v.empty()) continue;
    first_byte_[static_cast<unsigned char>(v[0])] = true;
    values_.push_back(std::move(v));
  }
}

// Scans left to right. At each position it takes the first value in insertion order that matches,
// not the longest, then resumes after it, so replacements never overlap. For example, values
// {"ab","abc"} on "abcd" give the marker followed by "cd".
std::string Replacer::Apply(std::string_view text) const {
  if (values_.empty()) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t i = 0;
  while (i < text.size()) {
    if (first_byte_[static_cast<unsigned char>(text[i])]) {
      const std::string* hit = nullptr;
      for (const auto& v : values_) {
        // Checking the remaining length first keeps memcmp inside the text near its end.
        if (v.size() <= text.size() - i && std::memcmp(text.data() + i, v.data(), v.size()) == 0) {
          hit = &v;
          break;
        }
      }
      if (hit) {
        out += kRedactedMarker;
        i += hit->size();
        continue;
      }
    }
    out.push_back(text[i]);
    ++i;
  }
  return out;
}

// A plain substring test. redactWalk uses it to leave strings holding no value untouched.
bool Replacer::Contains(std::string_view text) const {
  for (const auto& v : values_) {
    if (text.find(v) != std::string_view::npos) return true;
  }
  return false;
}

// Null decisions and empty match values are skipped. Duplicates are kept.
std::vector<std::string> replacementValues(const std::vector<DecisionPtr>& decisions) {
  std::vector<std::string> out;
  for (const auto& d : decisions) {
    if (!d) continue;
    for (const auto& m : d->Matches) {
      if (!m.Value.empty()) out.push_back(m.Value);
    }
  }
  return out;
}

// Only string values are rewritten. Object keys, numbers, booleans and nulls pass through
// unchanged, so a matched value used as a key stays.
void redactWalk(json::Value& v, const Replacer& r) {
  switch (v.type()) {
    case json::Type::kObject:
      for (auto& m : v.AsObject()) redactWalk(m.value, r);
      break;
    case json::Type::kArray:
      for (auto& e : v.AsArray()) redactWalk(e, r);
      break;
    case json::Type::kString:
      if (r.Contains(v.AsString())) v = json::Value(r.Apply(v.AsString()));
      break;
    default:
      break;
  }
}

namespace {

std::string RewriteJSON(std::string_view text, const Replacer& r, const json::WriteOptions& opts) {
  if (r.empty()) return std::string(text);
  auto v = json::Parse(text);
  // Text that does not parse still gets plain-text replacement, so a value is removed even from
  // malformed input.
  if (!v) return r.Apply(text);
  redactWalk(*v, r);
  return json::Write(*v, opts);
}

json::WriteOptions UpstreamForm() {
  json::WriteOptions o;
  o.sort_keys = true;
  o.escape_html = true;
  return o;
}

}  // namespace

std::string redactJSON(std::string_view text, const Replacer& r) { return RewriteJSON(text, r, UpstreamForm()); }

std::string maskJSON(std::string_view text, const Replacer& r) {
  if (r.empty()) return std::string(text);
  auto v = json::Parse(text);
  if (!v) return r.Apply(text);
  redactWalk(*v, r);
  // Compact keeps every token as it was; only the redacted strings differ.
  return json::Write(*v);
}

void applyRedaction(pipeline::Request& req, const std::vector<DecisionPtr>& decisions, const SecretMasker* masker) {
  // With no matched values the request is left exactly as it was. Otherwise the fields are moved
  // out so the unmasked originals feed both the masked copies and the redacted forms.
  Replacer r(replacementValues(decisions));
  if (r.empty()) return;
  std::string tool_params = std::move(req.ToolParams);
  std::string prompt_params = std::move(req.PromptParams);
  std::string raw = std::move(req.RawRequest);
  std::string uri = std::move(req.ResourceURI);

  // The copies that traces and logs read are taken from a masked form of
  // what the agent sent: the agent's layout stays, the redacted values do
  // not. A copy taken earlier (first capture wins) is left alone.
  auto copy = [&](const std::string& text) {
    if (text.empty()) return std::string();
    std::string m = maskJSON(text, r);
    return masker ? masker->MaskJSON(m) : m;
  };
  req.ToolParams = copy(tool_params);
  req.PromptParams = copy(prompt_params);
  req.RawRequest = copy(raw);
  // The resource URI is not JSON, so it gets plain replacement, then the secret masker when one is
  // given.
  req.ResourceURI = uri.empty() ? "" : r.Apply(uri);
  if (masker) req.ResourceURI = masker->Mask(req.ResourceURI);
  // The capture must run while the request holds the masked copies. Afterwards each field is
  // replaced by its redacted form in the sorted layout.
  req.CaptureOriginalPayload();

  req.ToolParams = tool_params.empty() ? "" : redactJSON(tool_params, r);
  req.PromptParams = prompt_params.empty() ? "" : redactJSON(prompt_params, r);
  req.RawRequest = raw.empty() ? "" : redactJSON(raw, r);
  req.ResourceURI = uri.empty() ? "" : r.Apply(uri);
}

void maskObservedRequest(pipeline::Request& req, const SecretMasker& masker) {
  // Nothing is captured when no field holds a secret. Otherwise masked copies are captured and the
  // originals restored, so the request's own contents do not change.
  if (!masker.Finds(req.ToolParams) && !masker.Finds(req.PromptParams) && !masker.Finds(req.RawRequest) &&
      !masker.Finds(req.ResourceURI)) {
    return;
  }
  std::string tool_params = req.ToolParams, prompt_params = req.PromptParams, raw = req.RawRequest,
              uri = req.ResourceURI;
  req.ToolParams = masker.MaskJSON(tool_params);
  req.PromptParams = masker.MaskJSON(prompt_params);
  req.RawRequest = masker.MaskJSON(raw);
  req.ResourceURI = masker.Mask(uri);
  req.CaptureOriginalPayload();
  req.ToolParams = std::move(tool_params);
  req.PromptParams = std::move(prompt_params);
  req.RawRequest = std::move(raw);
  req.ResourceURI = std::move(uri);
}

void maskObservedResponse(pipeline::Response& resp, const SecretMasker& masker) {
  if (resp.Error) {
    std::string text = resp.Error->message();
    // Error text is masked on its own and stored as the observed error; the error itself is not
    // rewritten.
    if (masker.Finds(text)) resp.SetObservedErrorText(masker.Mask(text));
  }
  if (resp.RawResponse.empty() || !masker.Finds(resp.RawResponse)) return;
  std::string masked = masker.MaskJSON(resp.RawResponse);
  // When masking changes nothing, no capture is made.
  if (masked == resp.RawResponse) return;
  std::string raw = std::move(resp.RawResponse);
  resp.RawResponse = std::move(masked);
  resp.CaptureOriginalPayload();
  resp.RawResponse = std::move(raw);
}

namespace {

// SyncTyped decodes the rewritten raw result into the typed result held in
// slot, overwriting the object in place so every holder sees it.
template <class T>
base::Status SyncTyped(std::any& slot, const json::Value* raw, const char* type_name) {
  // An empty slot or a null pointer has nothing to sync.
  if (!slot.has_value()) return base::Ok();
  auto* holder = std::any_cast<std::shared_ptr<T>>(&slot);
  if (holder && !*holder) return base::Ok();
  std::optional<base::Error> err;
  T fresh;
  if (!holder) {
    err = base::Errorf("unsupported holder of {}", type_name);
  } else if (!raw) {
    err = base::New("result is not JSON");
  } else if (auto st = mcp::Decode(*raw, &fresh); !st) {
    err = st.error();
  }
  // On any failure the slot is cleared after logging, so no typed result that disagrees with the
  // rewritten raw text is left behind.
  if (err) {
    log::Default().Warn("response redaction: typed result sync failed; clearing pointer",
                        {{"type", type_name}, {"error", *err}});
    slot.reset();
    return base::Wrapf(*err, "response redaction: {} unmarshal", type_name);
  }
  **holder = std::move(fresh);
  return base::Ok();
}

}  // namespace

base::Status applyResponseRedaction(const base::Context&, pipeline::Response& resp,
                                    const std::vector<DecisionPtr>& decisions) {
  // An empty result or no matched values leaves the response and its typed results untouched.
  if (resp.RawResponse.empty()) return base::Ok();
  Replacer r(replacementValues(decisions));
  if (r.empty()) return base::Ok();
  // No pre-redaction copy is kept: the trace of the call then stores the
  // redacted result, never the values that were redacted.
  resp.RawResponse = redactJSON(resp.RawResponse, r);
  // If the rewritten text is not JSON, raw is null, and SyncTyped then fails any slot that holds a
  // result.
  auto parsed = json::Parse(resp.RawResponse);
  const json::Value* raw = parsed ? &*parsed : nullptr;
  // Slots are synced in order, and the first failure returns at once, leaving later slots
  // unsynced.
  if (auto st = SyncTyped<mcp::CallToolResult>(resp.ToolResult, raw, "CallToolResult"); !st) return st;
  if (auto st = SyncTyped<mcp::ReadResourceResult>(resp.ResourceResult, raw, "ReadResourceResult"); !st) return st;
  if (auto st = SyncTyped<mcp::GetPromptResult>(resp.PromptResult, raw, "GetPromptResult"); !st) return st;
  return base::Ok();
}

}  // namespace orvik::engine
