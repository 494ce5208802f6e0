/*
 * Stores a shared read-only Session in a request context under the key "session" and reads it
 * back, giving nullptr when none is found.
 */
#include "src/auth/session.h"

namespace orvik::auth {

base::Context WithSession(const base::Context& ctx, std::shared_ptr<const Session> session) {
  return base::WithValue(ctx, "session", std::move(session));
}

std::shared_ptr<const Session> SessionFromContext(const base::Context& ctx) {
  const auto* s = ctx.ValueAs<std::shared_ptr<const Session>>("session");
  return s ? *s : nullptr;
}

}  // namespace orvik::auth
