// Governance admission: whether a target (a connector, optionally one of
// its tools, the calling agent and the caller's role) is admitted under the
// workspace's governance rules and posture, which the Hub sync stores.
//
// `GovernanceResolver::Admit` decides; it reads the posture and the rules
// afresh on every question. `GovernanceAdmissionInterceptor`
// ("governance_admission", priority 24) asks it for every proxied call and
// refuses the call on a block; server-admission questions (add, migrate,
// drift remediation) use `AdmitServer`.
//
// Precedence, strongest first: a matching explicit block, malformed policy
// or malformed baseline (the first in the list); an uncovered matching
// baseline; covering exceptions; an explicit allow; the posture.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "src/engine/evaluator.h"
#include "src/pipeline/interceptor.h"
#include "src/storage/storage.h"

namespace orvik::engine {

using GovernanceStore = storage::GovernanceStore;

struct GovernanceTarget {
  std::string ServerName;
  std::string ServerIdentity;
  std::string ToolName;
  std::string ClientID;
  std::string ClientType;
  std::string UserRole;
};

struct GovernanceAdmission {
  bool Allowed = false;
  std::string Action;   // "allow" or "block"
  std::string Reason;
  std::string Posture;  // "default_allow" or "default_deny"
  std::optional<storage::GuardrailConfigRecord> Rule;
};

class GovernanceResolver {
 public:
  explicit GovernanceResolver(std::shared_ptr<GovernanceStore> store) : store_(std::move(store)) {}

  // Admit errors: "governance resolver store is nil", "get guardrail config
  // settings: %w", "list governance rules: %w".
  base::Result<GovernanceAdmission> Admit(const base::Context& ctx, const GovernanceTarget& target) const;

  // AdmitServer answers a server-admission question: the target carries
  // only the server name, identity and client type, so a server exception
  // (which needs a tool) never covers it.
  base::Result<GovernanceAdmission> AdmitServer(const base::Context& ctx, const std::string& server_name,
                                                const std::string& server_identity,
                                                const std::string& client_type) const;

 private:
  std::shared_ptr<GovernanceStore> store_;
};

std::shared_ptr<GovernanceResolver> NewGovernanceResolver(std::shared_ptr<GovernanceStore> store);

// GovernanceAdmissionError refuses a call; its text is what the agent sees.
struct GovernanceAdmissionError : public pipeline::UserFacingError {
  std::shared_ptr<const GovernanceAdmission> Admission;
  std::string UserFacingMessage() const override;
};
base::Error NewGovernanceAdmissionError(GovernanceAdmission a);

class GovernanceAdmissionInterceptor final : public pipeline::PassThroughInterceptor {
 public:
  GovernanceAdmissionInterceptor(std::shared_ptr<GovernanceResolver> resolver,
                                 std::shared_ptr<EventRecorder> recorder)
      : resolver_(std::move(resolver)), recorder_(std::move(recorder)) {}

  std::string Name() const override { return "governance_admission"; }
  int Priority() const override { return 24; }
  base::Status BeforeRequest(const base::Context& ctx, pipeline::Request& req) override;

 private:
  void recordDecision(const base::Context& ctx, const pipeline::Request& req, const GovernanceAdmission& a);

  std::shared_ptr<GovernanceResolver> resolver_;
  std::shared_ptr<EventRecorder> recorder_;
};

std::shared_ptr<GovernanceAdmissionInterceptor> NewGovernanceAdmissionInterceptor(
    std::shared_ptr<GovernanceResolver> resolver, std::shared_ptr<EventRecorder> recorder);

// Exposed for tests.
bool governanceRecordMatches(const storage::GuardrailConfigRecord& record, const GovernanceTarget& target);
std::string defaultDenyReason(const GovernanceTarget& target);

}  // namespace orvik::engine
