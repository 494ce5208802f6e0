/*
 * Tests the gate end to end through an in-process agent session. The Gate fixture replaces the
 * global checker with a stub that records each path and returns `answer`, registers ten tools
 * (seven of them gated), and restores the checker in TearDown. RealConfig writes YAML into a
 * per-process temporary directory and runs the default checker against it. It covers session
 * tokens, expiry, deploy keys from file and environment, and unreadable files.
 */
#include "src/modes/mcp/auth_middleware.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "src/modes/mcp/frontend_test_util.h"

#include <filesystem>
#include <fstream>

namespace orvik::mcpfront {
namespace {

using testing_util::Agent;
using ::testing::EndsWith;
using ::testing::StartsWith;

struct Gate : ::testing::Test {
  mcp::Server server{{.name = "orvik", .version = "t"}};
  // Copied when the fixture is constructed, before SetUp replaces the global. TearDown puts it
  // back so later tests see the real checker.
  HubAuthChecker saved = CheckHubAuthAt();
  HubAuthCheck answer;
  std::vector<std::string> checked_paths;

  void SetUp() override {
    // The stub reads `answer` at call time, so a test can change the outcome between calls without
    // registering again.
    CheckHubAuthAt() = [this](const std::string& path, bool create) {
      EXPECT_FALSE(create) << "the gate reads with Load, so a missing file is a failure";
      checked_paths.push_back(path);
      return answer;
    };
    // The seven gated names plus orvik_status, orvik_migrate and orvik_custom, which must run
    // whatever the outcome.
    for (const char* name : {"orvik_status", "orvik_migrate", "orvik_search", "orvik_add", "orvik_reconnect",
                             "orvik_remove", "orvik_disable", "orvik_enable", "orvik_servers", "orvik_custom"}) {
      // A std::string copy, so each handler owns its own name.
      std::string n = name;
      (void)server.AddTool({.name = n, .input_schema = json::Object{{"type", "object"}}},
                           [n](const base::Context&, mcp::ServerSession&, const mcp::CallToolParams&)
                               -> base::Result<mcp::CallToolResult> {
                             return mcp::CallToolResult{.content = {mcp::Content::Text("ran " + n)}};
                           });
    }
  }
  void TearDown() override { CheckHubAuthAt() = saved; }

  // Returns the first text content, or "" when the call failed or the result has no content. A
  // failed call is also recorded by the EXPECT.
  std::string Call(Agent& agent, const std::string& tool, bool* is_error = nullptr) {
    auto r = agent.session->CallTool(base::Context::Background(), {.name = tool});
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    if (!r) return "";
    if (is_error) *is_error = r->is_error;
    return r->content.empty() ? "" : r->content[0].text();
  }
};

// Even with the stub answering kAuthRequired, the call runs and the checker is never consulted.
TEST_F(Gate, SwitchOffRegistersNothing) {
  answer.outcome = HubAuthOutcome::kAuthRequired;
  RegisterLocalAuthMiddleware(server, false, "/nowhere");
  Agent agent(server);
  EXPECT_EQ(Call(agent, "orvik_servers"), "ran orvik_servers");
  EXPECT_TRUE(checked_paths.empty());
}

TEST_F(Gate, RefusalTextsByFailure) {
  struct Case {
    HubAuthOutcome outcome;
    std::string starts, ends;
  };
  // The invalid-format case expects the deploy key prefix to read dk_.
  const Case cases[] = {
      {HubAuthOutcome::kAuthRequired, "Orvik Hub authentication required. If you are an AI agent: run `orvik login --no-browser`",
       "retry this tool after they confirm. For CI/headless environments, set ORVIK_DEPLOY_KEY or configure hub.deploy_key instead."},
      {HubAuthOutcome::kSessionExpired, "Orvik Hub authentication required: your session has expired. If you are an AI agent:",
       "Login completes automatically once they finish \u2014 retry this tool after they confirm."},
      {HubAuthOutcome::kInvalidDeployKeyFormat,
       "Orvik Hub authentication required: the configured deploy key has an invalid format (expected a dk_ prefix). "
       "Fix ORVIK_DEPLOY_KEY / hub.deploy_key, or run `orvik login` instead. If you are an AI agent:",
       "retry this tool after they confirm."},
  };
  RegisterLocalAuthMiddleware(server, true, "/etc/orvik.yaml");
  Agent agent(server);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.starts);
    answer.outcome = c.outcome;
    // Every gated tool is refused for every failing outcome, while the three ungated tools still
    // run.
    for (const auto& tool : kGatedManagementTools) {
      bool is_error = false;
      std::string text = Call(agent, tool, &is_error);
      EXPECT_TRUE(is_error);
      EXPECT_THAT(text, StartsWith(c.starts));
      EXPECT_THAT(text, EndsWith(c.ends));
    }
    EXPECT_EQ(Call(agent, "orvik_status"), "ran orvik_status");
    EXPECT_EQ(Call(agent, "orvik_migrate"), "ran orvik_migrate");
    EXPECT_EQ(Call(agent, "orvik_custom"), "ran orvik_custom");
  }
  // The gate checks the path it was registered with, exactly as given.
  EXPECT_EQ(checked_paths.front(), "/etc/orvik.yaml");
  // A default-constructed check is expected to let the call through, because the gate re-checks on
  // every call.
  answer = {};
  EXPECT_EQ(Call(agent, "orvik_servers"), "ran orvik_servers") << "a sign-in counts from the next call on";
  auto list = agent.session->ListTools(base::Context::Background());
  ASSERT_TRUE(list);
  // The gate refuses calls but does not hide tools, so all ten stay listed.
  EXPECT_EQ(list->tools.size(), 10u);
}

