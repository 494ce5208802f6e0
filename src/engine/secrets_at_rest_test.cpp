// No secret reaches the gateway's state in the clear: calls carrying each
// kind of secret the credential guardrail knows, in a parameter, inside a
// JSON text nested in a parameter, in the connector's result and in its
// error text, under every
// enforcement mode, through the whole pipeline (guardrails, trace, audit and
// body logging) onto a real store; after each call the store's dump, its
// files and the log are searched for the secret.
#include <stdio.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "lib/json/json.h"
#include "lib/log/log.h"
#include "lib/yaml/node.h"
#include "src/engine/assembly.h"
#include "src/engine/engine_test_util.h"
#include "src/pipeline/interceptors/audit_interceptor.h"
#include "src/pipeline/interceptors/logging_interceptor.h"
#include "src/pipeline/interceptors/trace_interceptor.h"
#include "src/storage/sqlite/store_test_util.h"

namespace orvik::engine {
namespace {

using storage::sqlite::testing::OpenStore;
using storage::sqlite::testing::TempDir;

base::Context Bg() { return base::Context::Background(); }

class FileSink : public log::Sink {
 public:
  explicit FileSink(std::string path) : out_(path, std::ios::app) {}
  base::Status Write(std::string_view bytes) override {
    out_.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
    out_.flush();
    return base::Ok();
  }

 private:
  std::ofstream out_;
};

std::string ReadFile(const std::filesystem::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

std::string SQLiteDump(const std::string& db) {
  std::string out;
  FILE* f = popen(("sqlite3 '" + db + "' .dump").c_str(), "r");
  if (!f) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, f)) > 0) out.append(buf, n);
  EXPECT_EQ(pclose(f), 0);
  return out;
}

struct Gateway {
  TempDir dir;
  std::shared_ptr<storage::sqlite::Store> store{OpenStore(dir.File("orvik.db")).release()};
  std::shared_ptr<FileSink> sink = std::make_shared<FileSink>(dir.File("gateway.log"));
  log::Logger logger{log::NewJSONHandler(sink, {.min_level = log::Level::kDebug})};
  std::shared_ptr<pipeline::Pipeline> p = pipeline::New(nullptr, store);
  std::shared_ptr<GuardrailEngine> engine;

  explicit Gateway(const std::string& mode) {
    config::GuardrailRuleConfig rule;
    rule.GuardrailType = "credential-protection";
    rule.EnforcementMode = mode;
    GuardrailEngineOptions o;
    o.store = store;
    o.events = std::make_shared<observability::EventRecorder>(store);
    o.catalog = *LoadGuardrailCatalog();
    o.rules = {rule};
    engine = AssembleGuardrailEngine(o, *p);
    auto logging = pipeline::interceptors::NewLoggingInterceptor(logger);
    logging->SetLogBodies(true);
    logging->SetMaxBodyLength(1 << 20);
    p->AddInterceptors({pipeline::interceptors::NewTraceInterceptor(nullptr, store),
                        pipeline::interceptors::NewAuditInterceptor(o.events), logging});
  }
  ~Gateway() { base::IgnoreError(engine->Close()); }

  // Call runs one tool call whose connector answers with result_text, or
  // fails with it as its error text.
  void Call(const std::string& params, const std::string& result_text, bool fails = false) {
    auto req = testing::ToolCall("files", "run", params);
    p->Execute(Bg(), req, [&](const base::Context&) -> pipeline::CallResult {
      auto resp = pipeline::NewResponse(*req);
      if (fails) {
        resp->SetError(base::New("upstream error: " + result_text));
        return {resp, std::nullopt};
      }
      json::Object content{{"type", "text"}, {"text", result_text}};
      resp->SetSuccess(json::Write(json::Value(json::Object{{"content", json::Array{json::Value(content)}}})));
      return {resp, std::nullopt};
    });
  }

  // State: everything the gateway keeps, as text (the store's files hold
  // their texts as they are; the dump also reads what is still in the
  // journal).
  std::string State(bool dump) {
    std::string all = dump ? SQLiteDump(dir.File("orvik.db")) : "";
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) all += ReadFile(e.path());
    return all;
  }
};

