/*
 * Tests the uninstall clean-up against real adapters and files, and in isolation with scripted
 * file operations. Each test gets its own home, with two variables unset and the working directory
 * moved into a project folder. The cases cover a full install-then-uninstall round trip over every
 * adapter, restoring from an old backup kept past the retention limit, and getting back the exact
 * original bytes only when nothing else changed. They also cover writers racing the edit through
 * an in-memory file, files that must be left alone, and a file named twice through a link being
 * cleaned once.
 */
#include "src/clients/uninstall.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <set>

#include "lib/base/os.h"
#include "src/clients/adapters.h"
#include "src/clients/clients_test_util.h"
#include "src/clients/config_files.h"

namespace orvik::clients {
namespace {

using testing::AgentHome;

// Every server carries one argument, so no entry is empty.
MCPServerConfig Server(std::string command) {
  MCPServerConfig s;
  s.Command = std::move(command);
  s.Args = {"--flag"};
  return s;
}

// Two ordinary servers, plus the gateway entry when asked; later tests check restoring by the
// names alpha and zeta.
ClientConfig Servers(bool with_gateway) {
  ClientConfig c;
  c.MCPServers.emplace();
  (*c.MCPServers)["alpha"] = Server("npx");
  (*c.MCPServers)["zeta"] = Server("uvx");
  if (with_gateway) {
    MCPServerConfig gw;
    gw.Command = "/home/u/.local/bin/orvik";
    gw.Args = {"start"};
    (*c.MCPServers)["orvik"] = gw;
  }
  return c;
}

// Something of the agent's own beside the server list, in the file's format.
std::string SeedFor(const std::string& path) {
  // The format is chosen by path suffix. Each seed holds a comment so that layout preservation is
  // tested, and the settings.json seed also has a trailing comma.
  if (path.ends_with(".toml")) return "# my settings\nmodel = \"o3\"\n";
  if (path.ends_with(".yaml")) return "# my settings\nGOOSE_MODEL: gpt-4o\n";
  if (path.ends_with("zed/settings.json")) return "// my settings\n{\n  \"theme\": \"One Dark\", // dark\n}\n";
  return "{\"theme\": \"dark\"}";
}

// Each test gets a home of its own, with the variables that move agents'
// files elsewhere unset and the working directory inside the home (Ona's
// file is found from there).
std::string ProjectDir(const AgentHome& home) {
  testing_util::MakeDirs(home.Path("project"));
  return home.Path("project");
}

class UninstallTest : public ::testing::Test {
 protected:
  // Members are built in declaration order, so home_ exists before cwd_ moves into a directory
  // inside it.
  UninstallTest() : env_({{"GROK_HOME", std::nullopt}, {"HERMES_HOME", std::nullopt}}), cwd_(ProjectDir(home_)) {}

