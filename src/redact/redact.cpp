#include "src/redact/redact.h"

#include <re2/re2.h>

#include <memory>
#include <vector>

namespace orvik::redact {
namespace {

struct Rule {
  std::unique_ptr<RE2> re;
  const char* replacement;
};

// Order matters: the vendor-specific prefixes run before the generic
// key-like words so a key is masked whole, not from its middle.
const std::vector<Rule>& Rules() {
  static const std::vector<Rule>* rules = [] {
    auto* r = new std::vector<Rule>;
    auto add = [r](const char* pattern, const char* replacement) {
      r->push_back({std::make_unique<RE2>(pattern), replacement});
    };
    add(R"re((?i)(\bbearer\s+)[A-Za-z0-9._~+/\-]+=*)re", R"(\1[REDACTED])");
    add(R"re(\bsk-ant-[A-Za-z0-9_\-]{20,}\b)re", "[REDACTED]");
    add(R"re(\bsk-[A-Za-z0-9_\-]{20,}\b)re", "[REDACTED]");
    add(R"re(\bgh[pousrh]_[A-Za-z0-9]{36,}\b)re", "[REDACTED]");
    add(R"re(\bgithub_pat_[A-Za-z0-9_]{50,}\b)re", "[REDACTED]");
    add(R"re(\b(?:AKIA|ASIA)[A-Z0-9]{16}\b)re", "[REDACTED]");
    add(R"re(\bxox[baprs]-[A-Za-z0-9\-]{8,}\b)re", "[REDACTED]");
    add(R"re(https://hooks\.slack\.com/services/T[A-Z0-9]+/B[A-Z0-9]+/[A-Za-z0-9]+)re", "[REDACTED]");
    add(R"re(\beyJ[A-Za-z0-9_\-]{10,}\.[A-Za-z0-9_\-]{10,}(?:\.[A-Za-z0-9_\-]+)?\b)re", "[REDACTED]");
    add(R"re((?s)-----BEGIN [A-Z ]*PRIVATE KEY-----.*?-----END [A-Z ]*PRIVATE KEY-----)re", "[REDACTED]");
    add(R"re((?i)postgres(?:ql)?://[^:/\s]+:[^@\s]+@[^/\s]+/\S*)re", "[REDACTED]");
    add(R"re(\bdk_[A-Za-z0-9_\-]{8,}\b)re", "[REDACTED]");
    add(R"re((?i)\b(?:sk|pk|api|key|token)[_\-][A-Za-z0-9_\-]{16,}\b)re", "[REDACTED]");
    return r;
  }();
  return *rules;
}

}  // namespace

std::string Text(std::string_view text) {
  if (text.empty()) return "";
  std::string out(text);
  for (const Rule& rule : Rules()) RE2::GlobalReplace(&out, *rule.re, rule.replacement);
  return out;
}

}  // namespace orvik::redact
