/*
 * Tests run servers::Manager against a real configuration file in a temporary home: HOME and
 * XDG_CONFIG_HOME point into a fresh directory, managers are built with NewManager, and each
 * change is then checked through a newly loaded manager or config::Load to see what reached the
 * file. Several tests keep managers whose in-memory copies are stale on purpose. This shows that
 * each write reloads the file under the lock instead of saving the manager's own copy. Credential
 * files are placed under config::TokenDir and config::ClientDir so their deletion can be observed.
 * Logging is sent to an in-memory sink so the removal warning can be read.
 */
#include "src/servers/manager.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "lib/log/log.h"
#include "src/config/config.h"
#include "src/config/paths.h"
#include "src/testing/temp_dir.h"

namespace orvik::servers {
namespace {

using testing_util::Exists;
using testing_util::ReadText;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Pair;

// The temporary home starts empty, so the parent directory (everything before the last '/') is
// created before the file is written.
void WriteText(const std::string& path, const std::string& text) {
  testing_util::MakeDirs(path.substr(0, path.rfind('/')));
  testing_util::WriteText(path, text);
}

// Each test gets its own temporary directory and environment, so the configuration search order
// and the credential directories all resolve inside it.
class ManagerTest : public ::testing::Test {
 protected:
  // Clears any profile an earlier test set, so TokenDir and ClientDir resolve the same way in
  // every test.
  void SetUp() override { config::SetProfile(""); }
  // With XDG_CONFIG_HOME set, the search order resolves to xdg/orvik/config.yaml under the
  // temporary directory; AddListAndGet checks that NewManager picked exactly this path.
  std::string ConfigPath() const { return dir.Join("xdg/orvik/config.yaml"); }
  // A load failure is reported with its message through EXPECT_TRUE, because ASSERT cannot be used
  // in a function that returns a value.
  Manager Load() {
    auto m = NewManager();
    EXPECT_TRUE(m) << m.error().message();
    return std::move(*m);
  }
  // Sets a command and no URL, so the record passes the command-or-url rule. Enabled is set so
  // EnabledCount can tell these records apart from remote ones left disabled.
  static ServerInfo Local(std::string command, std::vector<std::string> args = {}) {
    ServerInfo info;
    info.Command = std::move(command);
    info.Args = std::move(args);
    info.Enabled = true;
    return info;
  }

  testing_util::TempDir dir;
  // env must be declared after dir: its initializer reads dir.path(), and members are initialized
  // in declaration order.
  testing_util::ScopedEnv env{{{"HOME", dir.path()}, {"XDG_CONFIG_HOME", dir.Join("xdg")}, {"ORVIK_PROFILE", std::nullopt}}};
};

TEST_F(ManagerTest, AddListAndGet) {
  Manager m = Load();
  EXPECT_EQ(m.ConfigPath(), ConfigPath());
  // "Alpha" and "alpha" are both added, so the listing order for names that differ only in case
  // can be checked.
  for (const char* name : {"beta", "Alpha", "alpha"}) ASSERT_TRUE(m.Add(name, Local("npx", {"-y", name})));
  ServerInfo remote;
  remote.URL = "https://x.example/mcp";
  remote.Headers = {{"X-Api-Key", "k"}};
  ASSERT_TRUE(m.Add("remote", remote));

  // A freshly loaded manager sees only what was saved, so these checks prove the adds reached the
  // file.
  Manager fresh = Load();
  std::vector<std::string> names;
  for (const auto& s : fresh.List()) names.push_back(s.Name);
  EXPECT_THAT(names, ElementsAre("Alpha", "alpha", "beta", "remote"));
  EXPECT_EQ(fresh.Count(), 4);
  // The remote record never set Enabled, so 3 of the 4 connectors count as enabled and its Status
  // reads "disabled".
  EXPECT_EQ(fresh.EnabledCount(), 3);
  auto r = fresh.Get("remote");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Status, "disabled");
  EXPECT_EQ(r->URL, "https://x.example/mcp");
  EXPECT_FALSE(fresh.Get("missing"));
  EXPECT_TRUE(fresh.Exists("beta"));
  // Exists compares names exactly: "BETA" does not find "beta".
  EXPECT_FALSE(fresh.Exists("BETA"));
}

// Both transport errors come before any write: the file is never created and the manager's own
// configuration gains no "x".
TEST_F(ManagerTest, TransportRuleLeavesTheFileUntouched) {
  Manager m = Load();
  ServerInfo both = Local("npx");
  both.URL = "https://x";
  auto st = m.Add("x", both);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "cannot specify both command and url");
  // A default ServerInfo has neither a command nor a URL.
  st = m.Add("x", ServerInfo{});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "either command or url is required");
  EXPECT_FALSE(Exists(ConfigPath()));
  EXPECT_FALSE(m.Exists("x"));
}