  AgentHome home_;
  testing_util::ScopedEnv env_;
  testing_util::ScopedCwd cwd_;
};

TEST_F(UninstallTest, InstallThenUninstallLeavesEveryAgentFileAsItWas) {
  Detector d = NewDetector();
  auto ctx = base::Context::Background();
  std::map<std::string, std::string> originals;  // path -> bytes before install
  for (const auto& a : d.detectors()) {
    std::string path = a->ConfigPath();
    SCOPED_TRACE(path);
    // Each path is taken to lie under the test home; stripping the home plus its separator gives
    // the relative path.
    home_.Write(path.substr(home_.home().size() + 1), SeedFor(path));
    // Twice: a writer may lay out an entry it wrote itself anew when it
    // merges into it, and only that settled layout is left alone by install.
    ASSERT_TRUE(a->WriteConfig(ctx, Servers(false)));
    ASSERT_TRUE(a->WriteConfig(ctx, Servers(false)));
    // The bytes after the second plain write are the baseline the uninstall must give back.
    auto original = base::ReadFile(path);
    ASSERT_TRUE(original);
    originals[path] = *original;
    ASSERT_TRUE(a->WriteConfig(ctx, Servers(true)));
    auto installed = base::ReadFile(path);
    ASSERT_TRUE(installed);
    // Installing has to change the file, or the round trip would prove nothing.
    ASSERT_NE(*installed, *original);
  }
  // Each detector must name a distinct file, since a shared path would collapse entries in the
  // map.
  ASSERT_EQ(originals.size(), 18u);

  // Restore is off, so removal alone must give back the pre-install bytes.
  auto results = CleanupClientConfigs(ctx, false);
  std::set<std::string> cleaned;
  for (const auto& r : results) {
    SCOPED_TRACE(r.ClientName + " " + r.ConfigPath);
    EXPECT_FALSE(r.Err) << r.Err->message();
    if (!r.OrvikRemoved) continue;
    cleaned.insert(r.ConfigPath);
    auto now = base::ReadFile(r.ConfigPath);
    ASSERT_TRUE(now);
    EXPECT_EQ(*now, originals[r.ConfigPath]);
    EXPECT_FALSE(r.BackupPaths.empty());  // the writes' backups are listed and left alone
    EXPECT_EQ(r.RestoredCount, 0);
  }
  EXPECT_EQ(cleaned.size(), 18u);
  // A second run finds nothing to remove.
  for (const auto& r : CleanupClientConfigs(ctx, false)) {
    EXPECT_FALSE(r.OrvikRemoved) << r.ConfigPath;
    EXPECT_FALSE(r.Err);
  }
}

// The servers moved into the gateway at migration are in an older backup;
// the newest backups were taken afterwards and hold only the gateway entry.
TEST_F(UninstallTest, RestoresFromTheOlderBackupThatStillHoldsTheServers) {
  // The clock is replaced so that each backup gets a distinct, later timestamp name; the saved
  // clock is put back at the end.
  auto saved_clock = backupClock();
  int64_t now = 1765800000;
  backupClock() = [&] { return base::FromUnix(now); };
  // The seed written for each adapter follows its file's suffix.
  const std::shared_ptr<ClientDetector> adapters[] = {std::make_shared<ClaudeDesktopDetector>(),
                                                      std::make_shared<CodexDetector>(),
                                                      std::make_shared<GooseDetector>()};
  auto ctx = base::Context::Background();
  for (const auto& a : adapters) {
    SCOPED_TRACE(a->Type());
    std::string path = a->ConfigPath();
    home_.Write(path.substr(home_.home().size() + 1), SeedFor(path));
    ASSERT_TRUE(a->WriteConfig(ctx, Servers(false)));
    ClientConfig gateway_only = Servers(true);
    gateway_only.MCPServers->erase("alpha");
    gateway_only.MCPServers->erase("zeta");
    // Migration, then later rewrites (each backs the file up first), more
    // than the five backups a file keeps.
    for (int i = 0; i < 7; ++i) {
      now += 60;
      ASSERT_TRUE(a->BackupConfig(ctx));
      ASSERT_TRUE(a->WriteConfig(ctx, gateway_only));
    }
    auto backups = findConfigBackups(path);
    // Pruning keeps the five newest backups plus the oldest one, whose servers are found nowhere
    // else, making six.
    ASSERT_EQ(backups.size(), 6u);  // five newest, and the one still holding alpha and zeta

    auto* cleaner = dynamic_cast<configCleanupMutator*>(a.get());
    ASSERT_NE(cleaner, nullptr);
    // The stat stub reads the file to report its size, always as an existing regular file.
    auto r = cleanupClientConfig(
        ctx, true, [](const std::string& p) -> base::Result<cleanupFileStatus> {
          return cleanupFileStatus{true, true, static_cast<uint64_t>(base::ReadFile(p)->size())};
        },
        base::ReadFile, atomicWriteFile, *cleaner, String(a->Type()), path);
    EXPECT_FALSE(r.Err) << r.Err->message();
    EXPECT_TRUE(r.OrvikRemoved);
    EXPECT_EQ(r.RestoredCount, 2);
    // Backups are listed newest first, so the oldest one, the only one with the servers, is last.
    EXPECT_EQ(r.RestoredFrom, backups.back());
    EXPECT_EQ(r.RestoredSources, std::vector<std::string>{backups.back()});
    auto data = base::ReadFile(path);
    ASSERT_TRUE(data);
    auto entries = cleaner->cleanupNativeEntries(*data);
    ASSERT_TRUE(entries) << entries.error().message();
    // Only the restored server names are compared, and the gateway entry must be gone.
    EXPECT_EQ(restorableServerNames(*entries), (std::set<std::string>{"alpha", "zeta"}));
    EXPECT_FALSE(entries->count("orvik"));
  }
  backupClock() = saved_clock;
}

// Restoring after a migration gives the user's own bytes back (layout and
// order) from the backup taken before the gateway came, but only while the
// file reads the same as that backup: a setting the agent changed since is
// kept, with the servers merged back instead.
TEST_F(UninstallTest, RestoreGivesTheOriginalBytesBackOnlyWhenNothingElseChanged) {
  // Each original lists zeta before alpha, with uneven spacing. A byte-equal result therefore
  // proves that the backup's own text was written.
  struct Row {
    std::shared_ptr<ClientDetector> adapter;
    std::string original, setting, changed_setting;
  } rows[] = {
      {std::make_shared<ClaudeDesktopDetector>(),
       "{\"theme\": \"dark\", \"mcpServers\": {\"zeta\": {\"command\": \"uvx\", \"args\": [\"--flag\"]},"
       " \"alpha\": {\"command\":\"npx\",\"args\":[\"--flag\"]}}}\n",
       "\"dark\"", "\"light\""},
      {std::make_shared<CodexDetector>(),
       "model = \"o3\"\n\n[mcp_servers.zeta]\ncommand = \"uvx\"\nargs = [\"--flag\"]\n\n"
       "[mcp_servers.alpha]\ncommand = \"npx\"\nargs = [\"--flag\"]\n",
       "\"o3\"", "\"o4\""},
  };
  auto ctx = base::Context::Background();
  for (const auto& r : rows) {
    // Each row runs twice: once with the file untouched since migration, and once with one setting
    // edited by hand.
    for (bool agent_changed_it : {false, true}) {
      SCOPED_TRACE(std::string(r.adapter->Type()) + (agent_changed_it ? " changed" : " unchanged"));
      std::string path = r.adapter->ConfigPath();
      // Backups from the previous round are removed, so the only backup is the one taken here.
      for (const auto& b : findConfigBackups(path)) ::unlink(b.c_str());
      home_.Write(path.substr(home_.home().size() + 1), r.original);
      // The migration: a backup, then only the gateway entry.
      ASSERT_TRUE(r.adapter->BackupConfig(ctx));
      ClientConfig gateway_only = Servers(true);
      gateway_only.MCPServers->erase("alpha");
      gateway_only.MCPServers->erase("zeta");
      ASSERT_TRUE(r.adapter->WriteConfig(ctx, gateway_only));
      if (agent_changed_it) {
        std::string now = *base::ReadFile(path);
        // The value is replaced in the text, so only that setting differs from the backup.
        auto at = now.find(r.setting);
        ASSERT_NE(at, std::string::npos) << now;
        now.replace(at, r.setting.size(), r.changed_setting);
        home_.Write(path.substr(home_.home().size() + 1), now);
      }
      auto* cleaner = dynamic_cast<configCleanupMutator*>(r.adapter.get());
      ASSERT_NE(cleaner, nullptr);
      auto res = cleanupClientConfig(
          ctx, true, [](const std::string& p) -> base::Result<cleanupFileStatus> {
            return cleanupFileStatus{true, true, static_cast<uint64_t>(base::ReadFile(p)->size())};
          },
          base::ReadFile, atomicWriteFile, *cleaner, String(r.adapter->Type()), path);
      EXPECT_FALSE(res.Err) << res.Err->message();
      EXPECT_EQ(res.RestoredCount, 2);
      auto data = base::ReadFile(path);
      ASSERT_TRUE(data);
      if (!agent_changed_it) {
        // When unchanged, the backup with its entry removed reads the same as the restored file,
        // so the exact original bytes come back.
        EXPECT_EQ(*data, r.original);
      } else {
        // When changed, no backup matches, and the merged edit is kept with the new setting and
        // both servers.
        EXPECT_NE(data->find(r.changed_setting), std::string::npos) << *data;
        auto entries = cleaner->cleanupNativeEntries(*data);
        ASSERT_TRUE(entries);
        EXPECT_EQ(restorableServerNames(*entries), (std::set<std::string>{"alpha", "zeta"}));
      }
    }
  }
}

// Every backup here holds the same two servers as the file itself, so none is kept beyond the five
// newest.
TEST_F(UninstallTest, PruningDropsOldBackupsWhoseServersAreElsewhere) {
  auto saved_clock = backupClock();
  int64_t now = 1765800000;
  backupClock() = [&] { return base::FromUnix(now); };
  ClaudeDesktopDetector a;
  auto ctx = base::Context::Background();
  std::string path = a.ConfigPath();
  // The file starts as an empty object, so the only servers are the two written.
  home_.Write(path.substr(home_.home().size() + 1), "{}");
  ASSERT_TRUE(a.WriteConfig(ctx, Servers(false)));
  for (int i = 0; i < 7; ++i) {
    now += 60;
    ASSERT_TRUE(a.BackupConfig(ctx));
  }
  // The file itself still holds both servers: no old backup is needed.
  EXPECT_EQ(findConfigBackups(path).size(), 5u);
  backupClock() = saved_clock;
}

// An in-memory file whose reads can be scripted, for the races between the
// edit, the re-read and the write.
struct ScriptedFile {
  std::string content;
  // The count includes the first read, and on_read sees it already incremented.
  int reads = 0;
  // Only successful writes are counted.
  int writes = 0;
  std::function<void(ScriptedFile&)> on_read;  // runs before each read returns
  std::optional<base::Error> write_error;

