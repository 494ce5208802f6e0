// `OPAEvaluator` runs the guardrails whose evaluator type is "opa": it
// builds an input document from the call, evaluates the guardrail's Rego
// policy against it in a sandbox without network or runtime built-ins, and
// turns the policy's `violations`, `violation` and `allow` into a decision.
// A policy that answers none of them blocks: the evaluator fails closed.
//
// Compiled policies are cached by their text, with the package their
// decision lives under, so a call neither hashes nor scans a policy it has
// seen; `Reload` empties the cache (after a Hub configuration change).
//
// Thread safety: Evaluate and EvaluateResponse run concurrently; the cache
// is guarded by a read-write lock and compiled queries are evaluated without
// one.
#pragma once

#include <unordered_map>
#include <memory>
#include <shared_mutex>
#include <string>
#include <vector>

#include "lib/rego/rego.h"
#include "lib/rego/value.h"
#include "src/engine/evaluator.h"

namespace orvik::engine {

// Scan budgets of the content handed to policies.
inline constexpr int64_t kMaxRequestCollectedScanBytes = 262144;
inline constexpr int64_t kMaxResponseCollectedScanBytes = 10485760;

class OPAEvaluator final : public Evaluator, public ResponseEvaluator {
 public:
  OPAEvaluator() = default;

  base::Status Close() override;
  base::Result<Decision> Evaluate(const base::Context& ctx, const pipeline::Request& req,
                                  const ActiveGuardrail& g) override;
  base::Result<Decision> EvaluateResponse(const base::Context& ctx, const pipeline::Request& req,
                                          const pipeline::Response& resp, const ActiveGuardrail& g) override;
  guardrails::EvaluatorType Type() const override { return std::string(guardrails::kEvaluatorOPA); }

  // Reload empties the compiled-policy cache.
  void Reload(const base::Context& ctx);

  // CacheSize counts compiled policies (tests).
  size_t CacheSize() const;

 private:
  struct CompiledPolicy {
    std::string package;
    std::shared_ptr<const rego::PreparedQuery> query;
  };
  base::Result<CompiledPolicy> getOrCompile(const ActiveGuardrail& g);

  mutable std::shared_mutex mu_;
  std::unordered_map<std::string, CompiledPolicy> cache_;  // keyed by the policy text
};

std::shared_ptr<OPAEvaluator> NewOPAEvaluator();

// Helpers exposed for tests.
std::string hashRego(const std::string& definition);
// extractPackageName: the rest of the first line that, trimmed, begins
// with "package "; empty when there is none.
std::string extractPackageName(const std::string& definition);
// toolNameForms: the lower-cased tool name, its canonical form, and its
// words joined by "_" with each word leading once, for name patterns that
// must not be passed by respelling (deleteFile, file-delete).
std::vector<std::string> toolNameForms(const std::string& tool_name);


}  // namespace orvik::engine
