#include "src/modes/cli/commands/diagnostics_report.h"

#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "lib/base/strings.h"
#include "lib/json/json.h"
#include "src/config/paths.h"
#include "src/sync/client.h"
#include "src/testing/fake_hub.h"
#include "src/testing/temp_dir.h"

namespace orvik::cli::commands {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using testing_util::ScopedEnv;
using testing_util::TempDir;
using testing_util::WriteText;

struct DiagEnv {
  TempDir home;
  ScopedEnv env{{{"HOME", home.path()}, {"XDG_CONFIG_HOME", std::nullopt}, {"ORVIK_DEPLOY_KEY", std::nullopt}}};
  decltype(diagnosticsDetectClients) saved_detect = diagnosticsDetectClients;
  decltype(diagnosticsHostname) saved_host = diagnosticsHostname;
  DiagEnv() {
    config::SetProfile("");
    diagnosticsDetectClients = [](const base::Context&) { return clients::DetectAllResult{}; };
    diagnosticsHostname = [] { return std::string("build-host-42"); };
  }
  ~DiagEnv() {
    diagnosticsDetectClients = saved_detect;
    diagnosticsHostname = saved_host;
  }
};

// Every secret a configuration can hold, in every place it can hold one.
TEST(Diagnostics, SeededSecretsNeverReachThePayload) {
  DiagEnv e;
  const std::vector<std::string> secrets = {
      "hubaccess-Q1",        "hubrefresh-Q2",         "hubsync-Q3",         "dk_deploykeyQ4xyz",
      "prompt-secret-Q5",    "envvalue-Q6",           "headervalue-Q7",     "clientsecret-Q8",
      "extravalue-Q9",       "urlpass-Q10",           "querytoken-Q11",     "argtoken-Q12",
      "argkey-Q13",          "webhookpath-Q14",       "guardkey-Q15",       "alice@example.com",
      "profileenv-Q16",      "profilecv-Q17",         "logtoken-Q18",       "bob@corp.example",
      "build-host-42",       "anchoredsecret-Q19",    "commentsecret-Q20",  "profileurl-Q21",
  };
  const std::string yaml = R"(upstream:
  fs:
    command: npx
    args: ["server", "--token", "argtoken-Q12", "--api-key=argkey-Q13"]
    env: {GITHUB_TOKEN: envvalue-Q6}
    enabled: true
  remote:
    url: https://user:urlpass-Q10@mcp.example.com/sse?token=querytoken-Q11&mode=x
    headers: {Authorization: headervalue-Q7}
    client_secret: clientsecret-Q8
    extra_key: extravalue-Q9
    enabled: true
hub:
  url: https://hub.example.com
  access_token: hubaccess-Q1
  refresh_token: hubrefresh-Q2
  sync_token: hubsync-Q3
  deploy_key: dk_deploykeyQ4xyz
  device_email: alice@example.com
  profile:
    id: p1
    entries:
      - name: db
        url: https://x.example/mcp?key=profileurl-Q21
        env: {PASS: profileenv-Q16}
        config_values: [{type: env, name: K, value: profilecv-Q17}, {type: env, name: E, value: ""}]
agent:
  system_prompt: prompt-secret-Q5
guardrails:
  rules:
    - guardrail_type: slack-alerts
      config:
        webhook_url: https://hooks.example.com/services/webhookpath-Q14
        api_key: guardkey-Q15
        base: &anchor {password: anchoredsecret-Q19}
        copy: *anchor
        channel: "#alerts" # commentsecret-Q20
)";
  config::Config cfg = config::DefaultConfig();
  ASSERT_TRUE(config::Unmarshal(yaml, cfg));
  const config::Config before = cfg;
  std::filesystem::create_directories(config::StateDir());
  WriteText(config::StateDir() + "/sync.log",
            "[10:00] Authorization: Bearer logtoken-Q18\n[10:01] user bob@corp.example on build-host-42 from " +
                e.home.path() + "/work\n",
            0600);

