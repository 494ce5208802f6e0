// Interceptor: one step of the pipeline, run for every call in two phases.
//
// The request phase runs the interceptors by ascending `Priority` (ties in
// the order added); the response phase by descending response priority
// when any interceptor offers one (`ResponsePriorityProvider`; the others
// count with their `Priority`), else in the exact reverse of the request
// order. In either phase an interceptor's result says what happens next:
//   - Ok: the next interceptor of the phase runs;
//   - an error: the phase stops here and the pipeline returns an
//     `InterceptorError` naming this interceptor and the phase. In the
//     request phase that blocks the call: the upstream is not called and no
//     response phase runs.
// Interceptors are shared by every call in flight and keep no per-call
// state of their own; per-call data goes into the request's Metadata.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "lib/base/context.h"
#include "lib/base/error.h"
#include "lib/base/result.h"
#include "src/pipeline/request.h"

namespace orvik::pipeline {

class Interceptor {
 public:
  virtual ~Interceptor() = default;
  virtual base::Status AfterResponse(const base::Context& ctx, Request& req, Response& resp) = 0;
  virtual base::Status BeforeRequest(const base::Context& ctx, Request& req) = 0;
  // Name is unique in a chain; used by remove and get and in error texts.
  virtual std::string Name() const = 0;
  // Priority: lower runs earlier in the request phase.
  virtual int Priority() const = 0;
};

// PassThroughInterceptor does nothing in either phase; derive from it to
// override only the phase you use.
class PassThroughInterceptor : public Interceptor {
 public:
  base::Status AfterResponse(const base::Context&, Request&, Response&) override { return base::Ok(); }
  base::Status BeforeRequest(const base::Context&, Request&) override { return base::Ok(); }
};

// ResponsePriorityProvider gives an interceptor its own place in the
// response phase: higher runs earlier.
class ResponsePriorityProvider {
 public:
  virtual ~ResponsePriorityProvider() = default;
  virtual int ResponsePriority() const = 0;
};

// UserFacingError is implemented by error payloads whose message is the
// text that reaches the agent (a guardrail or governance block). Make such
// an error with NewUserFacingError; the payload is found again with
// base::As<std::shared_ptr<const UserFacingError>> and a dynamic cast.
class UserFacingError {
 public:
  virtual ~UserFacingError() = default;
  virtual std::string UserFacingMessage() const = 0;
};
base::Error NewUserFacingError(std::shared_ptr<const UserFacingError> payload);
// UserFacingMessageOf gives the user-facing message of err, if it has one.
std::optional<std::string> UserFacingMessageOf(const base::Error& err);

inline constexpr const char* kPhaseBeforeRequest = "before_request";
inline constexpr const char* kPhaseAfterResponse = "after_response";

// InterceptorError is the payload of a phase failure. The error's text is
// the cause's user-facing message when it has one, else
// "interceptor NAME (PHASE): CAUSE"; the cause stays in the chain, so
// base::Is and base::As see through it.
struct InterceptorError {
  std::string Interceptor;
  std::string Phase;
  base::Error Err;
};
base::Error NewInterceptorError(std::string name, std::string phase, base::Error cause);

}  // namespace orvik::pipeline
