/*
 * Tests for the shared agent-file operations: the merge-write is checked against a golden file and
 * against empty, odd-shaped and unparsable documents, and every write is checked for a backup
 * first and for keeping the file's mode, links and owner. Backup naming within one second and
 * pruning to five are checked with a fixed clock. Decoding rules and errors, the two JSON helpers,
 * and two concurrent writer processes against one file are also covered. Each test builds its
 * files under its own AgentHome.
 */
#include "src/clients/config_files.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "lib/base/process.h"
#include "lib/base/strings.h"
#include "lib/json/json.h"
#include "src/clients/clients_test_util.h"

namespace orvik::clients {
namespace {

using testing::AgentHome;
using testing_util::ReadText;

// Resolves a testdata file from the ORVIK_SOURCE_DIR macro, so golden files are found from the
// source tree.
std::string TestData(const std::string& name) { return std::string(ORVIK_SOURCE_DIR) + "/src/clients/testdata/" + name; }

// ExpectGolden compares got with the golden file; ORVIK_UPDATE_GOLDEN=1
// rewrites the file instead.
void ExpectGolden(const std::string& name, const std::string& got) {
  std::string path = TestData(name);
  // Only the exact value "1" rewrites; the early return makes an update run pass without
  // comparing.
  if (auto u = base::Getenv("ORVIK_UPDATE_GOLDEN"); u && *u == "1") {
    testing_util::WriteText(path, got);
    return;
  }
  EXPECT_EQ(got, ReadText(path)) << "golden " << name;
}

std::vector<std::string> Backups(const std::string& path) { return findConfigBackups(path); }

TEST(MergeWrite, GoldenKeepsEveryOtherMember) {
  AgentHome home;
  std::string path = home.Write(".claude.json", ReadText(TestData("merge_input.json")));
  // The headers are given as B then A and one server is disabled, so the golden output shows
  // member ordering and the non-default enabled flag.
  std::map<std::string, MCPServerConfig> servers = {
      {"github", {.Command = "npx", .Env = {{"GITHUB_TOKEN", "y"}}}},
      {"orvik", {.Command = "/usr/bin/orvik", .Args = {"start"}}},
      {"remote", {.URL = "https://mcp.example/<x>", .Headers = {{"B", "2"}, {"A", "1"}}, .Enabled = false}},
      {"weird", {.Command = "w"}},
  };
  ASSERT_TRUE(updateJSONFileMCPServers(path, servers));
  std::string out = ReadText(path);
  ExpectGolden("merge_output.golden", out);
  // Readers see the servers as written.
  auto cfg = readJSONClientConfig(path);
  ASSERT_TRUE(cfg) << cfg.error().message();
  // Reading the written file back must give the same map, so the merge writes nothing that readers
  // decode differently.
  EXPECT_EQ(*cfg->MCPServers, servers);
}

TEST(MergeWrite, EmptyDocumentsAndShapes) {
  struct Case {
    std::string name;
    std::optional<std::string> existing;
    std::string want;
  };
  // What any document without content becomes: "command" is written even as an empty string beside
  // "url", two spaces per level, and there is no trailing newline.
  const std::string only_list = "{\n  \"mcpServers\": {\n    \"u\": {\n      \"command\": \"\",\n      \"url\": \"https://u\"\n    }\n  }\n}";
  // The last case shows that only the exact key is replaced; "MCPServers" is kept and sorts first
  // because 'M' (0x4D) precedes 'm' (0x6D) in byte order.
  const Case cases[] = {
      {"missing file", std::nullopt, only_list},
      {"zero bytes", "", only_list},
      {"blanks and newlines", " \n\t\n", only_list},
      {"null", "null", only_list},
      {"empty object", "{}", only_list},
      {"case-different list key is kept beside",
       "{\"MCPServers\": {\"z\": {\"command\": \"z\"}}}",
       "{\n  \"MCPServers\": {\n    \"z\": {\n      \"command\": \"z\"\n    }\n  },\n  \"mcpServers\": {\n    \"u\": {\n"
       "      \"command\": \"\",\n      \"url\": \"https://u\"\n    }\n  }\n}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    AgentHome home;
    // The path lies under directories that do not exist yet, so the missing-file case also checks
    // that they are created.
    std::string path = home.Path("dir/sub/mcp.json");
    if (c.existing) home.Write("dir/sub/mcp.json", *c.existing);
    ASSERT_TRUE(updateJSONFileMCPServers(path, {{"u", {.URL = "https://u"}}}));
    EXPECT_EQ(ReadText(path), c.want);
    // Only a newly created file is checked for 0600; existing files keep their own mode.
    if (!c.existing) {
      EXPECT_EQ(testing_util::ModeOf(path), 0600u);
    }
  }
  AgentHome home;
  std::string path = home.Write("e.json", "{\"a\": 1}");
  // An absent map writes an empty object, placed after "a" by byte order.
  ASSERT_TRUE(writeJSONMCPServers(path, ClientConfig{}));
  EXPECT_EQ(ReadText(path), "{\n  \"a\": 1,\n  \"mcpServers\": {}\n}");
}

TEST(MergeWrite, OldEntryKeepsItsOwnMembersOnly) {
  AgentHome home;
  // The old entry holds a member the new entry drops, a case-variant of "command", and a member
  // that is not a common key.
  std::string path = home.Write("m.json", R"({"mcpServers": {"s": {"command": "a", "args": ["1"], "Command": "X", "timeout": 5}}})");
  ASSERT_TRUE(updateJSONFileMCPServers(path, {{"s", {.Command = "b"}}}));
  // "args" goes (the new entry has none), "timeout" stays, and a key that
  // readers take for "command" ignoring case does not survive to shadow it.
  EXPECT_EQ(ReadText(path), "{\n  \"mcpServers\": {\n    \"s\": {\n      \"command\": \"b\",\n      \"timeout\": 5\n    }\n  }\n}");
  EXPECT_EQ(readJSONClientConfig(path)->MCPServers->at("s").Command, "b");
}

TEST(MergeWrite, UnparsableFileIsNeverWritten) {
  // Strict parsing rejects a trailing comma, a comment, an array root, a string root, trailing
  // text and a byte-order mark.
  const std::string cases[] = {
      "{\"mcpServers\": {},}",
      "{\n  // comment\n  \"mcpServers\": {}\n}",
      "[1, 2]",
      "\"text\"",
      "{\"a\": 1} trailing",
      "\xef\xbb\xbf{}",
  };
  for (const auto& text : cases) {
    SCOPED_TRACE(text);
    AgentHome home;
    std::string path = home.Write("cfg.json", text);
    // A distinct mode makes any rewrite that loses permission bits visible.
    chmod(path.c_str(), 0640);
    struct stat before;
    ASSERT_EQ(stat(path.c_str(), &before), 0);
    auto st = updateJSONFileMCPServers(path, {{"x", {.Command = "x"}}});
    ASSERT_FALSE(st);
    EXPECT_TRUE(base::HasPrefix(st.error().message(), "failed to parse existing config: ")) << st.error().message();
    EXPECT_EQ(ReadText(path), text);
    struct stat after;
    ASSERT_EQ(stat(path.c_str(), &after), 0);
    // An unchanged inode shows that the file was not replaced, as well as not changed.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_TRUE(Backups(path).empty());
    EXPECT_EQ(testing_util::ListDir(home.home()).size(), 2u);  // bin and cfg.json: no leftovers
  }
}

TEST(MergeWrite, EveryWriteIsBackedUpFirstAndKeepsModeAndLinks) {
  AgentHome home;
  std::string real = home.Write("real/agent.json", "{\"keep\": true}");
  chmod(real.c_str(), 0640);
  std::string link = home.Path("agent.json");
  // The agent path is a symbolic link to the real file, so the write must go through the link.
  ASSERT_EQ(symlink(real.c_str(), link.c_str()), 0);
  ASSERT_TRUE(updateJSONFileMCPServers(link, {{"a", {.Command = "a"}}}));
  struct stat st;
  ASSERT_EQ(lstat(link.c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode));
  EXPECT_EQ(testing_util::ModeOf(real), 0640u);
  // The backup lies beside the path written through, holding the old bytes.
  auto backups = Backups(link);
  ASSERT_EQ(backups.size(), 1u);
  EXPECT_EQ(ReadText(backups[0]), "{\"keep\": true}");
  // The backup takes the original file's permission bits rather than a default.
  EXPECT_EQ(testing_util::ModeOf(backups[0]), 0640u);
  // A caller's own backup of the same bytes is not doubled.
  auto explicit_backup = backupConfigFile(link);
  ASSERT_TRUE(explicit_backup);
  size_t n = Backups(link).size();
  ASSERT_TRUE(updateJSONFileMCPServers(link, {{"b", {.Command = "b"}}}));
  EXPECT_EQ(Backups(link).size(), n);
  // Writing the same list again changes nothing and backs up nothing.
  std::string now = ReadText(real);
  // Identical output means no write and no backup.
  ASSERT_TRUE(updateJSONFileMCPServers(link, {{"b", {.Command = "b"}}}));
  EXPECT_EQ(ReadText(real), now);
  EXPECT_EQ(Backups(link).size(), n);
}

TEST(MergeWrite, KeepsOwnerWherePermitted) {
  // Giving a file to other ids needs privilege, so unprivileged runs skip.
  if (geteuid() != 0) GTEST_SKIP() << "only a privileged process can give a file back to its owner";
  AgentHome home;
  std::string path = home.Write("owned.json", "{}");
  ASSERT_EQ(chown(path.c_str(), 1234, 2345), 0);
  ASSERT_TRUE(updateJSONFileMCPServers(path, {{"a", {.Command = "a"}}}));
  struct stat st;
  ASSERT_EQ(stat(path.c_str(), &st), 0);
  EXPECT_EQ(st.st_uid, 1234u);
  EXPECT_EQ(st.st_gid, 2345u);
}

TEST(Backups, SameSecondNeverOverwritesAndPruningKeepsFive) {
  AgentHome home;
  std::string path = home.Write("cfg.json", "v1");
  // The clock is restored before any assertion, so a failure cannot leave the fixed clock for
  // later tests.
  auto saved = backupClock();
  // Both backups fall in one second, forcing the counter suffix.
  backupClock() = [] { return base::FromUnix(1765800000); };
  auto a = backupConfigFile(path);
  testing_util::WriteText(path, "v2");
  auto b = backupConfigFile(path);
  backupClock() = saved;
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  EXPECT_EQ(*b, *a + ".1");
  EXPECT_EQ(ReadText(*a), "v1");
  EXPECT_EQ(ReadText(*b), "v2");
  EXPECT_EQ(Backups(path).front(), *b);  // the later one of the second is newer

  AgentHome other;
  std::string p = other.Write("x.json", "now");
  // Seven dated backups plus the new one make eight; keeping five leaves the new one and days 7 to
  // 4, so day 4 is last.
  for (int day = 1; day <= 7; ++day) other.Write("x.json.backup.2026010" + std::to_string(day) + "-120000", "old");
  other.Write("x.json.backup.20260101-120000.orig", "user's");
  // A ".orig" suffix and month 13 do not match the backup name pattern, so these files are neither
  // counted nor pruned.
  other.Write("x.json.backup.20261301-120000", "not a date");
  auto made = backupConfigFile(p);
  ASSERT_TRUE(made);
  auto left = Backups(p);
  ASSERT_EQ(left.size(), 5u);
  EXPECT_EQ(left.front(), *made);
  EXPECT_EQ(left.back(), other.Path("x.json.backup.20260104-120000"));
  EXPECT_TRUE(testing_util::Exists(other.Path("x.json.backup.20260101-120000.orig")));
  EXPECT_TRUE(testing_util::Exists(other.Path("x.json.backup.20261301-120000")));
  EXPECT_FALSE(testing_util::Exists(other.Path("x.json.backup.20260101-120000")));

  auto missing = backupConfigFile(other.Path("nothing.json"));
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(), "config file does not exist");
}

TEST(ReadJSON, CommonFormAndErrors) {
  AgentHome home;
  struct Case {
    std::string text;
    bool ok;
    size_t servers;
  };
  // Null inside "args" and a null "enabled" are accepted, keys match ignoring case, and a null
  // list gives no servers; values of the wrong type and comments are errors.
  const Case cases[] = {
      {R"({"mcpServers": {"a": {"command": "x", "args": ["1", null], "enabled": null}}})", true, 1},
      {R"({"MCPSERVERS": {"a": {"COMMAND": "x"}}})", true, 1},
      {R"({"mcpServers": null})", true, 0},
      {R"({"mcpServers": {"a": {"args": "x"}}})", false, 0},
      {R"({"mcpServers": {"a": {"env": {"K": 1}}}})", false, 0},
      {R"({"mcpServers": ["a"]})", false, 0},
      {R"({"mcpServers": {}, /* c */ })", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    std::string path = home.Write("r.json", c.text);
    auto cfg = readJSONClientConfig(path);
    ASSERT_EQ(cfg.has_value(), c.ok) << (cfg ? "" : cfg.error().message());
    if (!c.ok) {
      EXPECT_TRUE(base::HasPrefix(cfg.error().message(), "failed to parse JSON: "));
      continue;
    }
    // An absent map counts as zero servers.
    EXPECT_EQ(cfg->MCPServers ? cfg->MCPServers->size() : 0u, c.servers);
  }
  auto missing = readJSONClientConfig(home.Path("none.json"));
  ASSERT_FALSE(missing);
  EXPECT_TRUE(base::HasPrefix(missing.error().message(), "failed to read file: "));
}

TEST(JSONHelpers, CommentsTestAndPathEscaper) {
  // A line comment and a trailing comma are accepted, but an unterminated string is not.
  EXPECT_TRUE(parseableJSONC("{\"a\": 1, // note\n}"));
  EXPECT_FALSE(parseableJSONC("{\"a\": \"open}"));
  // Each "." and "\" gets a backslash: a.b\c becomes a\.b\\c.
  EXPECT_EQ(jsonPathKeyEscaper("a.b\\c"), "a\\.b\\\\c");
  EXPECT_EQ(jsonPathKeyEscaper("*?#|@"), "\\*\\?\\#\\|\\@");
  EXPECT_EQ(jsonPathKeyEscaper("plain-name_1"), "plain-name_1");
}

TEST(RewriteAgentFile, TwoProcessesLoseNoUpdate) {
  AgentHome home;
  std::string path = home.Write(".cursor/mcp.json", "{\"other\": {\"x\": 1}}");
  base::ProcessOptions a, b;
  // Two writer processes target the same file, each with its own name and a count of 200.
  a.argv = {ORVIK_CLIENTS_TEST_WRITER, path, "a", "200"};
  b.argv = {ORVIK_CLIENTS_TEST_WRITER, path, "b", "200"};
  a.stderr_mode = b.stderr_mode = base::Stdio::kInherit;
  auto pa = base::Process::Start(a);
  // Both processes start before either is awaited, so their writes overlap.
  auto pb = base::Process::Start(b);
  ASSERT_TRUE(pa && pb);
  auto sa = pa->Wait();
  auto sb = pb->Wait();
  ASSERT_TRUE(sa && sb);
  EXPECT_TRUE(sa->Success()) << sa->String();
  EXPECT_TRUE(sb->Success()) << sb->String();
  auto cfg = readJSONClientConfig(path);
  ASSERT_TRUE(cfg) << cfg.error().message();
  // 400 servers in the end means that neither process's writes overwrote the other's; the
  // untouched member survives and backups are pruned to five.
  EXPECT_EQ(cfg->MCPServers->size(), 400u);
  EXPECT_NE(ReadText(path).find("\"other\": {\n    \"x\": 1\n  }"), std::string::npos);
  EXPECT_EQ(Backups(path).size(), 5u);
}

}  // namespace
}  // namespace orvik::clients
