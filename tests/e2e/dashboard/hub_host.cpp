// A dashboard in Hub mode for the browser tests: the real dashboard Server
// on a real SQLite store, with the Hub's parts played by small local fakes:
// an identity server that knows one session, a workspace list, a connector
// catalogue of a few server identities and a security-event store that also
// receives the export events. It prints its URL on the first line of
// standard output and serves until standard input closes.
//
//   orvik_dashboard_hub_host <dir>      # the store is <dir>/orvik.db
//
// The session cookie "ory_kratos_session=good-session" signs in as Ada
// Lovelace, admin of the organisation "org-1".
#include <httplib.h>

#include <algorithm>
#include <cstdio>
#include <future>
#include <iostream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "lib/base/context.h"
#include "lib/base/time.h"
#include "lib/http/client.h"
#include "src/dashboard/dashboard.h"
#include "src/ids/ids.h"
#include "src/secevents/secevents.h"
#include "src/storage/sqlite/store.h"

namespace d = orvik::dashboard;
namespace s = orvik::storage;
using orvik::base::Context;
using orvik::base::Result;
using orvik::base::Time;

namespace {

constexpr const char* kOrg = "org-1";
constexpr const char* kSession = "good-session";
constexpr const char* kUserID = "usr-ada";

// SrvID is a well-formed server identity id, as the Hub assigns them.
std::string SrvID(uint8_t n) {
  // Each id is built from the same body and differs only in the last byte. Distinct n therefore
  // gives distinct, valid ids.
  std::array<uint8_t, orvik::ids::kBodyBytes> b{};
  b[0] = orvik::ids::kVersion;
  b[15] = n;
  return "srv_" + orvik::ids::EncodeBody(b);
}
const std::string kFiles = SrvID(1), kGitHub = SrvID(2), kSlack = SrvID(3), kQuiet = SrvID(4);

std::string Iso(Time t) { return orvik::base::FormatRFC3339(t); }

// The identity server: /sessions/whoami knows one session token.
class FakeKratos {
 public:
  FakeKratos() {
    // Only a request whose X-Session-Token header equals kSession is treated as signed in. Any
    // other value, including none, gets a 401 with a JSON error body.
    srv_.Get("/sessions/whoami", [](const httplib::Request& req, httplib::Response& res) {
      if (req.get_header_value("X-Session-Token") != kSession) {
        res.status = 401;
        res.set_content(R"({"error":{"code":401}})", "application/json");
        return;
      }
      // The session is stamped at request time and expires 24 hours later, so it never looks stale
      // during a test run.
      Time now = orvik::base::Now();
      std::string body = std::string(R"({"id":"ses-1","active":true,"expires_at":")") +
                         Iso(now + std::chrono::hours(24)) + R"(","authenticated_at":")" + Iso(now) +
                         R"(","identity":{"id":")" + kUserID +
                         R"(","schema_id":"default","state":"active","traits":{"email":"ada@example.com",)"
                         R"("name":{"first":"Ada","last":"Lovelace"}}}})";
      res.set_content(body, "application/json");
    });
    // The handler is registered and the server is bound to an ephemeral loopback port before the
    // serving thread starts. URL() therefore holds the real port as soon as the constructor
    // returns.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    // listen_after_bind blocks for the life of the server, so it runs on its own thread.
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
  }
  ~FakeKratos() {
    // stop() must come before join(), because the thread only leaves listen_after_bind once the
    // server is stopped. Joining first would hang.
    srv_.stop();
    thread_.join();
  }
  std::string URL() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  httplib::Server srv_;
  int port_ = 0;
  std::thread thread_;
};

class FakeWorkspaces : public d::WorkspaceProvider {
 public:
  Result<std::vector<d::HubWorkspace>> ListWorkspacesByOrganization(const Context&, const std::string& org) override {
    std::vector<d::HubWorkspace> out;
    // An unknown organisation gets an empty list as a success, not an error.
    if (org != kOrg) return out;
    for (const char* id : {"w1", "w2"}) {
      d::HubWorkspace w;
      w.ID = id;
      w.TeamID = "t1";
      w.OrganizationID = kOrg;
      w.Name = id;
      out.push_back(w);
    }
    return out;
  }
  // The user id is ignored, and every user sees the two workspaces of kOrg.
  Result<std::vector<d::HubWorkspace>> ListWorkspacesByUser(const Context& ctx, const std::string&) override {
    return ListWorkspacesByOrganization(ctx, kOrg);
  }
};

// The security events of the organisation, newest first; exports add theirs.
class FakeEvents : public d::SecurityEventStore, public orvik::secevents::Store {
 public:
  orvik::base::Status StoreSecurityEvent(const Context&, const d::SecurityEvent& e) override {
    // The mutex serialises writes from the emitter with the queries that the dashboard runs on its
    // serving thread.
    std::lock_guard<std::mutex> lock(mu_);
    // Each new event goes to the front, so the vector stays newest first as long as events arrive
    // oldest first. FillAdminLog stores its rows 90, 60, 30 and then 10 minutes back, which leaves
    // them in the order 10, 30, 60, 90.
    events_.insert(events_.begin(), e);
    return orvik::base::Ok();
  }
  Result<int64_t> CountSecurityEvents(const Context&, const d::SecurityEventQueryOpts& o) override {
    std::lock_guard<std::mutex> lock(mu_);
    return static_cast<int64_t>(Matching(o).size());
  }
  Result<std::vector<d::SecurityEvent>> QuerySecurityEvents(const Context&,
                                                            const d::SecurityEventQueryOpts& o) override {
    std::lock_guard<std::mutex> lock(mu_);
    auto all = Matching(o);
    // A negative offset counts as 0, and an offset past the end yields an empty page. With 4
    // matches, Offset 1 and Limit 2 return matches 1 and 2, while Offset 3 and Limit 5 give
    // to=min(4,8)=4 and return one event.
    size_t from = std::min<size_t>(all.size(), static_cast<size_t>(std::max<int64_t>(0, o.Offset)));
    // A limit of zero or below means no limit, so everything from the offset onward is returned.
    size_t to = o.Limit > 0 ? std::min(all.size(), from + static_cast<size_t>(o.Limit)) : all.size();
    return std::vector<d::SecurityEvent>(all.begin() + from, all.begin() + to);
  }

