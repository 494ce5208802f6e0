#include "src/clients/adapters.h"
#include "src/clients/detector.h"

namespace orvik::clients {

// The adapters in the fixed order of AllClientTypes; each agent's adapter
// takes its place in that order.
Detector NewDetector() {
  return Detector({
      std::make_shared<ClaudeDesktopDetector>(),
      std::make_shared<CursorDetector>(),
      std::make_shared<VSCodeDetector>(),
      std::make_shared<ClineDetector>(),
      std::make_shared<ClaudeCodeDetector>(),
      std::make_shared<WindsurfDetector>(),
      std::make_shared<GooseDetector>(),
      std::make_shared<CodexDetector>(),
      std::make_shared<GrokDetector>(),
      std::make_shared<OpenCodeDetector>(),
      std::make_shared<GeminiDetector>(),
      std::make_shared<AntigravityDetector>(),
      std::make_shared<RooCodeDetector>(),
      std::make_shared<AmazonQDetector>(),
      std::make_shared<LMStudioDetector>(),
      std::make_shared<OnaDetector>(),
      std::make_shared<HermesDetector>(),
      std::make_shared<ZedDetector>(),
  });
}

}  // namespace orvik::clients
