/*
 * Checks the refusal text's order of preference and its quoting, and the JSON form of a decision
 * both empty and fully filled.
 */
#include "src/clients/server_admission.h"

#include <gtest/gtest.h>

#include "lib/json/json.h"

namespace orvik::clients {
namespace {

TEST(ServerAdmission, BlockMessage) {
  struct Case {
    ServerAdmission a;
    std::string want;
  };
  // The first case shows the rule name winning over a non-empty reason. The last shows quotes and
  // a newline in a rule name escaped by base::Quote.
  const Case cases[] = {
      {{false, "block", "too risky", "default_deny", "no-github"}, "Blocked by Orvik governance rule: \"no-github\""},
      {{false, "block", "workspace denies by default", "", ""},
       "Blocked by Orvik governance posture: workspace denies by default"},
      {{}, "Blocked by Orvik governance"},
      {{false, "", "", "", "say \"no\"\n"}, "Blocked by Orvik governance rule: \"say \\\"no\\\"\\n\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.a.BlockMessage(), c.want);
  }
}

TEST(ServerAdmission, DecisionJSON) {
  // A default decision keeps only "allowed". The full one fixes the order in which the keys are
  // written.
  EXPECT_EQ(json::Write(ToJSON(ServerAdmissionDecision{})), R"({"allowed":false})");
  ServerAdmissionDecision d{true, "allow", "r", "default_allow", "rule", "e"};
  EXPECT_EQ(json::Write(ToJSON(d)),
            R"({"allowed":true,"action":"allow","reason":"r","posture":"default_allow","rule_name":"rule","error":"e"})");
}

}  // namespace
}  // namespace orvik::clients
