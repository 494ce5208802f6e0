#include "src/engine/block_message.h"

#include <array>
#include <utility>

#include "lib/base/strings.h"
#include "lib/json/json.h"
#include "src/storage/helpers.h"

namespace orvik::engine {

namespace {

struct RuleRow {
  std::string_view pattern;
  std::string_view rule;
  std::string_view phrase;  // empty: the rule's summary is fixed
};

// The public rule and its phrase for every known pattern; the code of a
// known pattern is the pattern itself.
constexpr std::array<RuleRow, 38> kRules{{
    {"iban", "IBAN", "an IBAN detector"},
    {"us_ssn", "US SSN", "a US SSN detector"},
    {"bic_swift", "BIC/SWIFT code", "a BIC/SWIFT code detector"},
    {"blocklist", "Blocklist", "a blocklist rule"},
    {"crypto_btc", "Cryptocurrency address", "a cryptocurrency address detector"},
    {"crypto_eth", "Cryptocurrency address", "a cryptocurrency address detector"},
    {"rate_limit", "Rate limit", ""},
    {"credit_card", "Credit card", "a credit card detector"},
    {"ipv4_public", "IP address", "an IP address detector"},
    {"ipv4_private", "IP address", "an IP address detector"},
    {"email_address", "Email address", "an email address detector"},
    {"path_traversal", "Path traversal", "a path traversal rule"},
    {"secret_pattern", "Secret pattern", "a secret pattern"},
    {"circuit_breaker", "Circuit breaker", ""},
    {"credential_file", "Credential file access", "a credential file rule"},
    {"phone_number_us", "Phone number", "a phone number detector"},
    {"phone_number_e164", "Phone number", "a phone number detector"},
    {"condition_equals", "Equals condition", "an equals condition"},
    {"destructive_tool", "Destructive tool", "a destructive tool rule"},
    {"allowed_directory", "Allowed directory", "an allowed directory rule"},
    {"condition_in_list", "List condition", "a list condition"},
    {"condition_contains", "Contains condition", "a contains condition"},
    {"configured_pattern", "Configured pattern", "a configured pattern"},
    {"dangerous_cli_flag", "Dangerous CLI flag", "a dangerous CLI flag rule"},
    {"condition_ends_with", "Ends with condition", "an ends-with condition"},
    {"condition_less_than", "Less than condition", "a less-than condition"},
    {"condition_not_equals", "Not equals condition", "a not-equals condition"},
    {"condition_starts_with", "Starts with condition", "a starts-with condition"},
    {"destructive_parameter", "Destructive parameter", "a destructive parameter rule"},
    {"restricted_write_tool", "Restricted write tool", "a restricted write tool rule"},
    {"condition_greater_than", "Greater than condition", "a greater-than condition"},
    {"condition_not_contains", "Not contains condition", "a not-contains condition"},
    {"encoded_path_traversal", "Encoded path traversal", "an encoded path traversal rule"},
    {"cloud_metadata_endpoint", "Cloud metadata endpoint", "a cloud metadata endpoint rule"},
    {"condition_matches_regex", "Regex condition", "a regex condition"},
    {"condition_not_ends_with", "Not ends with condition", "a not-ends-with condition"},
    {"condition_not_starts_with", "Not starts with condition", "a not-starts-with condition"},
    {"restricted_financial_tool", "Restricted financial tool", "a restricted financial tool rule"},
}};

const RuleRow* FindRuleByPattern(std::string_view pattern) {
  for (const auto& r : kRules) {
    if (r.pattern == pattern) return &r;
  }
  return nullptr;
}

std::string Trimmed(std::string_view s) { return std::string(base::TrimSpace(s)); }

std::string DefaultSummary(const std::string& phase) {
  return phase == kPhaseResponse ? "the configured guardrail matched this response"
                                 : "the configured guardrail matched this request";
}

bool IsPhase(const std::string& p) { return p == kPhaseRequest || p == kPhaseResponse; }

void WriteMember(std::string& out, bool& first, std::string_view name) {
  if (!first) out.push_back(',');
  first = false;
  json::WriteString(out, name);
  out.push_back(':');
}

json::WriteOptions PlainHTML() {
  json::WriteOptions o;
  o.escape_html = false;
  return o;
}

}  // namespace

std::string guardrailDisplayName(const GuardrailBlockError& b) {
  if (!b.GuardrailName.empty()) return b.GuardrailName;
  if (!b.GuardrailSlug.empty()) return b.GuardrailSlug;
  return "Orvik " + base::ToLowerASCII(storage::GuardrailResourceLabel(b.GuardrailType));
}

int publicMatchPriority(const Match& m) {
  std::string p = Trimmed(m.Pattern);
  if (p.empty() || p == "configured_pattern") return 0;
  if (base::HasPrefix(p, "condition_")) return 1;
  return 2;
}

const Match* primaryMatch(const std::vector<Match>& matches) {
  const Match* best = nullptr;
  int best_prio = -1;
  for (const auto& m : matches) {
    int prio = publicMatchPriority(m);
    if (prio > best_prio) {
      best = &m;
      best_prio = prio;
    }
  }
  return best;
}

std::string publicFieldForMatch(const Match& m, const std::string& phase) {
  std::string f = Trimmed(m.Field);
  if (f.empty()) return "";
  if (f == "content") {
    return (phase == kPhaseResponse || m.Phase == kPhaseResponse) ? "response content" : "content";
  }
  static const std::array<std::pair<std::string_view, std::string_view>, 13> kFields{{
      {"resource_uri", "resource URI"},
      {"tool_name", "tool name"},
      {"server_name", "server"},
      {"upstream", "server"},
      {"tool_params", "tool parameters"},
      {"user_id", "user ID"},
      {"user_email", "user email"},
      {"user_name", "user name"},
      {"client_id", "client ID"},
      {"client_type", "client type"},
      {"client_version", "client version"},
      {"rate_limit", "request rate"},
      {"", ""},
  }};
  for (const auto& [from, to] : kFields) {
    if (!from.empty() && f == from) return std::string(to);
  }
  if (base::HasPrefix(f, "tool_params.")) return f.substr(std::string_view("tool_params.").size());
  if (base::HasPrefix(f, "prompt_params.")) return f.substr(std::string_view("prompt_params.").size());
  return base::ReplaceAll(f, "_", " ");
}

std::string publicRuleForMatch(const Match& m) {
  if (const RuleRow* r = FindRuleByPattern(Trimmed(m.Pattern))) return std::string(r->rule);
  return "Guardrail rule";
}

std::string publicCodeForMatch(const Match& m) {
  std::string p = Trimmed(m.Pattern);
  if (FindRuleByPattern(p)) return p;
  return p.empty() ? "guardrail_match" : "guardrail_rule";
}

std::string publicRulePhrase(const std::string& rule) {
  if (rule.empty()) return "a guardrail rule";
  for (const auto& r : kRules) {
    if (r.rule == rule && !r.phrase.empty()) return std::string(r.phrase);
  }
  return base::ToLowerASCII(rule);
}

std::string publicSummary(const std::string& field, const std::string& rule) {
  if (rule == "Rate limit") return "request rate exceeded the configured limit";
  if (rule == "Circuit breaker") return "the upstream server is temporarily unavailable";
  if (rule == "Request scan limit") return "Orvik could not fully scan the request";
  if (rule == "Response scan limit") return "Orvik could not fully scan the response";
  if (rule == "Guardrail evaluation unavailable") return "Orvik could not evaluate this guardrail safely";
  if (!field.empty()) return field + " matched " + publicRulePhrase(rule);
  return "the request matched " + publicRulePhrase(rule);
}

guardrailBlockReason publicReasonForDecision(const Decision& d, const std::string& phase) {
  guardrailBlockReason r;
  if (const Match* m = primaryMatch(d.Matches)) {
    r.Field = publicFieldForMatch(*m, phase);
    r.Rule = publicRuleForMatch(*m);
    r.Summary = publicSummary(r.Field, r.Rule);
    r.Code = publicCodeForMatch(*m);
    return r;
  }
  r.Summary = DefaultSummary(phase);
  if (d.Cause == kCauseGuardrailMatch) {
    r.Code = "guardrail_match";
  } else if (d.Cause == kCauseEvaluationUnavailable) {
    r.Summary = "Orvik could not evaluate this guardrail safely";
    r.Code = "evaluation_unavailable";
    r.Rule = "Guardrail evaluation unavailable";
  } else if (d.Cause == kCauseRequestScanIncomplete) {
    r.Summary = "Orvik could not fully scan the request";
    r.Code = "request_scan_incomplete";
    r.Field = "request content";
    r.Rule = "Request scan limit";
  } else if (d.Cause == kCauseResponseScanIncomplete) {
    r.Summary = "Orvik could not fully scan the response";
    r.Code = "response_scan_incomplete";
    r.Field = "response content";
    r.Rule = "Response scan limit";
  }
  return r;
}

std::string publicMessage(const std::string& name, const std::string& phase, const guardrailBlockReason& r) {
  std::string n = name.empty() ? "Orvik guardrail" : name;
  std::string target = phase == kPhaseResponse ? "the response" : "this request";
  if (!r.Summary.empty()) return n + " blocked " + target + " because " + r.Summary + ".";
  return n + " blocked " + target + ".";
}

std::string remediationForDecision(const std::string& phase, const std::optional<guardrailBlockReason>& r,
                                   const Decision& d) {
  if (d.RetryAfterSeconds > 0) return fmt::format("Retry after {} seconds.", d.RetryAfterSeconds);
  if (!r) return "";
  if (r->Rule == "Rate limit") return "Wait before retrying or reduce the number of requests.";
  if (r->Rule == "Request scan limit") return "Reduce the request size or nesting depth and retry.";
  if (r->Rule == "Response scan limit") return "Reduce the response size or narrow the request and retry.";
  if (r->Rule == "Guardrail evaluation unavailable") return "Review the request and try again later.";
  if (phase == kPhaseResponse) return "Ask for a narrower response or adjust the server output and retry.";
  if (r->Field.empty()) return "Modify the request and retry.";
  return "Modify the " + r->Field + " field and retry.";
}

std::optional<guardrailBlockMatch> publicMatchForDecision(const Decision& d) {
  const Match* m = primaryMatch(d.Matches);
  if (!m || base::TrimSpace(m->Value).empty()) return std::nullopt;
  return guardrailBlockMatch{std::string(kRedactedMarker)};
}

bool blockRetryable(const Decision& d) {
  // "Retryable" tells the agent it may try again after changing the request,
  // as the remediation texts say; only a guardrail that could not be
  // evaluated at all gives it nothing to change.
  return d.Cause != kCauseEvaluationUnavailable;
}

guardrailBlockPayload buildGuardrailBlockPayload(const GuardrailBlockError& b) {
  guardrailBlockPayload p;
  std::string name = guardrailDisplayName(b);
  Decision fallback;
  const Decision* d = b.Decision.get();
  if (!d) {
    fallback.Name = b.GuardrailName;
    fallback.Slug = b.GuardrailSlug;
    fallback.GuardrailType = b.GuardrailType;
    d = &fallback;
  }
  std::string phase;
  if (IsPhase(b.Phase)) {
    phase = b.Phase;
  } else if (IsPhase(d->Phase)) {
    phase = d->Phase;
  } else {
    phase = std::string(kPhaseRequest);
    for (const auto& m : d->Matches) {
      if (m.Phase == kPhaseResponse) phase = std::string(kPhaseResponse);
    }
  }
  guardrailBlockReason reason = publicReasonForDecision(*d, phase);
  p.Message = publicMessage(name, phase, reason);
  p.Guardrail = name;
  p.Phase = phase;
  p.Retryable = blockRetryable(*d);
  p.RetryAfterSeconds = d->RetryAfterSeconds;
  p.Remediation = remediationForDecision(phase, reason, *d);
  p.Match = publicMatchForDecision(*d);
  p.Reason = std::move(reason);
  return p;
}

std::string guardrailBlockMessage(const GuardrailBlockError& b) {
  guardrailBlockPayload p = buildGuardrailBlockPayload(b);
  const json::WriteOptions o = PlainHTML();
  std::string out = "{";
  bool first = true;
  WriteMember(out, first, "error");
  json::WriteString(out, p.Error, o);
  if (!p.Message.empty()) {
    WriteMember(out, first, "message");
    json::WriteString(out, p.Message, o);
  }
  if (!p.Guardrail.empty()) {
    WriteMember(out, first, "guardrail");
    json::WriteString(out, p.Guardrail, o);
  }
  if (!p.Phase.empty()) {
    WriteMember(out, first, "phase");
    json::WriteString(out, p.Phase, o);
  }
  if (p.Reason) {
    WriteMember(out, first, "reason");
    out.push_back('{');
    bool f = true;
    WriteMember(out, f, "summary");
    json::WriteString(out, p.Reason->Summary, o);
    if (!p.Reason->Code.empty()) {
      WriteMember(out, f, "code");
      json::WriteString(out, p.Reason->Code, o);
    }
    if (!p.Reason->Field.empty()) {
      WriteMember(out, f, "field");
      json::WriteString(out, p.Reason->Field, o);
    }
    if (!p.Reason->Rule.empty()) {
      WriteMember(out, f, "rule");
      json::WriteString(out, p.Reason->Rule, o);
    }
    out.push_back('}');
  }
  if (p.Match) {
    WriteMember(out, first, "match");
    out.push_back('{');
    if (!p.Match->Excerpt.empty()) {
      bool f = true;
      WriteMember(out, f, "excerpt");
      json::WriteString(out, p.Match->Excerpt, o);
    }
    out.push_back('}');
  }
  WriteMember(out, first, "retryable");
  out += p.Retryable ? "true" : "false";
  if (p.RetryAfterSeconds != 0) {
    WriteMember(out, first, "retry_after_seconds");
    out += std::to_string(p.RetryAfterSeconds);
  }
  if (!p.Remediation.empty()) {
    WriteMember(out, first, "remediation");
    json::WriteString(out, p.Remediation, o);
  }
  out.push_back('}');
  return out;
}

std::string plainGuardrailBlockMessage(const GuardrailBlockError& b) {
  return guardrailDisplayName(b) + " blocked this request.";
}

std::string GuardrailBlockError::UserFacingMessage() const { return guardrailBlockMessage(*this); }

}  // namespace orvik::engine