  std::string out;
  ASSERT_TRUE(dryRunDiagnostics(base::Context::Background(), cfg, e.home.path() + "/.config/orvik/config.yaml", "1.2.3",
                                [&out](std::string_view s) { out += s; }));
  for (const std::string& s : secrets) {
    SCOPED_TRACE(s);
    EXPECT_THAT(out, Not(HasSubstr(s)));
  }
  EXPECT_THAT(out, Not(HasSubstr(e.home.path())));
  // What is not secret stays readable, and the caller's value is untouched.
  EXPECT_THAT(out, HasSubstr("mcp.example.com/sse?token=[REDACTED]\\u0026mode=[REDACTED]"));
  EXPECT_THAT(out, HasSubstr("\"config_path\": \"~/.config/orvik/config.yaml\""));
  EXPECT_THAT(out, HasSubstr(R"(GITHUB_TOKEN: \"[REDACTED]\")"));
  EXPECT_THAT(out, HasSubstr(R"(- --token\n            - \"[REDACTED]\")"));
  EXPECT_EQ(cfg.Hub.AccessToken, before.Hub.AccessToken);
  EXPECT_EQ(cfg.Upstream.at("fs").Args, before.Upstream.at("fs").Args);

  auto v = json::Parse(out);
  ASSERT_TRUE(v);
  EXPECT_EQ(v->AsObject().Keys(), (std::vector<std::string>{"architecture", "artifacts", "clients", "config",
                                                             "config_path", "hub", "install", "managed_preferences",
                                                             "orvik_version", "os"}));
  EXPECT_EQ(json::Write(*v->AsObject().Find("hub")->AsObject().Find("gateway_linked")), "false");
}

TEST(Diagnostics, ArtifactReadsOnlyOwnRegularFilesAndKeepsTheTail) {
  DiagEnv e;
  const std::string exact(16384, 'a');
  WriteText(e.home.Join("exact.log"), exact);
  WriteText(e.home.Join("over.log"), "X" + exact);
  WriteText(e.home.Join("target.log"), "secret content");
  std::filesystem::create_symlink(e.home.Join("target.log"), e.home.Join("link.log"));
  std::filesystem::create_directory(e.home.Join("dir.log"));
  ASSERT_EQ(::mkfifo(e.home.Join("fifo.log").c_str(), 0600), 0);

  struct Case {
    std::string file, want_keys;
    bool truncated = false;
  };
  const Case cases[] = {
      {"missing.log", "present"},
      {"exact.log", "content,present,size_bytes,truncated"},
      {"over.log", "content,present,size_bytes,truncated", true},
      {"link.log", "error,present"},
      {"dir.log", "error,present"},
      {"fifo.log", "error,present"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.file);
    json::Value a = readDiagnosticsArtifact(e.home.Join(c.file));
    std::vector<std::string> keys = a.AsObject().Keys();
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(base::JoinStrings(keys, ","), c.want_keys);
    if (const json::Value* content = a.AsObject().Find("content")) {
      EXPECT_EQ(content->AsString(), c.truncated ? "[TRUNCATED TO LAST 16KB]\n" + exact : exact);
      EXPECT_EQ(a.AsObject().Find("truncated")->AsBool(), c.truncated);
      EXPECT_EQ(*a.AsObject().Find("size_bytes")->AsInt64(), c.truncated ? 16385 : 16384);
    }
  }
}

