// A signed-in dashboard user's session, carried in a request context.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "lib/base/context.h"
#include "lib/base/time.h"

namespace orvik::auth {

struct Name {
  std::string First;
  std::string Last;
};

struct Traits {
  std::string Email;
  std::optional<auth::Name> Name;
};

struct Identity {
  std::string ID;
  auth::Traits Traits;
};

// `Session` is a signed-in user's session; only its identity is read
// outside the dashboard.
struct Session {
  std::optional<auth::Identity> Identity;
};

// `APITokenInfo` is the API token a request was authenticated with, kept
// on the request under "token_info".
struct APITokenInfo {
  std::string TokenID;
  std::string UserID;
  std::string Email;
  base::Time ExpiresAt = base::kZeroTime;  // zero: no expiry
  std::string OrgID;
  std::string WorkspaceID;
  std::string ProfileID;
  bool IsDeployKey = false;
};

// `WithSession` returns ctx carrying session under the key "session".
base::Context WithSession(const base::Context& ctx, std::shared_ptr<const Session> session);

// SessionFromContext gives the session placed by WithSession, or nullptr.
std::shared_ptr<const Session> SessionFromContext(const base::Context& ctx);

}  // namespace orvik::auth
