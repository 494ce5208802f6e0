/*
 * Builds errors that carry a user-facing payload, and wraps interceptor failures so that the
 * user-facing text, when present, becomes the error's message.
 */
#include "src/pipeline/interceptor.h"

namespace orvik::pipeline {

base::Error NewUserFacingError(std::shared_ptr<const UserFacingError> payload) {
  // The message is read before the payload is moved into the error.
  std::string msg = payload->UserFacingMessage();
  return base::WithPayload<std::shared_ptr<const UserFacingError>>(std::move(payload), std::move(msg));
}

std::optional<std::string> UserFacingMessageOf(const base::Error& err) {
  // A message is returned only when the payload matches and the pointer inside it is non-null.
  if (const auto* p = base::As<std::shared_ptr<const UserFacingError>>(err); p && *p) return (*p)->UserFacingMessage();
  return std::nullopt;
}

base::Error NewInterceptorError(std::string name, std::string phase, base::Error cause) {
  std::string text;
  if (auto ufm = UserFacingMessageOf(cause)) {
    text = std::move(*ufm);
  } else {
    text = "interceptor " + name + " (" + phase + "): " + cause.message();
  }
  InterceptorError payload{std::move(name), std::move(phase), cause};
  return base::WrapPayload(cause, std::move(payload), std::move(text));
}

}  // namespace orvik::pipeline
