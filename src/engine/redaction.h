// Guardrail redaction: every occurrence of a matched value becomes
// "[REDACTED]", in the request before it goes upstream and in the result
// before it goes back to the agent. Redaction works on values, not
// positions.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/json/value.h"
#include "src/engine/secret_masker.h"
#include "src/engine/types.h"
#include "src/pipeline/request.h"

namespace orvik::engine {

// Replacer substitutes the marker for listed values, scanning left to right:
// at each position the first listed value that occurs there is replaced and
// the scan resumes after it; replacements never overlap.
class Replacer {
 public:
  explicit Replacer(std::vector<std::string> values);
  bool empty() const { return values_.empty(); }
  std::string Apply(std::string_view text) const;
  // Contains reports whether any listed value occurs in text.
  bool Contains(std::string_view text) const;

 private:
  std::vector<std::string> values_;
  bool first_byte_[256] = {};
};

// replacementValues lists the non-empty match values of the decisions, in
// decision order and match order.
std::vector<std::string> replacementValues(const std::vector<DecisionPtr>& decisions);

// redactJSON rewrites the string values of a JSON text (member names and
// numbers stay as they are, numbers with their exact text) and writes it
// compactly with sorted members and "<", ">", "&" escaped; text that is not
// JSON is rewritten as plain text.
std::string redactJSON(std::string_view text, const Replacer& r);
void redactWalk(json::Value& v, const Replacer& r);
// maskJSON is redactJSON that keeps the member order and escapes of the
// original: the form kept for traces and logs.
std::string maskJSON(std::string_view text, const Replacer& r);

// applyRedaction rewrites ToolParams, PromptParams, RawRequest and
// ResourceURI of req with the decisions' values; never fails. The copies
// that traces and logs read are taken first, with the same values masked,
// so that nothing redacted is stored in the clear.
// With a masker, the copies also have every secret it knows masked.
void applyRedaction(pipeline::Request& req, const std::vector<DecisionPtr>& decisions,
                    const SecretMasker* masker = nullptr);

// maskObservedRequest and maskObservedResponse take the copies that traces
// and logs read with every secret the masker knows masked; the payloads
// that go upstream and back to the agent stay as they are. Nothing is
// taken when the masker finds nothing, or a copy exists already.
void maskObservedRequest(pipeline::Request& req, const SecretMasker& masker);
void maskObservedResponse(pipeline::Response& resp, const SecretMasker& masker);

// applyResponseRedaction rewrites RawResponse and brings the typed result
// (a std::shared_ptr<mcp::CallToolResult>, ReadResourceResult or
// GetPromptResult inside the std::any) in line. It fails when the rewritten
// result no longer decodes, or when the typed result is held in a form it
// cannot rewrite; the typed result is then removed, so the unredacted form
// can never reach the agent.
base::Status applyResponseRedaction(const base::Context& ctx, pipeline::Response& resp,
                                    const std::vector<DecisionPtr>& decisions);

}  // namespace orvik::engine
