// JSON forms of the Hub API's records, for the client's own use.
#pragma once

#include <string>

#include "lib/base/error.h"
#include "lib/base/result.h"
#include "lib/json/value.h"
#include "src/sync/client.h"

namespace orvik::sync {

// newHubError is the error of a reply with status 400 or more; it quotes at
// most a short prefix of the body.
base::Error newHubError(int status, const std::string& body);
// parseError explains why a reply body is not the expected JSON object.
base::Error parseError(const base::Result<json::Value>& v);

namespace wire {

json::Value ToJSON(const HostInfo& h);
json::Value ToJSON(const LinkRequest& r);
json::Value ToJSON(const RegisterRequest& r);
json::Value ToJSON(const DiagnosticsReportRequest& r);
LinkResponse LinkResponseFromJSON(const json::Value& v);
MeResponse MeResponseFromJSON(const json::Value& v);
WorkspaceListResponse WorkspaceListFromJSON(const json::Value& v);
GuardrailConfigResponse GuardrailConfigFromJSON(const json::Value& v);
json::Value ToJSON(const storage::GuardrailConfigRecord& r);
std::string EscapeQuotes(const std::string& s);

}  // namespace wire
}  // namespace orvik::sync