TEST_F(ManagerTest, ExtraValuesKeepTheirKindOnReadThenWrite) {
  WriteText(ConfigPath(),
            "upstream:\n"
            "  x:\n"
            "    command: npx\n"
            "    enabled: true\n"
            "    retries: 3\n"
            "    ratio: 0.5\n"
            "    strict: false\n"
            "    label: \"042\"\n"
            "    tags: [a, b]\n"
            "    limits: {cpu: 2, mem: big}\n");
  Manager m = Load();
  auto x = m.Get("x");
  ASSERT_TRUE(x);
  // Extra shows unknown keys as text. The quoted "042" stays text, the mapping reads "map[cpu:2
  // mem:big]", and the list reads "[a b]". The keys are sorted by the map.
  EXPECT_THAT(x->Extra, ElementsAre(Pair("label", "042"), Pair("limits", "map[cpu:2 mem:big]"), Pair("ratio", "0.5"),
                                    Pair("retries", "3"), Pair("strict", "false"), Pair("tags", "[a b]")));

  // Written back unchanged, then with one changed text.
  ASSERT_TRUE(m.Add("x", *x));
  // x is written back unchanged, so its ExtraValues keep their YAML kinds. For y only retries'
  // text differs, so y's retries becomes the text "4" while y's tags stay a sequence.
  x->Extra["retries"] = "4";
  ASSERT_TRUE(m.Add("y", *x));
  // The file is read directly, because node tags are not visible through the manager's text form.
  auto reread = config::Load(ConfigPath());
  ASSERT_TRUE(reread) << reread.error().message();
  const auto& kept = reread->Upstream.at("x").Extra;
  EXPECT_EQ(kept.at("retries").ShortTag(), "!!int");
  EXPECT_EQ(kept.at("ratio").ShortTag(), "!!float");
  EXPECT_EQ(kept.at("strict").ShortTag(), "!!bool");
  EXPECT_EQ(kept.at("label").ShortTag(), "!!str");
  EXPECT_TRUE(kept.at("tags").IsSequence());
  EXPECT_TRUE(kept.at("limits").IsMapping());
  const auto& changed = reread->Upstream.at("y").Extra;
  EXPECT_EQ(changed.at("retries").ShortTag(), "!!str");
  EXPECT_EQ(changed.at("retries").value, "4");
  EXPECT_TRUE(changed.at("tags").IsSequence());
}

// "a/b" stores its credentials in "a_b.json". "a_b", "a:b" and "a b" would map to that same file,
// so each is refused with a message naming both the existing connector and the file.
TEST_F(ManagerTest, NamesSharingACredentialFileAreRefused) {
  Manager m = Load();
  ASSERT_TRUE(m.Add("a/b", Local("x")));
  for (const char* clash : {"a_b", "a:b", "a b"}) {
    SCOPED_TRACE(clash);
    auto st = m.Add(clash, Local("y"));
    ASSERT_FALSE(st);
    EXPECT_THAT(st.error().message(), HasSubstr("conflicts with existing connector \"a/b\""));
    EXPECT_THAT(st.error().message(), HasSubstr("\"a_b.json\""));
    // AddWithoutSave refuses the same names, so the clash check does not depend on saving.
    EXPECT_FALSE(m.AddWithoutSave(clash, Local("y")));
  }
  // A name of only blanks counts as empty.
  for (const char* empty : {"", "  "}) {
    auto st = m.Add(empty, Local("y"));
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "connector name is required");
  }
  // Replacing the same name is still allowed.
  EXPECT_TRUE(m.Add("a/b", Local("z")));
  // Replacing "a/b" clashes only with itself, so it is allowed and the new command reaches the
  // file.
  EXPECT_EQ(Load().Get("a/b")->Command, "z");
}

// stale is loaded before another manager adds "x", so its own copy lacks "x". AddIfAbsent still
// refuses, because the check runs on the file reloaded under the lock.
TEST_F(ManagerTest, AddIfAbsentChecksUnderTheLock) {
  Manager stale = Load();
  ASSERT_TRUE(Load().Add("x", Local("first")));
  // The stale manager has not seen "x"; the locked check still has.
  EXPECT_FALSE(stale.Exists("x"));
  // The error wraps ErrServerExists (checked with base::Is) and the file keeps "first".
  auto st = stale.AddIfAbsent("x", Local("second"));
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::Is(st.error(), ErrServerExists));
  EXPECT_EQ(st.error().message(), "server \"x\" already exists");
  EXPECT_EQ(Load().Get("x")->Command, "first");
  // After a successful save the new entry is also put into stale's own configuration.
  ASSERT_TRUE(stale.AddIfAbsent("y", Local("y")));
  EXPECT_TRUE(stale.Exists("y"));
}