// The report goes through the Hub client: sign-in is required, the reply
// must say "stored", and the upload body carries no credential.
TEST(Diagnostics, UploadNeedsSignInAndAStoredReply) {
  DiagEnv e;
  testing_util::FakeHub hub;
  config::Config cfg = config::DefaultConfig();
  cfg.Hub.URL = hub.Base();
  auto st = reportDiagnostics(base::Context::Background(), &cfg, "", "1.0.0", "doctor");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "device is not authenticated with Orvik Hub");
  EXPECT_EQ(reportDiagnostics(base::Context::Background(), nullptr, "", "1.0.0", "doctor").error().message(),
            "config is required");

  cfg.Hub.DeployKey = "dk_fleetkey123";
  cfg.Hub.GatewayID = "gw-1";
  ASSERT_TRUE(reportDiagnostics(base::Context::Background(), &cfg, "", "1.0.0", "auto_link"));
  ASSERT_EQ(hub.RequestsTo("diagnostics").size(), 1u);
  const testing_util::FakeHub::Request got = hub.RequestsTo("diagnostics")[0];
  EXPECT_EQ(got.Header("Authorization"), "Bearer dk_fleetkey123");
  auto body = json::Parse(got.body);
  ASSERT_TRUE(body);
  EXPECT_EQ(body->AsObject().Find("trigger")->AsString(), "auto_link");
  EXPECT_EQ(body->AsObject().Find("gateway_id")->AsString(), "gw-1");
  EXPECT_EQ(body->AsObject().Find("workspace_id"), nullptr);
  ASSERT_NE(body->AsObject().Find("payload"), nullptr);
  EXPECT_EQ(body->AsObject().Find("payload")->AsObject().Find("orvik_version")->AsString(), "1.0.0");
  EXPECT_THAT(got.body, Not(HasSubstr("dk_fleetkey123")));

  hub.Push("diagnostics", {.body = R"({"status":"queued"})"});
  st = reportDiagnostics(base::Context::Background(), &cfg, "", "1.0.0", "doctor");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "uploading diagnostics report: unexpected diagnostics status: \"queued\"");
}

// An access token close to its expiry is refreshed (and stored) before the
// upload, which then carries the new token; a refused refresh sends
// nothing.
TEST(Diagnostics, UploadRefreshesAnExpiringTokenFirst) {
  DiagEnv e;
  testing_util::FakeHub hub;
  const std::string path = e.home.Join("config.yaml");
  auto signed_in = [&] {
    config::Config c = config::DefaultConfig();
    c.Hub.Enabled = true;
    c.Hub.URL = hub.Base();
    c.Hub.GatewayID = "gw-1";
    c.Hub.WorkspaceID = "ws-1";
    c.Hub.AccessToken = "at-old-secret";
    c.Hub.RefreshToken = "rt-old-secret";
    c.Hub.TokenExpiry = sync::formatTokenExpiry(base::Now() + std::chrono::minutes(2));
    return c;
  };
  config::Config cfg = signed_in();
  ASSERT_TRUE(cfg.Save(path));
  ASSERT_TRUE(reportDiagnostics(base::Context::Background(), &cfg, path, "1.0.0", "doctor"));
  EXPECT_EQ(hub.TokenRequests(), 1);
  EXPECT_EQ(cfg.Hub.AccessToken, "at-1");
  auto disk = config::Load(path);
  ASSERT_TRUE(disk);
  EXPECT_EQ(disk->Hub.AccessToken, "at-1");
  ASSERT_EQ(hub.RequestsTo("diagnostics").size(), 1u);
  const testing_util::FakeHub::Request got = hub.RequestsTo("diagnostics")[0];
  EXPECT_EQ(got.Header("Authorization"), "Bearer at-1");
  EXPECT_THAT(got.body, HasSubstr(R"("workspace_id":"ws-1")"));
  for (const char* secret : {"at-old-secret", "rt-old-secret", "at-1", "rt-1"}) {
    SCOPED_TRACE(secret);
    EXPECT_THAT(got.body, Not(HasSubstr(std::string("\"") + secret)));
    EXPECT_THAT(got.body, Not(HasSubstr(std::string(" ") + secret)));
  }

  cfg = signed_in();
  ASSERT_TRUE(cfg.Save(path));
  hub.Push("token", {.status = 400, .body = R"({"error":"invalid_grant","error_description":"gone"})"});
  auto st = reportDiagnostics(base::Context::Background(), &cfg, path, "1.0.0", "doctor");
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), ::testing::StartsWith("refreshing hub auth: "));
  EXPECT_EQ(hub.RequestsTo("diagnostics").size(), 1u);
}

}  // namespace
}  // namespace orvik::cli::commands