 private:
  // Callers must hold mu_. The organisation must always match exactly. Each other filter applies
  // only when set: a non-empty string, a non-zero Since, or a non-empty id list.
  std::vector<d::SecurityEvent> Matching(const d::SecurityEventQueryOpts& o) const {
    std::vector<d::SecurityEvent> out;
    for (const auto& e : events_) {
      if (e.OrganizationID != o.OrganizationID) continue;
      if (!o.EventType.empty() && e.EventType != o.EventType) continue;
      if (!o.Severity.empty() && e.Severity != o.Severity) continue;
      if (!o.Outcome.empty() && e.Outcome != o.Outcome) continue;
      if (!o.ActorEmail.empty() && e.ActorEmail != o.ActorEmail) continue;
      if (!orvik::base::IsZero(o.Since) && e.Timestamp < o.Since) continue;
      if (!o.IDs.empty() && std::find(o.IDs.begin(), o.IDs.end(), e.ID) == o.IDs.end()) continue;
      out.push_back(e);
    }
    return out;
  }
  std::mutex mu_;
  std::vector<d::SecurityEvent> events_;
};

// The catalogue: four identities of org-1, three of them reported by the
// gateways, one (slack) under two labels and two versions.
class FakeCatalog : public d::ServerCatalogStore {
 public:
  explicit FakeCatalog(Time now) {
    // Tool sets are seen within the last week, and the older filesystem set was last seen a day
    // ago. This gives the catalogue a current version and a stale one.
    Time day = now - std::chrono::hours(24), week = now - std::chrono::hours(24 * 7);
    // The third and fourth identities have no canonical name, so the dashboard has to fall back to
    // other fields for them.
    identities = {
        {.ID = kFiles, .OrganizationID = kOrg, .IdentityValue = "npx @modelcontextprotocol/server-filesystem",
         .Transport = "stdio", .CanonicalName = "Filesystem"},
        {.ID = kGitHub, .OrganizationID = kOrg, .IdentityValue = "https://api.githubcopilot.com/mcp/",
         .Transport = "http", .CanonicalName = "GitHub"},
        {.ID = kSlack, .OrganizationID = kOrg, .IdentityValue = "https://mcp.slack.example/mcp", .Transport = "http"},
        {.ID = kQuiet, .OrganizationID = kOrg, .IdentityValue = "uvx quiet", .Transport = "stdio"},
    };
    using T = d::ToolEntry;
    // The filesystem identity has two tool sets, 2.1.0 with four tools and v1.9.3 with two. The
    // quiet identity has a set but no gateway report.
    sets = {
        {.ID = "ts-files-2", .OrganizationID = kOrg, .ServerIdentityID = kFiles, .ServerVersion = "2.1.0",
         .ServerName = "secure-filesystem-server", .ContentHash = "sha256:f2a9",
         .Tools = {T{.Name = "read_file", .Title = "Read file", .Description = "Read a file's contents", .ReadOnly = true},
                   T{.Name = "write_file", .Description = "Write a file"},
                   T{.Name = "delete_file", .Description = "Delete a file", .Destructive = true},
                   T{.Name = "list_directory", .ReadOnly = true}},
         .FirstSeenAt = week, .LastSeenAt = now - std::chrono::minutes(5)},
        {.ID = "ts-files-1", .OrganizationID = kOrg, .ServerIdentityID = kFiles, .ServerVersion = "v1.9.3",
         .ServerName = "secure-filesystem-server", .ContentHash = "sha256:f193",
         .Tools = {T{.Name = "read_file", .ReadOnly = true}, T{.Name = "write_file"}},
         .FirstSeenAt = week, .LastSeenAt = day},
        {.ID = "ts-gh", .OrganizationID = kOrg, .ServerIdentityID = kGitHub, .ServerVersion = "0.14.0",
         .ServerName = "github-mcp-server", .ContentHash = "sha256:9c1e",
         .Tools = {T{.Name = "create_issue", .Title = "Create issue"}, T{.Name = "list_pull_requests", .ReadOnly = true},
                   T{.Name = "merge_pull_request"}, T{.Name = "get_file"}},
         .FirstSeenAt = week, .LastSeenAt = now - std::chrono::minutes(2)},
        {.ID = "ts-slack", .OrganizationID = kOrg, .ServerIdentityID = kSlack, .ServerVersion = "1.0.0",
         .ServerName = "slack", .ContentHash = "sha256:51ac",
         .Tools = {T{.Name = "send_message"}, T{.Name = "list_channels", .ReadOnly = true}},
         .FirstSeenAt = day, .LastSeenAt = now - std::chrono::hours(1)},
        {.ID = "ts-quiet", .OrganizationID = kOrg, .ServerIdentityID = kQuiet, .ServerVersion = "0.1.0",
         .ServerName = "quiet", .ContentHash = "sha256:0000", .Tools = {T{.Name = "noop"}}, .LastSeenAt = week},
    };
    // All reports share one time, three minutes back. The ids and workspace placement come from
    // the arguments.
    auto report = [&](const char* id, const char* gw, const char* gw_name, const char* ws, const char* label,
                      const char* set) {
      reports.push_back({.ID = id, .GatewayID = gw, .OrganizationID = kOrg, .WorkspaceID = ws, .GatewayName = gw_name,
                         .ConfigLabel = label, .ServerToolSetID = set, .ReportedAt = now - std::chrono::minutes(3)});
    };
    report("r1", "gw-ada", "Ada's laptop", "w1", "filesystem", "ts-files-2");
    report("r2", "gw-ci", "CI runner", "w2", "filesystem", "ts-files-1");
    report("r3", "gw-ada", "Ada's laptop", "w1", "github", "ts-gh");
    report("r4", "gw-ci", "CI runner", "w2", "github", "ts-gh");
    // r5 and r6 point at the same tool set under two configuration labels. The same server can
    // therefore be looked at under different names on two gateways.
    report("r5", "gw-ada", "Ada's laptop", "w1", "slack", "ts-slack");
    report("r6", "gw-ci", "CI runner", "w2", "team-slack", "ts-slack");
  }

