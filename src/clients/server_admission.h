// The question the parts that take a server under the gateway's wing ask
// workspace governance, and its answer. Who decides is not known here: the
// askers are given a `ServerAdmissionFunc`.
#pragma once

#include <functional>
#include <string>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/json/value.h"
#include "src/clients/reported_name.h"

namespace orvik::clients {

// `ServerAdmissionOperation` names what is asked about.
using ServerAdmissionOperation = std::string;
inline constexpr const char* kServerAdd = "server_add";
inline constexpr const char* kManualMigration = "manual_migration";
inline constexpr const char* kDriftRemediation = "drift_remediation";

// `ServerAdmissionTarget` is the question.
struct ServerAdmissionTarget {
  ServerAdmissionOperation Operation;
  std::string ServerName;      // as it will stand in the gateway configuration
  ::orvik::clients::ClientType ClientType;  // the agent it comes from; empty for server_add
  std::string ServerIdentity;  // catalogue identity, empty when unknown
};

// `ServerAdmission` is governance's answer.
struct ServerAdmission {
  bool Allowed = false;
  std::string Action;
  std::string Reason;
  std::string Posture;
  std::string RuleName;

  // `BlockMessage` is the one text a refusal is shown with:
  // "Blocked by Orvik governance rule: %q" with the rule name, else
  // "Blocked by Orvik governance posture: " and the reason, else
  // "Blocked by Orvik governance".
  std::string BlockMessage() const;
};

// `ServerAdmissionFunc` answers a question; an error means governance could
// not answer, and the asker's own rules say what follows.
using ServerAdmissionFunc =
    std::function<base::Result<ServerAdmission>(const base::Context& ctx, const ServerAdmissionTarget& target)>;

// `ServerAdmissionDecision` is an answer as kept with a drift event.
struct ServerAdmissionDecision {
  bool Allowed = false;
  std::string Action;
  std::string Reason;
  std::string Posture;
  std::string RuleName;
  std::string Error;  // the function's error text when asking failed
};

// ToJSON: "allowed" always, then "action", "reason", "posture", "rule_name"
// and "error", each left out when empty.
json::Value ToJSON(const ServerAdmissionDecision& d);

}  // namespace orvik::clients
