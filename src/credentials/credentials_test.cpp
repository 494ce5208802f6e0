#include "src/credentials/credentials.h"

#define SECRET_API_SUBJECT_TO_CHANGE
#include <libsecret/secret.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "lib/base/strings.h"
#include "src/testing/temp_dir.h"

extern char** environ;

namespace orvik::credentials {
namespace {

using testing_util::ScopedEnv;
using testing_util::TempDir;

// FakeBackend is an in-memory store whose Delete fails for chosen keys.
class FakeBackend : public Backend {
 public:
  base::Status Delete(const std::string& key) override {
    calls.push_back("delete " + key);
    if (failing.count(key)) return base::New("refused: " + key);
    values.erase(key);
    return base::Ok();
  }
  base::Result<std::string> Get(const std::string& key) override {
    auto it = values.find(key);
    if (it == values.end()) return ErrCredentialNotFound;
    return it->second;
  }
  base::Status Set(const std::string& key, const std::string& value) override {
    values[key] = value;
    return base::Ok();
  }
  std::map<std::string, std::string> values;
  std::set<std::string> failing;
  std::vector<std::string> calls;
};

TEST(KnownKeys, FreshCopyInOrder) {
  auto keys = KnownKeys();
  EXPECT_EQ(keys, (std::vector<std::string>{"anthropic-api-key", "openai-api-key"}));
  keys.clear();
  EXPECT_EQ(KnownKeys().size(), 2u);
}

TEST(DeleteKnown, TriesEveryKeyInOrder) {
  auto fake = std::make_shared<FakeBackend>();
  fake->values = {{"anthropic-api-key", "a"}, {"openai-api-key", "o"}, {"other", "x"}};
  fake->failing = {"anthropic-api-key"};
  Store store = New(fake);
  auto results = DeleteKnown(store);
  ASSERT_EQ(results.size(), 2u);
  EXPECT_EQ(results[0].Key, "anthropic-api-key");
  ASSERT_TRUE(results[0].Err.has_value());
  EXPECT_EQ(results[0].Err->message(), "refused: anthropic-api-key");
  EXPECT_EQ(results[1].Key, "openai-api-key");
  EXPECT_FALSE(results[1].Err.has_value());
  EXPECT_EQ(fake->calls, (std::vector<std::string>{"delete anthropic-api-key", "delete openai-api-key"}));
  EXPECT_EQ(fake->values.count("other"), 1u);
}

TEST(Keyring, NoSessionBusFailsAtOnce) {
  TempDir dir;
  ScopedEnv env({{"DBUS_SESSION_BUS_ADDRESS", std::nullopt},
                 {"XDG_RUNTIME_DIR", dir.path()},
                 {"DISPLAY", std::nullopt},
                 {"WAYLAND_DISPLAY", std::nullopt}});
  auto store = NewDefault();
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().message(), "keyring: no D-Bus session bus (DBUS_SESSION_BUS_ADDRESS is not set)");
  KeyringBackend direct;
  EXPECT_FALSE(direct.Set("k", "v"));
  EXPECT_FALSE(direct.Delete("k"));
}

// ---- a private Secret Service ------------------------------------------------
//
// The parent test starts this test program again under dbus-run-session with
// a bus of its own (no service activation), HOME and XDG directories in a
// temporary directory, and ORVIK_KEYRING_CHILD naming what to run. The child
// starts gnome-keyring-daemon on that bus, unlocked with a password fed on
// its standard input, so nothing touches the user's own keyring.

std::string FindProgram(const std::string& name) {
  const char* path = std::getenv("PATH");
  if (!path) return {};
  for (const std::string& dir : base::Split(path, ":")) {
    std::string p = dir + "/" + name;
    if (::access(p.c_str(), X_OK) == 0) return p;
  }
  return {};
}

std::string ChildMode() {
  const char* m = std::getenv("ORVIK_KEYRING_CHILD");
  return m ? m : "";
}

int RunChild(const std::string& mode, const TempDir& dir) {
  std::string bus_dir = dir.Join("bus");
  testing_util::MakeDirs(bus_dir);
  std::string cfg = dir.Join("session.conf");
  testing_util::WriteText(cfg,
                          "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration 1.0//EN\"\n"
                          " \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">\n"
                          "<busconfig>\n"
                          "  <type>session</type>\n"
                          "  <listen>unix:dir=" + bus_dir + "</listen>\n"
                          "  <auth>EXTERNAL</auth>\n"
                          "  <policy context=\"default\">\n"
                          "    <allow send_destination=\"*\" eavesdrop=\"true\"/>\n"
                          "    <allow eavesdrop=\"true\"/>\n"
                          "    <allow own=\"*\"/>\n"
                          "  </policy>\n"
                          "</busconfig>\n");
  for (const char* sub : {"home", "config", "data", "cache", "run"}) {
    testing_util::MakeDirs(dir.Join(sub));
    ::chmod(dir.Join(sub).c_str(), 0700);
  }
  std::map<std::string, std::string> vars;
  for (char** e = environ; *e; ++e) {
    std::string kv = *e;
    size_t eq = kv.find('=');
    if (eq != std::string::npos) vars[kv.substr(0, eq)] = kv.substr(eq + 1);
  }
  for (const char* drop : {"DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY", "GNOME_KEYRING_CONTROL"}) {
    vars.erase(drop);
  }
  vars["HOME"] = dir.Join("home");
  vars["XDG_CONFIG_HOME"] = dir.Join("config");
  vars["XDG_DATA_HOME"] = dir.Join("data");
  vars["XDG_CACHE_HOME"] = dir.Join("cache");
  vars["XDG_RUNTIME_DIR"] = dir.Join("run");
  vars["ORVIK_KEYRING_CHILD"] = mode;
  std::vector<std::string> env_strings;
  for (auto& [k, v] : vars) env_strings.push_back(k + "=" + v);
  std::vector<char*> envp;
  for (auto& s : env_strings) envp.push_back(s.data());
  envp.push_back(nullptr);

  std::string self = "/proc/self/exe";
  char buf[4096];
  ssize_t n = ::readlink(self.c_str(), buf, sizeof buf - 1);
  std::string exe(buf, n > 0 ? static_cast<size_t>(n) : 0);
  std::vector<std::string> args = {FindProgram("dbus-run-session"), "--config-file=" + cfg, "--", exe,
                                   "--gtest_filter=" + std::string(mode == "service" ? "KeyringChild.*"
                                                                                     : "KeyringNoService.*")};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid;
  if (::posix_spawn(&pid, argv[0], nullptr, nullptr, argv.data(), envp.data()) != 0) return -1;
  int status = 0;
  ::waitpid(pid, &status, 0);
  return status;
}

class KeyringParent : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!ChildMode().empty()) GTEST_SKIP() << "parent only";
    if (FindProgram("dbus-run-session").empty()) {
      GTEST_SKIP() << "dbus-run-session is not installed (package dbus); keyring tests skipped";
    }
    if (FindProgram("gnome-keyring-daemon").empty()) {
      GTEST_SKIP() << "gnome-keyring-daemon is not installed (package gnome-keyring); keyring tests skipped";
    }
  }
};