  Result<std::vector<d::GatewayServerReport>> GetGatewayServerReports(
      const Context&, const d::GatewayServerReportQueryOpts& o) override {
    std::vector<d::GatewayServerReport> out;
    for (const auto& r : reports) {
      if (r.OrganizationID != o.OrganizationID) continue;
      // An absent WorkspaceIDs disables the workspace filter. A present but empty list matches no
      // report.
      if (o.WorkspaceIDs &&
          std::find(o.WorkspaceIDs->begin(), o.WorkspaceIDs->end(), r.WorkspaceID) == o.WorkspaceIDs->end()) {
        continue;
      }
      // An empty GatewayID means any gateway.
      if (!o.GatewayID.empty() && r.GatewayID != o.GatewayID) continue;
      out.push_back(r);
    }
    return out;
  }
  Result<std::vector<d::ServerIdentity>> GetServerIdentities(const Context&,
                                                             const d::ServerIdentityQueryOpts& o) override {
    std::vector<d::ServerIdentity> out;
    for (const auto& i : identities) {
      if (i.OrganizationID == o.OrganizationID) out.push_back(i);
    }
    return out;
  }
  Result<std::optional<d::ServerIdentity>> GetServerIdentityByID(const Context&, const std::string& id,
                                                                 const std::string& org) override {
    for (const auto& i : identities) {
      // Both the id and the organisation must match. A miss is an empty optional returned as a
      // success.
      if (i.ID == id && i.OrganizationID == org) return std::optional<d::ServerIdentity>(i);
    }
    return std::optional<d::ServerIdentity>();
  }
  Result<std::vector<d::ServerToolSetRef>> GetServerToolSetRefs(const Context&,
                                                                const d::ServerToolSetQueryOpts& o) override {
    std::vector<d::ServerToolSetRef> out;
    for (const auto& t : sets) {
      if (t.OrganizationID != o.OrganizationID) continue;
      // The refs are summaries that replace the tool list with its count. For example, ts-files-2
      // reports 4.
      out.push_back({t.ID, t.ServerIdentityID, t.ServerVersion, t.ServerName, t.ContentHash, t.LastSeenAt,
                     static_cast<int64_t>(t.Tools.size())});
    }
    return out;
  }
  Result<std::vector<d::ServerToolSet>> GetServerToolSets(const Context&,
                                                          const d::ServerToolSetQueryOpts& o) override {
    std::vector<d::ServerToolSet> out;
    for (const auto& t : sets) {
      // The results keep the declaration order. For the filesystem identity, that is 2.1.0 and
      // then v1.9.3.
      if (t.OrganizationID == o.OrganizationID && t.ServerIdentityID == o.ServerIdentityID) out.push_back(t);
    }
    return out;
  }

