// Enumerations of the built-in guardrail catalogue, shared with the engine.
#pragma once

#include <string>
#include <string_view>

namespace orvik::guardrails {

// EvaluatorType names the evaluator that runs a guardrail; the engine's
// evaluator registry is keyed by it.
using EvaluatorType = std::string;
inline constexpr std::string_view kEvaluatorOPA = "opa";
inline constexpr std::string_view kEvaluatorStateful = "stateful";
inline constexpr std::string_view kEvaluatorContentFlow = "content_flow";

// GuardrailCategory groups the built-in guardrails for the dashboard.
using GuardrailCategory = std::string;
inline constexpr std::string_view kCategoryInputSecurity = "input_security";
inline constexpr std::string_view kCategoryCredentials = "credentials";
inline constexpr std::string_view kCategoryAccessControl = "access_control";
inline constexpr std::string_view kCategoryAvailability = "availability";
inline constexpr std::string_view kCategoryDataPrivacy = "data_privacy";
inline constexpr std::string_view kCategoryIsolation = "isolation";

// GuardrailMode is a guardrail's enforcement mode.
using GuardrailMode = std::string;
inline constexpr std::string_view kModeBlock = "block";
inline constexpr std::string_view kModeAlert = "alert";
inline constexpr std::string_view kModeMonitor = "monitor";
inline constexpr std::string_view kModeRedact = "redact";

}  // namespace orvik::guardrails
