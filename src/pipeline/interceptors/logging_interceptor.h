// LoggingInterceptor writes the structured lines of every call: "MCP
// request" in the request phase, "MCP response" in the response phase, and
// one canonical line per call on a logger of its own.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "lib/log/log.h"
#include "src/pipeline/interceptor.h"

namespace orvik::pipeline::interceptors {

struct TenantInfo {
  std::string Service;
  std::string GatewayID;
  std::string WorkspaceID;
  std::string OrgID;
};

class LoggingInterceptor;
using LoggingOption = std::function<void(LoggingInterceptor&)>;

// WithCanonicalLogger sets the logger of the canonical lines (none: no
// canonical line). WithTenantInfo sets the tenant fields of those lines.
LoggingOption WithCanonicalLogger(log::Logger logger);
LoggingOption WithTenantInfo(TenantInfo info);

// LoggingInterceptor ("logging", priority 75) never fails a call. Bodies are
// off unless enabled; a body is cut at maxBodyLength bytes plus "...".
class LoggingInterceptor : public Interceptor {
 public:
  base::Status BeforeRequest(const base::Context& ctx, Request& req) override;
  base::Status AfterResponse(const base::Context& ctx, Request& req, Response& resp) override;
  std::string Name() const override { return "logging"; }
  int Priority() const override { return 75; }

  // Switches that nothing in the gateway changes; tests use them.
  void SetLogBodies(bool on) { logBodies = on; }
  void SetMaxBodyLength(size_t n) { maxBodyLength = n; }
  void SetLogRequests(bool on) { logRequests = on; }
  void SetLogResponses(bool on) { logResponses = on; }

 private:
  friend std::shared_ptr<LoggingInterceptor> NewLoggingInterceptor(std::optional<log::Logger> logger,
                                                                    std::vector<LoggingOption> options);
  friend LoggingOption WithCanonicalLogger(log::Logger logger);
  friend LoggingOption WithTenantInfo(TenantInfo info);
  explicit LoggingInterceptor(log::Logger logger) : logger(std::move(logger)) {}
  std::string BodyText(const std::string& body) const;
  void Canonical(const base::Context& ctx, Request& req, Response& resp) const;

  log::Logger logger;
  std::optional<log::Logger> canonicalLogger;
  TenantInfo tenantInfo;
  bool logRequests = true;
  bool logResponses = true;
  bool logBodies = false;
  size_t maxBodyLength = 1024;
};

// NewLoggingInterceptor uses the process's default logger (as it is now)
// when logger is absent, then applies the options in order.
std::shared_ptr<LoggingInterceptor> NewLoggingInterceptor(std::optional<log::Logger> logger = std::nullopt,
                                                          std::vector<LoggingOption> options = {});

}  // namespace orvik::pipeline::interceptors
