// Fixtures of the connector, tool, model and agent tests: a store filled
// with the rows gateways write, and a Hub host whose signed-in user comes
// from test headers.
#pragma once

#include <gtest/gtest.h>
#include <httplib.h>

#include "src/dashboard/dashboard_test_util.h"
#include "src/dashboard/internal.h"

namespace orvik::dashboard::testing {

// Shorthand for the background context used by the store calls below.
inline base::Context Bg() { return base::Context::Background(); }

// Fill writes the traffic of two gateways in two workspaces: three agents,
// two connectors (one named with a slash), two models, and guardrail
// decisions for the file tools.
inline void Fill(storage::Storage& store, base::Time now) {
  struct Row {
    const char* upstream;
    const char* tool;
    const char* status;
    const char* client;
    const char* client_type;
    const char* version;
    const char* gateway;
    const char* workspace;
    const char* model;
    int64_t ms;
  } rows[] = {
      {"files", "read_file", "success", "claude-code", "cli", "1.0", "g1", "w1", "gpt-4o", 1},
      {"files", "read_file", "success", "claude-code", "cli", "1.1", "g1", "w1", "gpt-4o", 2},
      {"files", "read_file", "error", "claude-code", "", "1.1", "g2", "w2", "", 3},
      {"files", "Write", "success", "cursor", "", "", "g1", "w1", "claude-3", 4},
      {"team/github", "search", "success", "a/b", "ide", "2", "g2", "w2", "", 5},
      {"team/github", "search", "timeout", "", "", "", "", "w2", "", 6},
  };
  // i gives IDs t100 to t105, traces trace0 to trace5, and timestamps from now minus 10 minutes to
  // now minus 5 minutes, so the rows are stored oldest first. Every row carries 10 input, 5 output
  // and 15 total tokens.
  int i = 0;
  for (const auto& r : rows) {
    storage::TraceRecord t;
    t.ID = "t" + std::to_string(100 + i);
    t.TraceID = "trace" + std::to_string(i);
    t.SpanID = "span";
    t.Operation = "tool_call";
    t.Upstream = r.upstream;
    t.Name = r.tool;
    t.Status = r.status;
    t.Request = "{\"secret\":\"payload\"}";
    t.Duration = std::chrono::milliseconds(r.ms);
    t.Timestamp = now - std::chrono::minutes(10 - i);
    t.GatewayID = r.gateway;
    t.WorkspaceID = r.workspace;
    t.Metadata["server.transport"] = "stdio";
    t.Model = r.model;
    t.InputTokens = 10;
    t.OutputTokens = 5;
    t.TotalTokens = 15;
    // An empty field leaves its metadata key out entirely, so the last row has no client and no
    // gateway.
    if (*r.client) t.Metadata["client.id"] = r.client;
    if (*r.client_type) t.Metadata["client.type"] = r.client_type;
    if (*r.version) t.Metadata["client.version"] = r.version;
    // ASSERT_TRUE inside this void function returns from Fill at the first failed write.
    ASSERT_TRUE(store.StoreTrace(Bg(), t));
    ++i;
  }
  auto audit = [&](std::string id, std::string action, std::string outcome, std::string user, int age_s) {
    storage::AuditEvent e;
    e.ID = std::move(id);
    e.EventType = "guardrail";
    e.Severity = "warning";
    e.Upstream = "files";
    e.Action = std::move(action);
    e.Principal = "mcp-client";
    e.Outcome = std::move(outcome);
    e.UserID = user;
    e.UserEmail = user.empty() ? "" : user + "@example.com";
    e.WorkspaceID = "w1";
    e.GatewayID = "g1";
    e.Timestamp = now - std::chrono::seconds(age_s);
    ASSERT_TRUE(store.StoreAudit(Bg(), e));
  };
  audit("a1", "read_file", "deny", "u1", 30);
  audit("a2", "read_file", "allow", "u2", 20);
  audit("a3", "delete_file", "deny", "u1", 10);  // never called, only blocked
}

// A Hub host: the signed-in user comes from test headers.
inline Config HubConfig(SecurityEventStore* events) {
  Config cfg;
  cfg.SecurityEventStore = events;
  cfg.AuthContextLoader = [](http::Handler next) -> http::Handler {
    return [next](http::ServerRequest& req, http::ResponseWriter& w) {
      if (std::string org = req.header.Get("X-Org"); req.header.Has("X-Org")) {
        if (org == "none") org.clear();  // a signed-in user without an active organisation
        AuthContext a;
        a.UserID = "u1";
        a.ActiveOrgID = org;
        a.Memberships.push_back(Membership{.OrganizationID = org, .Role = req.header.Get("X-Role")});
        req.values["auth_context"] = a;
      }
      if (std::string ws = req.header.Get("X-Workspaces"); !ws.empty()) {
        WorkspacePermissions perms;
        if (ws != "-") perms[ws] = {"workspace:view_traces"};
        req.values["workspace_permissions"] = perms;
      }
      return next(req, w);
    };
  };
  return cfg;
}

// Hands back whatever events holds, and records the options of the last call in last so tests can
// check what the server asked for.
class FakeEvents : public SecurityEventStore {
 public:
  base::Result<int64_t> CountSecurityEvents(const base::Context&, const SecurityEventQueryOpts& o) override {
    last = o;
    return static_cast<int64_t>(events.size());
  }
  base::Result<std::vector<SecurityEvent>> QuerySecurityEvents(const base::Context&,
                                                               const SecurityEventQueryOpts& o) override {
    last = o;
    return events;  // ignores the organisation, as a faulty store might
  }
  std::vector<SecurityEvent> events;
  SecurityEventQueryOpts last;
};

// Returns -1 when no response arrives. A body that does not parse as JSON becomes a null value.
inline int HubGet(Running& s, const std::string& path, httplib::Headers h, json::Value* body = nullptr) {
  auto c = s.Client();
  auto res = c.Get(path, h);
  if (!res) return -1;
  if (body) *body = json::Parse(res->body).value_or(json::Value());
  return res->status;
}

}  // namespace orvik::dashboard::testing
