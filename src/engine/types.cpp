/*
 * Implements the engine's action ranking, the mapping from enforcement mode to action, the JSON
 * forms of matches, decisions and active guardrails, and the wrapping and unwrapping of block
 * errors. Ranks come from one fixed table, and Stricter compares two of them. A block error is
 * made as a GuardrailBlockError inside a user-facing error and recovered by casting that payload
 * back.
 */
#include "src/engine/types.h"

#include <array>
#include <utility>

namespace orvik::engine {

namespace {

// The ranks of the five actions; anything else ranks as allow.
constexpr std::array<std::pair<std::string_view, int>, 5> kRanks{{
    {kActionAllow, 0},
    {kActionMonitor, 1},
    {kActionAlert, 2},
    {kActionRedact, 3},
    {kActionBlock, 4},
}};

}  // namespace

// A linear scan of the five-entry table: "redact" returns 3, while "deny" or "" finds nothing and
// falls through to 0.
int ActionRank(std::string_view action) {
  for (const auto& [name, rank] : kRanks) {
    if (name == action) return rank;
  }
  return 0;
}

// Unknown texts rank as allow, so Stricter("deny", "allow") is false, and Stricter("block",
// "alert") is true because 4 > 2.
bool Stricter(std::string_view a, std::string_view b) { return ActionRank(a) > ActionRank(b); }

Action ActionForMode(std::string_view mode) {
  if (mode == "block") return Action(kActionBlock);
  if (mode == "alert") return Action(kActionAlert);
  if (mode == "redact") return Action(kActionRedact);
  if (mode == "monitor" || mode == "log") return Action(kActionMonitor);
  // Any unlisted mode, the empty one included, is treated as block.
  return Action(kActionBlock);
}

json::Value MatchToJSON(const Match& m) {
  return json::Object{{"Field", m.Field}, {"Phase", m.Phase}, {"Value", m.Value}, {"Pattern", m.Pattern}};
}

json::Value DecisionToJSON(const Decision& d) {
  json::Value matches;  // null without matches, as an absent list encodes
  if (!d.Matches.empty()) {
    json::Array a;
    for (const auto& m : d.Matches) a.push_back(MatchToJSON(m));
    matches = json::Value(std::move(a));
  }
  return json::Object{
      {"Action", d.Action},
      {"GuardrailID", d.GuardrailID},
      {"Slug", d.Slug},
      {"Name", d.Name},
      {"GuardrailType", d.GuardrailType},
      {"EnforcementMode", d.EnforcementMode},
      {"Phase", d.Phase},
      {"Cause", d.Cause},
      {"Matches", std::move(matches)},
      {"Message", d.Message},
      {"RetryAfterSeconds", static_cast<long long>(d.RetryAfterSeconds)},
      {"ScannedPartial", d.ScannedPartial},
  };
}

json::Value ActiveGuardrailToJSON(const ActiveGuardrail& g) {
  // A null Config encodes as JSON null, not as an empty object.
  return json::Object{
      {"ID", g.ID},
      {"Name", g.Name},
      {"Slug", g.Slug},
      {"Type", g.Type},
      {"EnforcementMode", g.EnforcementMode},
      {"EvaluatorType", g.EvaluatorType},
      {"Config", g.Config ? json::Value(*g.Config) : json::Value()},
      {"Definition", g.Definition},
  };
}

base::Error NewGuardrailBlockError(std::string name, std::string slug, std::string type, std::string phase,
                                   DecisionPtr decision) {
  auto e = std::make_shared<GuardrailBlockError>();
  e->GuardrailName = std::move(name);
  e->GuardrailSlug = std::move(slug);
  e->GuardrailType = std::move(type);
  e->Phase = std::move(phase);
  e->Decision = std::move(decision);
  // The payload goes out wrapped as a user-facing error, which is the form GuardrailBlockErrorOf
  // looks for.
  return pipeline::NewUserFacingError(std::move(e));
}

const GuardrailBlockError* GuardrailBlockErrorOf(const base::Error& err) {
  // An error that is not user-facing, holds a null payload, or holds another user-facing type
  // gives nullptr.
  const auto* p = base::As<std::shared_ptr<const pipeline::UserFacingError>>(err);
  if (!p || !*p) return nullptr;
  return dynamic_cast<const GuardrailBlockError*>(p->get());
}

}  // namespace orvik::engine