  cleanupStatFunc Stat() {
    return [this](const std::string&) -> base::Result<cleanupFileStatus> {
      // The stub always reports an existing regular file of the current content's size.
      return cleanupFileStatus{true, true, content.size()};
    };
  }
  cleanupReadFunc Read() {
    return [this](const std::string&) -> base::Result<std::string> {
      ++reads;
      // The hook may change content before it is returned, standing in for another program writing
      // between reads.
      if (on_read) on_read(*this);
      return content;
    };
  }
  cleanupWriteFunc Write() {
    return [this](const std::string&, std::string_view data) -> base::Status {
      // A set error fails the write without changing the content or the count.
      if (write_error) return *write_error;
      ++writes;
      content = std::string(data);
      return base::Ok();
    };
  }
};

TEST_F(UninstallTest, ConcurrentWritersAreDetected) {
  const std::string with_gateway = R"({"mcpServers": {"a": {"command": "a"}, "orvik": {"command": "orvik"}}})";
  const std::string without = R"({"mcpServers": {"a": {"command": "a"}}})";
  struct Case {
    std::string name;
    std::function<void(ScriptedFile&)> on_read;
    bool write_fails;
    std::string want_err;
    bool removed;
    int writes;
    std::string final_content;
  };
  const Case cases[] = {
      {"another program changes the file on every attempt",
       [](ScriptedFile& f) {
         // From the second read on, each read inserts a new key before the closing braces, so
         // every re-read differs. One read plus three re-reads makes four, with no write.
         if (f.reads > 1) f.content.insert(f.content.size() - 2, ", \"n" + std::to_string(f.reads) + "\": {}");
       },
       false, "config changed during all 3 write attempts", false, 0, ""},
      {"the entry goes away between two reads",
       [&](ScriptedFile& f) {
         // The entry disappears on the first re-read. The next attempt's edit finds no entry, so
         // the file counts as removed with no write.
         if (f.reads == 2) f.content = without;
       },
       false, "", true, 0, without},
      {"a change once, then the edit of the new bytes is written",
       [](ScriptedFile& f) {
         // The second read returns new bytes, which attempt two edits, and the third read matches
         // them. The single write keeps b and leaves the space where the entry stood.
         if (f.reads == 2) f.content = R"({"mcpServers": {"orvik": {"command": "orvik"}, "b": {}}})";
       },
       false, "", true, 1, R"({"mcpServers": { "b": {}}})"},
      {"a running gateway puts its entry back after the write",
       [&](ScriptedFile& f) {
         // Reads go first read, re-read, write, then the verifying read. The hook fires on that
         // last read, after one write, so verification finds the entry back.
         if (f.writes == 1) f.content = with_gateway;
       },
       false, "verify written config: Orvik was reintroduced by another writer", false, 1, with_gateway},
      {"the write fails", nullptr, true, "write config: disk full", false, 0, with_gateway},
  };
  ClaudeDesktopDetector cleaner;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedFile f{with_gateway};
    f.on_read = c.on_read;
    if (c.write_fails) f.write_error = base::New("disk full");
    auto r = cleanupClientConfig(base::Context::Background(), false, f.Stat(), f.Read(), f.Write(), cleaner,
                                 "Claude Desktop", home_.Path("c.json"));
    // An absent error compares as the empty string.
    EXPECT_EQ(r.Err ? r.Err->message() : "", c.want_err);
    EXPECT_EQ(r.OrvikRemoved, c.removed);
    EXPECT_EQ(f.writes, c.writes);
    if (!c.final_content.empty()) {
      EXPECT_EQ(f.content, c.final_content);
    }
    // The read count is checked only for the case where every attempt saw a change.
    if (c.want_err.rfind("config changed", 0) == 0) {
      EXPECT_EQ(f.reads, 4);  // one read, three re-reads
    }
  }
}

TEST_F(UninstallTest, FilesThatAreLeftAlone) {
  ClaudeDesktopDetector cleaner;
  std::string path = home_.Path("c.json");
  auto clean = [&](const base::Context& ctx, bool restore) {
    // This stub treats any stat failure as a missing file.
    return cleanupClientConfig(ctx, restore, [](const std::string& p) -> base::Result<cleanupFileStatus> {
      struct stat st;
      if (::stat(p.c_str(), &st) != 0) return cleanupFileStatus{};
      return cleanupFileStatus{true, S_ISREG(st.st_mode), static_cast<uint64_t>(st.st_size)};
    }, base::ReadFile, atomicWriteFile, cleaner, "Claude Desktop", path);
  };
  auto ctx = base::Context::Background();

  // A missing file is neither an error nor anything to remove.
  auto missing = clean(ctx, true);
  EXPECT_FALSE(missing.Err);
  EXPECT_FALSE(missing.OrvikRemoved);

  // An empty file, an entry whose command is not the gateway's, and a server map of the wrong type
  // are each left byte for byte.
  const char* const untouched[] = {"", R"({"mcpServers": {"orvik": {"command": "npx"}}})", "{\"mcpServers\": 1}"};
  for (const char* text : untouched) {
    SCOPED_TRACE(text);
    home_.Write("c.json", text);
    auto r = clean(ctx, true);
    EXPECT_FALSE(r.OrvikRemoved);
    EXPECT_EQ(*base::ReadFile(path), text);
  }

  // Restoring with no backups at all still removes the entry.
  home_.Write("c.json", R"({"mcpServers": {"orvik": {"command": "orvik"}}})");
  auto r = clean(ctx, true);
  // The warning list stays empty because there was no backup to pass over; the error is the
  // restore one alone.
  EXPECT_TRUE(r.OrvikRemoved);
  EXPECT_TRUE(r.Warnings.empty());
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.Err->message(), "restore connectors: no usable backup found");