TEST_F(KeyringParent, AgainstAPrivateSecretService) {
  TempDir dir;
  int status = RunChild("service", dir);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child tests failed; see their output above";
}

TEST_F(KeyringParent, WithoutASecretService) {
  TempDir dir;
  int status = RunChild("noservice", dir);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0) << "the child tests failed; see their output above";
}

class KeyringNoService : public ::testing::Test {
 protected:
  void SetUp() override {
    if (ChildMode() != "noservice") GTEST_SKIP() << "runs under KeyringParent";
  }
};

TEST_F(KeyringNoService, NewDefaultFailsWithTheKeyringsError) {
  auto store = NewDefault();
  ASSERT_FALSE(store);
  EXPECT_EQ(store.error().message().rfind("keyring: cannot reach the Secret Service: ", 0), 0u)
      << store.error().message();
}

class KeyringChild : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (ChildMode() != "service") return;
    // Never the user's own keyring: everything lives under the test's HOME.
    const char* home = std::getenv("HOME");
    ASSERT_NE(home, nullptr);
    ASSERT_NE(std::string(home).find("orvik-test-"), std::string::npos) << home;
    int in[2];
    ASSERT_EQ(::pipe(in), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_addclose(&fa, in[1]);
    std::string prog = FindProgram("gnome-keyring-daemon");
    std::vector<std::string> args = {prog, "--foreground", "--unlock", "--components=secrets"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    ASSERT_EQ(::posix_spawn(&daemon_, prog.c_str(), &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    const char pw[] = "orvik-test-password";
    ASSERT_EQ(::write(in[1], pw, sizeof pw - 1), static_cast<ssize_t>(sizeof pw - 1));
    ::close(in[1]);
    // Wait until the daemon owns its name on the bus (or has died).
    for (int i = 0; i < 400; ++i) {
      int status;
      if (::waitpid(daemon_, &status, WNOHANG) == daemon_) {
        daemon_ = -1;
        FAIL() << "gnome-keyring-daemon exited early";
      }
      if (NewKeyringBackend()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    FAIL() << "gnome-keyring-daemon did not come up";
  }
  static void TearDownTestSuite() {
    if (daemon_ > 0) {
      ::kill(daemon_, SIGTERM);
      ::waitpid(daemon_, nullptr, 0);
      daemon_ = -1;
    }
  }
  void SetUp() override {
    if (ChildMode() != "service") GTEST_SKIP() << "runs under KeyringParent";
  }
  static pid_t daemon_;
};
pid_t KeyringChild::daemon_ = -1;

TEST_F(KeyringChild, MissingProbeStillMeansAWorkingKeyring) {
  auto backend = NewKeyringBackend();
  ASSERT_TRUE(backend) << backend.error().message();
}

TEST_F(KeyringChild, SetGetReplaceDelete) {
  auto store = NewDefault();
  ASSERT_TRUE(store) << store.error().message();
  for (const std::string& value : std::vector<std::string>{"sk-ant-123", "multi\nline", "ünïcödé ✓", std::string(3000, 'x')}) {
    SCOPED_TRACE(value.substr(0, 20));
    ASSERT_TRUE(store->Set("openai-api-key", value));
    auto got = store->Get("openai-api-key");
    ASSERT_TRUE(got) << got.error().message();
    EXPECT_EQ(*got, value);
  }
  ASSERT_TRUE(store->Delete("openai-api-key"));
  auto gone = store->Get("openai-api-key");
  ASSERT_FALSE(gone);
  EXPECT_TRUE(base::Is(gone.error(), ErrCredentialNotFound));
  EXPECT_EQ(gone.error().message(), "credential not found");
  EXPECT_TRUE(store->Delete("openai-api-key")) << "deleting a missing key is no error";
}

TEST_F(KeyringChild, DeleteKnownWithAndWithoutEntries) {
  auto store = NewDefault();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Set("anthropic-api-key", "a"));
  ASSERT_TRUE(store->Set("unrelated", "u"));
  auto results = DeleteKnown(*store);
  ASSERT_EQ(results.size(), 2u);
  for (const auto& r : results) {
    SCOPED_TRACE(r.Key);
    EXPECT_FALSE(r.Err.has_value()) << r.Err->message();
    EXPECT_FALSE(store->Get(r.Key));
  }
  auto kept = store->Get("unrelated");
  ASSERT_TRUE(kept);
  EXPECT_EQ(*kept, "u");
}

TEST_F(KeyringChild, ALockedKeyringIsAnErrorNotAPrompt) {
  auto store = NewDefault();
  ASSERT_TRUE(store);
  ASSERT_TRUE(store->Set("anthropic-api-key", "before lock"));
  // Lock the default keyring; unlocking again would need a prompt, so this
  // test runs last.
  GError* err = nullptr;
  SecretService* service = secret_service_get_sync(SECRET_SERVICE_NONE, nullptr, &err);
  ASSERT_NE(service, nullptr);
  SecretCollection* coll =
      secret_collection_for_alias_sync(service, SECRET_COLLECTION_DEFAULT, SECRET_COLLECTION_NONE, nullptr, &err);
  ASSERT_NE(coll, nullptr);
  GList* objects = g_list_append(nullptr, coll);
  secret_service_lock_sync(service, objects, nullptr, nullptr, &err);
  g_list_free(objects);
  g_object_unref(coll);
  g_object_unref(service);
  ASSERT_EQ(err, nullptr);

  auto set = store->Set("openai-api-key", "x");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error().message(), "keyring: the keyring is locked");
  auto get = store->Get("anthropic-api-key");
  ASSERT_FALSE(get);
  EXPECT_EQ(get.error().message(), "keyring: the keyring is locked");
  EXPECT_FALSE(base::Is(get.error(), ErrCredentialNotFound));
  auto results = DeleteKnown(*store);
  ASSERT_TRUE(results[0].Err.has_value());
  EXPECT_EQ(results[0].Err->message(), "keyring: the keyring is locked");
  EXPECT_FALSE(results[1].Err.has_value()) << "no entry: nothing to delete";
}

}  // namespace
}  // namespace orvik::credentials