// Removing "a/b" deletes a_b.json in both the token and the client directories but leaves
// keep.json. An unknown name fails with "not found".
TEST_F(ManagerTest, RemoveDeletesCredentialFiles) {
  Manager m = Load();
  ASSERT_TRUE(m.Add("a/b", Local("x")));
  ASSERT_TRUE(m.Add("keep", Local("x")));
  // These paths follow CredentialFileName: "a/b" becomes "a_b.json".
  const std::string token = config::TokenDir() + "/a_b.json", client = config::ClientDir() + "/a_b.json";
  const std::string other = config::TokenDir() + "/keep.json";
  WriteText(token, "{}");
  WriteText(client, "{}");
  WriteText(other, "{}");

  auto missing = m.Remove(base::Context::Background(), "nope");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "server \"nope\" not found");

  ASSERT_TRUE(m.Remove(base::Context::Background(), "a/b"));
  EXPECT_FALSE(Exists(token));
  EXPECT_FALSE(Exists(client));
  EXPECT_TRUE(Exists(other));
  EXPECT_FALSE(m.Exists("a/b"));
  EXPECT_FALSE(Load().Exists("a/b"));
  // A connector that never signed in has no files to delete.
  EXPECT_TRUE(m.Remove(base::Context::Background(), "keep"));
  // A name that never signed in has no files, and a missing file is no error.
  EXPECT_TRUE(removeServerSecrets("never"));
}

// MemorySink keeps logged lines.
class MemorySink : public log::Sink {
 public:
  // Each Write call becomes one entry, so the single expected warning arrives as one JSON line.
  base::Status Write(std::string_view bytes) override {
    lines.emplace_back(bytes);
    return base::Ok();
  }
  std::vector<std::string> lines;
};

// A non-empty directory at x.json cannot be deleted. Remove still succeeds and the entry is gone
// from the file; the failure appears only as one logged warning carrying the server name and the
// remove error.
TEST_F(ManagerTest, CredentialsThatCannotBeDeletedOnlyWarn) {
  Manager m = Load();
  ASSERT_TRUE(m.Add("x", Local("x")));
  // A non-empty directory where the token file belongs cannot be removed.
  testing_util::MakeDirs(config::TokenDir() + "/x.json/inner");
  auto sink = std::make_shared<MemorySink>();
  log::Logger saved = log::Default();
  // The JSON handler writes attributes as "key":"value", which is what the "server":"x" check
  // looks for.
  log::SetDefault(log::Logger(log::NewJSONHandler(sink)));
  base::Status st = m.Remove(base::Context::Background(), "x");
  // The original logger is restored before any ASSERT can end the test early, so later tests keep
  // it.
  log::SetDefault(saved);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_FALSE(Load().Exists("x"));
  ASSERT_EQ(sink->lines.size(), 1u);
  EXPECT_THAT(sink->lines[0], HasSubstr("removed server from config but could not delete its stored credentials"));
  EXPECT_THAT(sink->lines[0], HasSubstr("\"server\":\"x\""));
  EXPECT_THAT(sink->lines[0], HasSubstr("remove " + config::TokenDir() + "/x.json: "));
}