  std::vector<d::ServerIdentity> identities;
  std::vector<d::ServerToolSet> sets;
  std::vector<d::GatewayServerReport> reports;
};

// Writes 36 traces, six rounds of six rows, plus four allowed audit events, all tied to the
// gateways and workspaces that the catalogue reports. It returns false on the first failed write.
bool FillTraffic(s::Storage& store, Time now) {
  struct Row {
    const char* upstream;
    const char* tool;
    const char* gateway;
    const char* workspace;
  } rows[] = {
      {"filesystem", "read_file", "gw-ada", "w1"},    {"filesystem", "write_file", "gw-ada", "w1"},
      {"filesystem", "read_file", "gw-ci", "w2"},     {"github", "create_issue", "gw-ada", "w1"},
      {"github", "list_pull_requests", "gw-ci", "w2"}, {"slack", "send_message", "gw-ada", "w1"},
  };
  Context ctx = Context::Background();
  int i = 0;
  for (int round = 0; round < 6; ++round) {
    for (const auto& r : rows) {
      s::TraceRecord t;
      t.ID = "tr-" + std::to_string(1000 + i);
      t.TraceID = "trace-" + std::to_string(1000 + i);
      t.SpanID = "span-" + std::to_string(i);
      t.Operation = "tool_call";
      t.Upstream = r.upstream;
      t.Name = r.tool;
      // The errors fall on i = 4, 13, 22 and 31, which is four of the 36 traces.
      t.Status = i % 9 == 4 ? "error" : "success";
      t.Duration = std::chrono::milliseconds(30 + (i * 53) % 400);
      // Traces are spaced 7 minutes apart, from 5 minutes back (i=0) to 250 minutes back (i=35).
      t.Timestamp = now - std::chrono::minutes(5 + i * 7);
      t.GatewayID = r.gateway;
      t.WorkspaceID = r.workspace;
      t.Metadata["server.transport"] = "stdio";
      // Odd i is attributed to the signed-in user and even i to a second user, so per-user views
      // have two people to split.
      t.Metadata["user.id"] = i % 2 ? "usr-ada" : "usr-grace";
      t.Metadata["user.email"] = i % 2 ? "ada@example.com" : "grace@example.com";
      // i divisible by 3 goes to the second client, and the rest go to the first.
      t.Metadata["client.id"] = i % 3 ? "claude-code" : "cursor";
      if (!store.StoreTrace(ctx, t)) return false;
      ++i;
    }
  }
  for (int k = 0; k < 4; ++k) {
    s::AuditEvent e;
    e.ID = "au-" + std::to_string(k);
    e.EventType = "tool_call";
    e.Severity = "info";
    e.Upstream = k % 2 ? "github" : "filesystem";
    e.Action = k % 2 ? "create_issue" : "read_file";
    e.Principal = "claude-code";
    e.Outcome = "allow";
    e.UserID = k % 2 ? "usr-ada" : "usr-grace";
    e.UserEmail = k % 2 ? "ada@example.com" : "grace@example.com";
    e.UserName = k % 2 ? "Ada Lovelace" : "Grace Hopper";
    e.WorkspaceID = "w1";
    e.GatewayID = "gw-ada";
    // The audit events are 10 to 13 minutes back, all in workspace w1 on one gateway.
    e.Timestamp = now - std::chrono::minutes(10 + k);
    if (!store.StoreAudit(ctx, e)) return false;
  }
  return true;
}

void FillAdminLog(FakeEvents& events, Time now) {
  struct Row {
    const char* type;
    const char* severity;
    const char* outcome;
    const char* actor;
    const char* details;
    int minutes_ago;
  } rows[] = {
      {"member.invited", "info", "success", "ada@example.com", "invited grace@example.com as member", 90},
      {"guardrail.updated", "warning", "success", "ada@example.com", "pii-detection set to block", 60},
      {"login.failed", "warning", "failure", "mallory@example.com", "wrong password", 30},
      {"api_token.revoked", "critical", "success", "ada@example.com", "token ci-deploy revoked", 10},
  };
  int i = 0;
  for (const auto& r : rows) {
    d::SecurityEvent e;
    e.ID = "sev-" + std::to_string(i++);
    e.OrganizationID = kOrg;
    e.ActorID = std::string("usr-") + std::string(r.actor).substr(0, std::string(r.actor).find('@'));
    e.ActorEmail = r.actor;
    e.EventType = r.type;
    e.Severity = r.severity;
    e.Outcome = r.outcome;
    e.Details = r.details;
    e.IPAddress = "192.0.2.10";
    e.Timestamp = now - std::chrono::minutes(r.minutes_ago);
    (void)events.StoreSecurityEvent(Context::Background(), e);
  }
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s <dir>\n", argv[0]);
    return 2;
  }
  // The database always sits at <dir>/orvik.db.
  auto store = s::sqlite::New({.Path = std::string(argv[1]) + "/orvik.db"});
  // A failed open and a failed migration print the same message.
  if (!store || !(*store)->Migrate(Context::Background())) {
    std::fprintf(stderr, "cannot open the store\n");
    return 1;
  }
  Time now = orvik::base::Now();
  if (!FillTraffic(**store, now)) {
    std::fprintf(stderr, "cannot write traffic\n");
    return 1;
  }