TEST(SecretsAtRest, NoSecretIsStoredInTheClearInAnyMode) {
  struct Secret {
    const char* kind;
    std::string text;    // what the call carries
    std::string needle;  // the part that must never be stored
  };
  const std::string a36 = "A1b2C3d4E5f6G7h8I9j0K1l2M3n4O5p6Q7r8";
  const std::string a52 = "Z9y8X7w6V5u4T3s2R1q0P9o8N7m6L5k4J3i2H1g0F9e8D7c6B5a4";
  const std::vector<Secret> secrets = {
      {"aws key id", "AKIAQWERTYUIOPASDFGH", "AKIAQWERTYUIOPASDFGH"},
      {"aws secret assignment", "aws_secret_access_key = wJalrXUtnFEMIK7MDENGbPxRfiCY", "wJalrXUtnFEMIK7MDENG"},
      {"github token", "ghp_" + a36, a36},
      {"github fine-grained token", "github_pat_11AB" + a36, a36},
      {"gitlab token", "glpat-Zq8xW3vR9tY2uI5oP1aS", "Zq8xW3vR9tY2uI5oP1aS"},
      {"openai project key", "sk-proj-" + a52, a52},
      {"openai service account key", "sk-svcacct-" + a52, a52},
      {"slack token", "xoxb-2048-4096-Qw3rTy7UiOpAsDf", "Qw3rTy7UiOpAsDf"},
      {"stripe live key", "sk_live_Mn7Bv5Cx3Zl1Kj9Hg7Fd5Sa3", "Mn7Bv5Cx3Zl1Kj9Hg7Fd5Sa3"},
      {"private key", "-----BEGIN RSA PRIVATE KEY-----\nMIIEpQIBAAKCAQEAsecretKeyBody42\n-----END RSA PRIVATE KEY-----",
       "MIIEpQIBAAKCAQEAsecretKeyBody42"},
      {"encrypted private key", "-----BEGIN ENCRYPTED PRIVATE KEY-----\nMIIFHzBJBgkqEncryptedBody77",
       "MIIFHzBJBgkqEncryptedBody77"},
      {"generic password", "password: 'Sup3rS3cretValue1234'", "Sup3rS3cretValue1234"},
      {"bearer jwt", "Authorization: Bearer eyJhbGciOiJIUzI1NiJ9.eyJzdWIiOiJ1c2VyNDIifQ.SfLKxwRJSMeKKF2QT4fwpM",
       "SfLKxwRJSMeKKF2QT4fwpM"},
      {"token beside a metadata address", "curl -H 'token: ghp_" + a36 + "' http://169.254.169.254/x", a36},
  };
  for (const char* mode : {"block", "redact", "alert", "monitor"}) {
    Gateway gw(mode);
    for (const auto& s : secrets) {
      const std::string nested = json::Write(json::Value(json::Object{{"config", json::Object{{"key", s.text}}}}));
      struct Place {
        const char* name;
        std::string params;
        std::string result;
        bool fails = false;
      };
      const std::vector<Place> places = {
          {"parameter", json::Write(json::Value(json::Object{{"cmd", s.text}})), "done"},
          {"nested JSON string", json::Write(json::Value(json::Object{{"payload", nested}})), "done"},
          {"response", R"({"path":"/srv/app/README.md"})", "here it is: " + s.text},
          {"connector's error text", R"({"path":"/srv/app/README.md"})", "rejected " + s.text, true},
      };
      for (const auto& place : places) {
        SCOPED_TRACE(std::string(mode) + " / " + s.kind + " / " + place.name);
        gw.Call(place.params, place.result, place.fails);
        std::string state = gw.State(/*dump=*/false);
        EXPECT_EQ(state.find(s.needle), std::string::npos);
        // The calls did leave records to search.
        EXPECT_NE(state.find("guardrail"), std::string::npos);
      }
    }
    SCOPED_TRACE(mode);
    std::string state = gw.State(/*dump=*/true);
    for (const auto& s : secrets) EXPECT_EQ(state.find(s.needle), std::string::npos) << s.kind;
  }
}

}  // namespace
}  // namespace orvik::engine