TEST_F(Gate, UnreadableConfigDenies) {
  // With the real checker, the missing file makes the load fail, and gated calls get the
  // unreadable-config text. The ungated tool runs without reading configuration.
  CheckHubAuthAt() = saved;  // the default checker reads the file at the path
  RegisterLocalAuthMiddleware(server, true, "/nonexistent/orvik/config.yaml");
  Agent agent(server);
  bool is_error = false;
  EXPECT_EQ(Call(agent, "orvik_servers", &is_error),
            "Could not verify Orvik Hub authentication (config unreadable). Run `orvik login` and try again.");
  EXPECT_TRUE(is_error);
  EXPECT_EQ(Call(agent, "orvik_status"), "ran orvik_status");
}

}  // namespace
}  // namespace orvik::mcpfront

namespace orvik::mcpfront {
namespace {

// The default checker reads real configuration files.
struct RealConfig : ::testing::Test {
  // A per-process directory, so test processes running at once do not share files.
  std::filesystem::path dir = std::filesystem::temp_directory_path() /
                              ("orvik-gate-" + std::to_string(::getpid()));
  void SetUp() override { std::filesystem::create_directories(dir); }
  void TearDown() override {
    // Cleared here as well, so a key set by the last case does not reach later tests.
    unsetenv("ORVIK_DEPLOY_KEY");
    std::filesystem::remove_all(dir);
  }
  std::string Write(const std::string& yaml) {
    std::string path = (dir / "config.yaml").string();
    // The temporary stream closes at the end of the statement, so the file is complete before the
    // checker reads it. Each call overwrites the same file.
    std::ofstream(path) << yaml;
    return path;
  }
};

TEST_F(RealConfig, OutcomesByCredentials) {
  struct Case {
    std::string yaml, env_key;
    HubAuthOutcome want;
  };
  // Cases: no hub section requires sign-in, and a past expiry means the session expired. A future
  // expiry or no expiry is accepted. An environment key with the wrong prefix fails even beside a
  // valid token, a dk_ key in the environment suffices alone, and a bad file deploy key fails.
  const Case cases[] = {
      {"server:\n  name: o\n", "", HubAuthOutcome::kAuthRequired},
      {"hub:\n  access_token: t\n  token_expiry: \"2001-01-01T00:00:00Z\"\n", "", HubAuthOutcome::kSessionExpired},
      {"hub:\n  access_token: t\n  token_expiry: \"2999-01-01T00:00:00Z\"\n", "", HubAuthOutcome::kOk},
      {"hub:\n  access_token: t\n", "", HubAuthOutcome::kOk},
      {"hub:\n  access_token: t\n", "wrong-key", HubAuthOutcome::kInvalidDeployKeyFormat},
      {"server:\n  name: o\n", "dk_valid", HubAuthOutcome::kOk},
      {"hub:\n  deploy_key: nope\n", "", HubAuthOutcome::kInvalidDeployKeyFormat},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.yaml + " / " + c.env_key);
    if (c.env_key.empty()) {
      unsetenv("ORVIK_DEPLOY_KEY");
    } else {
      setenv("ORVIK_DEPLOY_KEY", c.env_key.c_str(), 1);
    }
    HubAuthCheck check = CheckHubAuthAt()(Write(c.yaml), false);
    EXPECT_FALSE(check.load_failed);
    EXPECT_EQ(check.outcome, c.want);
  }
  // Unparseable YAML and a missing file both count as load failures, not as outcomes.
  HubAuthCheck broken = CheckHubAuthAt()(Write("hub: [\n"), false);
  EXPECT_TRUE(broken.load_failed);
  HubAuthCheck missing = CheckHubAuthAt()((dir / "none.yaml").string(), false);
  EXPECT_TRUE(missing.load_failed);
}

}  // namespace
}  // namespace orvik::mcpfront