  FakeKratos kratos_server;
  // All three identity-server URLs point at the local fake, and its HTTP calls time out after 10
  // s.
  d::KratosClient kratos{.PublicURL = kratos_server.URL(), .AdminURL = kratos_server.URL(),
                         .BrowserURL = kratos_server.URL(),
                         .HTTP = std::make_shared<orvik::http::Client>(orvik::http::DefaultTransport(),
                                                                      std::chrono::seconds(10))};
  FakeWorkspaces workspaces;
  FakeCatalog catalog(now);
  // The events store is shared with the emitter, which takes shared ownership. The dashboard reads
  // through the raw pointer in cfg.
  auto events = std::make_shared<FakeEvents>();
  FillAdminLog(*events, now);
  orvik::secevents::Emitter emitter(events);

  d::Config cfg;
  // Port 0 lets the system choose a free port. The real one arrives through the SetOnListen
  // callback.
  cfg.Address = "127.0.0.1:0";
  cfg.APIBasePath = "/api";
  cfg.HubMode = true;
  cfg.AuthEnabled = true;
  cfg.KratosClient = &kratos;
  cfg.WorkspaceProvider = &workspaces;
  // The Hub's loader: the signed-in identity is an admin of org-1.
  cfg.AuthContextLoader = [](orvik::http::Handler next) -> orvik::http::Handler {
    return [next](orvik::http::ServerRequest& req, orvik::http::ResponseWriter& w) {
      if (const d::Session* s = req.Value<d::Session>("session")) {
        d::AuthContext a;
        a.UserID = s->Identity.ID;
        a.Email = s->Identity.Traits.Email;
        a.Name = s->Identity.Traits.FullName();
        a.ActiveOrgID = kOrg;
        a.Memberships = {d::Membership{.OrganizationID = kOrg, .Role = "admin"}};
        req.values["auth_context"] = a;
      }
      return next(req, w);
    };
  };
  // The SQLite store also serves as the guardrail configuration store.
  cfg.GuardrailConfigStore = store->get();
  cfg.SecurityEventStore = events.get();
  cfg.SecurityEventEmitter = &emitter;
  cfg.ServerCatalogStore = &catalog;

  auto srv = d::Server::New(store->get(), cfg);
  if (!srv) {
    std::fprintf(stderr, "%s\n", srv.error().message().c_str());
    return 1;
  }
  (*srv)->SetAccessLog([](std::string_view) {});
  std::promise<int> port;
  auto port_f = port.get_future();
  (*srv)->SetOnListen([&port](int p) { port.set_value(p); });
  // Start runs on its own thread, because it returns only after Stop.
  auto done = std::async(std::launch::async, [&] { return (*srv)->Start(); });
  // If the server does not report a port within 10 s, the host gives up with status 1.
  if (port_f.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
    std::fprintf(stderr, "the dashboard did not listen\n");
    return 1;
  }
  std::printf("http://127.0.0.1:%d\n", port_f.get());
  // The flush matters because stdout is buffered when piped. Without it, the test could wait for a
  // URL that is still in the buffer.
  std::fflush(stdout);

  // Serve until the test closes our standard input.
  std::string line;
  // Input lines are read and dropped. The loop ends only at end of file or on a read error.
  while (std::getline(std::cin, line)) {
  }
  (void)(*srv)->Stop(Context::Background());
  done.wait();
  (void)(*store)->Close();
  return 0;
}