  // An invalid newest backup is passed over with a warning.
  home_.Write("c.json", R"({"mcpServers": {"orvik": {"command": "orvik"}}})");
  // Only this backup is usable; it supplies x, giving RestoredCount 1, while the other is passed
  // over with a warning.
  home_.Write("c.json.backup.20250101-000000", R"({"mcpServers": {"x": {"command": "x"}}})");
  home_.Write("c.json.backup.20250102-000000", "not json");
  r = clean(ctx, true);
  EXPECT_FALSE(r.Err) << r.Err->message();
  EXPECT_EQ(r.RestoredCount, 1);
  EXPECT_EQ(r.RestoredFrom, path + ".backup.20250101-000000");
  ASSERT_EQ(r.Warnings.size(), 1u);
  EXPECT_EQ(r.Warnings[0], "ignored invalid backup " + path + ".backup.20250102-000000: config is not valid JSON");

  // A cancelled context stops the run before stat, yet the two backups written above are already
  // listed.
  auto [cancelled, cancel] = base::WithCancel(ctx);
  cancel();
  r = clean(cancelled, false);
  ASSERT_TRUE(r.Err);
  EXPECT_EQ(r.BackupPaths.size(), 2u);
}

// Two adapters naming one file, one of them through a symbolic link: the
// file is cleaned once, under the first adapter, and the link stays a link.
struct PathAdapter : ClientDetector, configCleanupMutator {
  // An adapter whose clean-up paths are given directly, with the other detector methods returning
  // fixed values.
  PathAdapter(ClientType t, std::vector<std::string> p) : type(std::move(t)), paths(std::move(p)) {}
  base::Result<std::string> BackupConfig(const base::Context&) override { return base::New("unused"); }
  std::string ConfigPath() override { return paths.front(); }
  base::Result<Client> Detect(const base::Context&) override { return Client{}; }
  std::string InstallPath() override { return ""; }
  ClientType Type() const override { return type; }
  base::Status WriteConfig(const base::Context&, const ClientConfig&) override { return base::Ok(); }
  std::vector<std::string> cleanupConfigPaths() override { return paths; }
  nativeEditSpec cleanupEditSpec() const override { return {nativeFormat::kJSON, {"mcpServers", "command"}}; }
  ClientType type;
  std::vector<std::string> paths;
};

