/*
 * Renders a governance answer for people and a stored decision as JSON. The refusal text prefers
 * the quoted rule name over the reason. The JSON always carries "allowed" and only the string
 * fields that are not empty.
 */
#include "src/clients/server_admission.h"

#include "lib/base/strings.h"

namespace orvik::clients {

std::string ServerAdmission::BlockMessage() const {
  if (!RuleName.empty()) return "Blocked by Orvik governance rule: " + base::Quote(RuleName);
  if (!Reason.empty()) return "Blocked by Orvik governance posture: " + Reason;
  return "Blocked by Orvik governance";
}

json::Value ToJSON(const ServerAdmissionDecision& d) {
  json::Object o;
  // This is written even when false, so a default decision serialises as {"allowed":false}.
  o.Set("allowed", d.Allowed);
  if (!d.Action.empty()) o.Set("action", d.Action);
  if (!d.Reason.empty()) o.Set("reason", d.Reason);
  if (!d.Posture.empty()) o.Set("posture", d.Posture);
  if (!d.RuleName.empty()) o.Set("rule_name", d.RuleName);
  if (!d.Error.empty()) o.Set("error", d.Error);
  return o;
}

}  // namespace orvik::clients