// Unknown names fail differently: Enable and Disable prefix their errors with "enable server:" and
// "disable server:", while SetToken and SetHeaders report "server \"x\" not found".
TEST_F(ManagerTest, EnableDisableAndCredentials) {
  Manager m = Load();
  auto st = m.Enable("x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "enable server: upstream \"x\" not found");
  st = m.Disable("x");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "disable server: upstream \"x\" not found");
  EXPECT_EQ(m.SetToken("x", "t").error().message(), "server \"x\" not found");
  EXPECT_EQ(m.SetHeaders("x", {}).error().message(), "server \"x\" not found");

  ServerInfo remote;
  remote.URL = "https://x.example/mcp";
  remote.Headers = {{"X-Api-Key", "k"}, {"Authorization", "Basic old"}};
  ASSERT_TRUE(m.Add("x", remote));
  ASSERT_TRUE(m.Enable("x"));
  // Enabling an entry that is already enabled still succeeds.
  ASSERT_TRUE(m.Enable("x"));  // already enabled: still succeeds
  EXPECT_TRUE(Load().Get("x")->Enabled);
  // SetToken replaces the whole header map, so both X-Api-Key and the old Basic Authorization are
  // dropped. The manager's own copy (m.Get) matches the file.
  ASSERT_TRUE(m.SetToken("x", "secret"));
  EXPECT_THAT(Load().Get("x")->Headers, ElementsAre(Pair("Authorization", "Bearer secret")));
  EXPECT_THAT(m.Get("x")->Headers, ElementsAre(Pair("Authorization", "Bearer secret")));
  // SetHeaders also replaces the map rather than merging into it.
  ASSERT_TRUE(m.SetHeaders("x", {{"X-Other", "1"}}));
  EXPECT_THAT(Load().Get("x")->Headers, ElementsAre(Pair("X-Other", "1")));
  ASSERT_TRUE(m.Disable("x"));
  EXPECT_FALSE(Load().Get("x")->Enabled);
}

// A manager made for an explicit path writes there only; the search-order file is never created.
TEST_F(ManagerTest, ExplicitPathAndSharedConfiguration) {
  const std::string other = dir.Join("elsewhere/other.yaml");
  auto m = newManagerForConfig(other);
  ASSERT_TRUE(m);
  ASSERT_TRUE(m->Add("x", Local("x")));
  EXPECT_TRUE(Exists(other));
  EXPECT_FALSE(Exists(ConfigPath()));

  // shared starts from the defaults, without "x".
  auto shared = std::make_shared<config::Config>(config::DefaultConfig());
  Manager wrapped = NewManagerWithConfig(shared, other);
  // Enable reloads "other", finds "x" there, and puts the enabled entry into the caller's shared
  // configuration.
  ASSERT_TRUE(wrapped.Enable("x"));
  // The caller's configuration sees the entry it did not have before.
  ASSERT_TRUE(shared->HasUpstream("x"));
  EXPECT_TRUE(shared->Upstream.at("x").Enabled);
  // AddWithoutSave changes only the shared configuration; the file at "other" never gets "y".
  ASSERT_TRUE(wrapped.AddWithoutSave("y", Local("y")));
  EXPECT_TRUE(shared->HasUpstream("y"));
  EXPECT_FALSE(config::Load(other)->HasUpstream("y"));
}

// a and b are both loaded while "x" is enabled and "y" exists. b's removal reloads the file first,
// so a's disable survives instead of being overwritten by b's stale copy.
TEST_F(ManagerTest, ConcurrentWritersKeepEachOthersChanges) {
  ASSERT_TRUE(Load().Add("x", Local("x")));
  ASSERT_TRUE(Load().Add("y", Local("y")));
  Manager a = Load(), b = Load();
  ASSERT_TRUE(a.Disable("x"));
  ASSERT_TRUE(b.Remove(base::Context::Background(), "y"));  // b's copy still has x enabled
  auto after = config::Load(ConfigPath());
  ASSERT_TRUE(after);
  EXPECT_FALSE(after->Upstream.at("x").Enabled);
  EXPECT_FALSE(after->HasUpstream("y"));

  // Writers on several threads, each from its own stale copy.
  constexpr int kWriters = 8;
  std::vector<Manager> managers;
  // Every manager is loaded before any thread starts, so each copy lacks all of the "w" names.
  for (int i = 0; i < kWriters; ++i) managers.push_back(Load());
  {
    // std::jthread joins when it is destroyed, so leaving this block waits for all writers before
    // the final Load.
    std::vector<std::jthread> threads;
    for (int i = 0; i < kWriters; ++i) {
      threads.emplace_back([&managers, i] {
        EXPECT_TRUE(managers[i].AddIfAbsent("w" + std::to_string(i), Local("w")));
      });
    }
  }
  Manager last = Load();
  // All eight names must be in the file: no writer's save lost another's.
  for (int i = 0; i < kWriters; ++i) EXPECT_TRUE(last.Exists("w" + std::to_string(i))) << i;
}

// The flow sequence is never closed, so parsing fails. NewManager adds "failed to load config: "
// in front of the loader's own parse error.
TEST_F(ManagerTest, LoadErrorsAreWrapped) {
  WriteText(ConfigPath(), "upstream: [not, a, map\n");
  auto m = NewManager();
  ASSERT_FALSE(m);
  EXPECT_THAT(m.error().message(), ::testing::StartsWith("failed to load config: failed to parse config file: "));
}

}  // namespace
}  // namespace orvik::servers