TEST_F(UninstallTest, AFileNamedTwiceIsCleanedOnceUnderTheFirstAdapter) {
  std::string real = home_.Write("real/mcp.json", R"({"mcpServers": {"orvik": {"command": "orvik"}}})");
  std::string link = home_.Path("link.json");
  ASSERT_EQ(::symlink(real.c_str(), link.c_str()), 0);
  // The first adapter lists the link padded with spaces, an empty path and a missing file. The
  // second names the real file through a ".." step.
  std::vector<std::shared_ptr<ClientDetector>> adapters = {
      std::make_shared<PathAdapter>(kCursor, std::vector<std::string>{"  " + link + " ", "", home_.Path("none.json")}),
      std::make_shared<PathAdapter>(kZed, std::vector<std::string>{home_.Path("real/../real/mcp.json")}),
  };
  auto targets = uniqueCleanupTargets(adapters);
  // Two targets remain: the trimmed link and the missing file. The second adapter's path has the
  // same key as the link and is dropped.
  ASSERT_EQ(targets.size(), 2u);
  EXPECT_EQ(targets[0].path, link);
  EXPECT_EQ(targets[0].name, "Cursor");

  auto results = cleanupClientConfigsWithFileOps(
      base::Context::Background(), adapters, false,
      [](const std::string& p) -> base::Result<cleanupFileStatus> {
        struct stat st;
        if (::stat(p.c_str(), &st) != 0) return cleanupFileStatus{};
        return cleanupFileStatus{true, S_ISREG(st.st_mode), static_cast<uint64_t>(st.st_size)};
      },
      base::ReadFile, atomicWriteFile);
  ASSERT_EQ(results.size(), 1u);  // the missing file has nothing to report
  EXPECT_EQ(results[0].ClientName, "Cursor");
  EXPECT_TRUE(results[0].OrvikRemoved);
  struct stat st;
  // Unlike stat, lstat does not follow the link, so this checks that the link itself was not
  // replaced by a regular file.
  ASSERT_EQ(::lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  // The write through the link reaches the real file, leaving an empty server map.
  EXPECT_EQ(*base::ReadFile(real), R"({"mcpServers": {}})");
}

}  // namespace
}  // namespace orvik::clients
