#include "src/engine/secret_masker.h"

#include <re2/re2.h>

#include <map>
#include <mutex>

#include "embedded/policies.h"
#include "lib/json/json.h"
#include "lib/log/log.h"
#include "lib/rego/rego.h"
#include "src/engine/redaction.h"
#include "src/engine/types.h"

namespace orvik::engine {

const std::vector<std::string>& ExtraSecretPatterns() {
  // Read once from the built-in credential policy, so that what the policy
  // detects and what the masker hides cannot drift apart.
  static const std::vector<std::string> patterns = [] {
    std::vector<std::string> out;
    std::string_view text = policies::Find("policies/credential-protection/policy.rego");
    rego::CompileOptions opts;
    opts.modules.push_back({"credential-protection/policy.rego", std::string(text)});
    // The policy ships inside the binary, so a failure here is a build
    // fault; it is logged loudly, and masking falls back to its own kinds.
    auto q = rego::PrepareQuery("data.guardrails.credential_protection.extra_secret_patterns", opts);
    if (!q) {
      log::Error("secret masker: credential policy does not compile", {{"error", q.error()}});
      return out;
    }
    auto rs = q->Eval({});
    if (!rs) {
      log::Error("secret masker: credential policy patterns not readable", {{"error", rs.error()}});
      return out;
    }
    if (rs->empty() || rs->at(0).expressions.empty() || !rs->at(0).expressions[0].is_array()) {
      log::Error("secret masker: credential policy has no pattern list");
      return out;
    }
    for (const auto& v : rs->at(0).expressions[0].items())
      if (v.is_string()) out.push_back(v.as_string());
    return out;
  }();
  return patterns;
}

namespace {

// A private key block is masked whole, through its end line (or the end of
// the text), not only its begin line that the detection pattern reads.
const char* kWholeKeyBlock = R"(-----BEGIN[A-Z0-9 ]*PRIVATE KEY-----[\s\S]*?(?:-----END[A-Z0-9 ]*PRIVATE KEY-----|\z))";

// One compiled alternation per distinct pattern list; configurations are
// few, so the cache stays small, and it is bounded all the same.
std::shared_ptr<const re2::RE2> Compiled(const std::vector<std::string>& patterns) {
  static std::mutex mu;
  static std::map<std::string, std::shared_ptr<const re2::RE2>> cache;
  std::string key;
  for (const auto& p : patterns) key += p + '\0';
  std::lock_guard<std::mutex> lock(mu);
  if (auto it = cache.find(key); it != cache.end()) return it->second;
  std::string alt;
  re2::RE2::Options opts;
  opts.set_log_errors(false);
  for (const auto& p : patterns) {
    if (p.empty() || !re2::RE2(p, opts).ok()) continue;
    if (!alt.empty()) alt += '|';
    alt += "(?:" + p + ")";
  }
  std::shared_ptr<const re2::RE2> re;
  if (!alt.empty()) {
    auto r = std::make_shared<re2::RE2>(alt, opts);
    if (r->ok()) re = r;
  }
  if (cache.size() >= 64) cache.clear();
  cache.emplace(key, re);
  return re;
}

void MaskWalk(json::Value& v, const SecretMasker& m, bool& changed) {
  switch (v.type()) {
    case json::Type::kObject:
      // Names are masked in place; two names masked alike keep both
      // members, as a stored copy need not read back as the same object.
      for (auto& mem : v.AsObject()) {
        MaskWalk(mem.value, m, changed);
        std::string name = m.Mask(mem.name);
        if (name != mem.name) {
          mem.name = std::move(name);
          changed = true;
        }
      }
      break;
    case json::Type::kArray:
      for (auto& e : v.AsArray()) MaskWalk(e, m, changed);
      break;
    case json::Type::kString: {
      std::string s = m.Mask(v.AsString());
      if (s != v.AsString()) {
        changed = true;
        v = json::Value(std::move(s));
      }
      break;
    }
    default:
      break;
  }
}

}  // namespace

SecretMasker::SecretMasker(const std::vector<std::string>& patterns, std::vector<std::string> values) {
  if (!patterns.empty()) {
    std::vector<std::string> all{kWholeKeyBlock};
    all.insert(all.end(), patterns.begin(), patterns.end());
    re_ = Compiled(all);
  }
  for (auto& v : values) {
    if (!v.empty()) values_.push_back(std::move(v));
  }
}

std::string SecretMasker::Mask(std::string_view text) const {
  std::string out = values_.empty() ? std::string(text) : Replacer(values_).Apply(text);
  if (re_) re2::RE2::GlobalReplace(&out, *re_, std::string(kRedactedMarker));
  return out;
}

bool SecretMasker::Finds(std::string_view text) const {
  if (text.find("\\u") != std::string_view::npos) return true;
  for (const auto& v : values_) {
    if (text.find(v) != std::string_view::npos) return true;
  }
  return re_ && re2::RE2::PartialMatch(text, *re_);
}

std::string SecretMasker::MaskJSON(std::string_view text) const {
  if (!Finds(text)) return std::string(text);
  auto v = json::Parse(text);
  if (!v) return Mask(text);
  bool changed = false;
  MaskWalk(*v, *this, changed);
  if (!changed) return std::string(text);
  return json::Write(*v);
}

}  // namespace orvik::engine
