// The interface through which connector authentication events are recorded
// (the audit recorder implements it).
#pragma once

#include <map>
#include <string>

#include "lib/base/context.h"
#include "lib/base/result.h"
#include "lib/json/value.h"

namespace orvik::upstreamoauth {

using EventDetails = std::map<std::string, json::Value>;

// `AuthEventEmitter` receives authentication events about connectors. The
// gateway always passes "orvik" as the principal.
class AuthEventEmitter {
 public:
  virtual ~AuthEventEmitter() = default;
  virtual base::Status RecordAuthFailure(const base::Context& ctx, const std::string& upstream,
                                         const std::string& principal, const std::string& reason,
                                         EventDetails details) = 0;
  virtual base::Status RecordAuthSuccess(const base::Context& ctx, const std::string& upstream,
                                         const std::string& principal, EventDetails details) = 0;
  virtual base::Status RecordTokenRefresh(const base::Context& ctx, const std::string& upstream,
                                          EventDetails details) = 0;
};

}  // namespace orvik::upstreamoauth
