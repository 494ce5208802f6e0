// `ContentFlowEvaluator` ("content_flow") detects lateral movement between
// connectors within one agent session: a call whose arguments carry text
// that another connector returned earlier in the session (cross-tool
// content), and forbidden "from -> to" sequences of data-bearing calls.
// Its memory is an isolation tracker: per session, in this process only.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "src/engine/evaluator.h"
#include "src/isolation/tracker.h"

namespace orvik::engine {

class ContentFlowEvaluator;
using ContentFlowOption = std::function<void(ContentFlowEvaluator&)>;

class ContentFlowEvaluator final : public Evaluator, public ResponseEvaluator {
 public:
  explicit ContentFlowEvaluator(std::shared_ptr<isolation::Tracker> tracker) : tracker_(std::move(tracker)) {}

  base::Status Close() override;
  guardrails::EvaluatorType Type() const override { return std::string(guardrails::kEvaluatorContentFlow); }
  base::Result<Decision> Evaluate(const base::Context& ctx, const pipeline::Request& req,
                                  const ActiveGuardrail& g) override;
  base::Result<Decision> EvaluateResponse(const base::Context& ctx, const pipeline::Request& req,
                                          const pipeline::Response& resp, const ActiveGuardrail& g) override;

  void SetTracker(std::shared_ptr<isolation::Tracker> t) { tracker_ = std::move(t); }
  void SetClock(base::NowFunc now) { now_ = std::move(now); }
  const std::shared_ptr<isolation::Tracker>& tracker() const { return tracker_; }

 private:
  base::Time Now() const { return now_ ? now_() : base::Now(); }
  std::shared_ptr<isolation::Tracker> tracker_;
  base::NowFunc now_;
};

// NewContentFlowEvaluator applies the options in order; without one that
// sets a tracker, the evaluator makes its own with default settings.
std::shared_ptr<ContentFlowEvaluator> NewContentFlowEvaluator(std::vector<ContentFlowOption> options = {});
ContentFlowOption WithTracker(std::shared_ptr<isolation::Tracker> tracker);
ContentFlowOption WithClock(base::NowFunc now);

// matchChainPattern: "server.tool" split at the first dot, either part "*".
bool matchChainPattern(const std::string& server, const std::string& tool, const std::string& pattern);

}  // namespace orvik::engine
