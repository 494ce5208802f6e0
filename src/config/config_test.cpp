/*
 * Drives the configuration package end to end against real files in temporary directories: the
 * search order of Load and LoadOrCreate, the refusal of files others could change or that are too
 * large, unknown-key warnings, parse errors, saving and reading back, Validate, the Hub credential
 * helpers, the connector operations, name ordering and managed preferences. The fixture gives each
 * test its own home and working directory and clears the XDG and deploy-key variables, so the
 * search sees only files the test writes. Process-wide hooks such as the profile, the default
 * logger and ReadManagedPrefs are changed only briefly and put back before any assertion can
 * return early.
 */
#include "src/config/config.h"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <memory>

#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lib/json/json.h"
#include "lib/log/log.h"
#include "lib/yaml/parse.h"
#include "src/testing/temp_dir.h"

namespace orvik::config {
namespace {

using testing_util::Exists;
using testing_util::ModeOf;
using testing_util::ReadText;
using testing_util::ScopedCwd;
using testing_util::ScopedEnv;
using testing_util::TempDir;
using testing_util::WriteText;

// Env gives every test its own home, working directory and no XDG or
// deploy-key variables.
class ConfigTest : public ::testing::Test {
 protected:
  // Members are initialised in declaration order, so dir_ must stay declared before home_ and
  // cwd_, which are built from it, and those before env_, which points HOME at home_.
  ConfigTest()
      : home_(dir_.Join("home")),
        cwd_(dir_.Join("cwd")),
        env_({{"HOME", home_},
              {"XDG_CONFIG_HOME", std::nullopt},
              {"ORVIK_DEPLOY_KEY", std::nullopt}}) {
    // The directories must exist before the process changes into cwd_; chdir_ is optional so that
    // the change can wait until they do.
    testing_util::MakeDirs(home_);
    testing_util::MakeDirs(cwd_);
    chdir_.emplace(cwd_);
  }
  // Leaves the working directory before the temporary tree is removed. It also resets the
  // process-wide profile so that a profile chosen by one test does not steer the search in the
  // next.
  ~ConfigTest() override {
    chdir_.reset();
    SetProfile("");
  }

  // Put writes a file whose server name tells where it was found.
  void Put(const std::string& path, const std::string& marker) {
    // A relative path is taken against the fixture's working directory and an absolute one is
    // kept, so SearchOrder can pass already expanded paths.
    std::string full = path[0] == '/' ? path : cwd_ + "/" + path;
    // Creates every directory up to the last slash, e.g. "~/.config/orvik/profiles/work" for a
    // profile file.
    testing_util::MakeDirs(full.substr(0, full.find_last_of('/')));
    // Load copies the marker into Server.Name, which shows which candidate file the search picked.
    WriteText(full, "server:\n  name: " + marker + "\n");
  }

  // dir_ is destroyed last, after env_ and chdir_ have restored the environment and working
  // directory.
  TempDir dir_;
  std::string home_, cwd_;
  ScopedEnv env_;
  std::optional<ScopedCwd> chdir_;
};

// Each case lays out candidate files in the search order and checks that only the one named in
// want is loaded, by both Load and LoadOrCreate.
TEST_F(ConfigTest, SearchOrder) {
  struct Case {
    std::string name;
    std::vector<std::string> files;  // relative to cwd, or HOME-rooted with "~/", or "$X/" for XDG
    std::optional<std::string> xdg;  // relative to the temp dir
    std::string profile;
    std::string explicit_path;
    std::string want;  // the marker loaded; "" for the defaults
  } cases[] = {
      {"nothing", {}, std::nullopt, "", "", ""},
      {"working directory first", {"orvik.yaml", "~/.config/orvik/config.yaml", "~/.orvik.yaml"},
       std::nullopt, "", "", "orvik.yaml"},
      {"yml after yaml", {"orvik.yml", ".orvik.yaml"}, std::nullopt, "", "", "orvik.yml"},
      {"dot files in the working directory", {".orvik.yml", "~/.config/orvik/config.yaml"},
       std::nullopt, "", "", ".orvik.yml"},
      {"configuration root", {"~/.config/orvik/config.yml", "~/.orvik.yaml"}, std::nullopt, "", "",
       "~/.config/orvik/config.yml"},
      {"XDG root", {"$X/orvik/config.yaml", "~/.config/orvik/config.yaml"}, "xdg", "", "",
       "$X/orvik/config.yaml"},
      {"XDG set: home root not searched", {"~/.config/orvik/config.yaml", "~/.orvik.yml"}, "xdg", "",
       "", "~/.orvik.yml"},
      {"home files last", {"~/.orvik.yml"}, std::nullopt, "", "", "~/.orvik.yml"},
      {"profile ignores the others", {"orvik.yaml", "~/.config/orvik/config.yaml"}, std::nullopt,
       "work", "", ""},
      {"profile file", {"orvik.yaml", "~/.config/orvik/profiles/work/config.yaml"}, std::nullopt,
       "work", "", "~/.config/orvik/profiles/work/config.yaml"},
      {"explicit path wins", {"orvik.yaml", "elsewhere/my.yaml"}, std::nullopt, "", "elsewhere/my.yaml",
       "elsewhere/my.yaml"},
  };
  // Each case gets a fresh scratch tree, so files written by one case cannot be found by the next.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir scratch;
    std::string home = scratch.Join("home"), cwd = scratch.Join("cwd"), xdg = scratch.Join("xdg");
    testing_util::MakeDirs(home);
    testing_util::MakeDirs(cwd);
    ScopedCwd in(cwd);
    // Only the presence of c.xdg matters: when it is set, XDG_CONFIG_HOME points at the scratch
    // "xdg" directory.
    ScopedEnv env({{"HOME", home}, {"XDG_CONFIG_HOME", c.xdg ? std::optional(xdg) : std::nullopt}});
    // The profile is reset at the end of every case, so only the cases that name one run under it.
    SetProfile(c.profile);
    // The substrings keep the leading slash: "~/.orvik.yml" becomes home + "/.orvik.yml", and
    // "$X/orvik/config.yaml" becomes xdg + "/orvik/config.yaml".
    auto expand = [&](const std::string& f) {
      if (f.rfind("~/", 0) == 0) return home + f.substr(1);
      if (f.rfind("$X/", 0) == 0) return xdg + f.substr(2);
      return cwd + "/" + f;
    };
    // The pointer difference is the file's index in the list, so in "working directory first"
    // orvik.yaml gets marker m0 and ~/.orvik.yaml gets m2.
    for (const auto& f : c.files) Put(expand(f), "m" + std::to_string(&f - c.files.data()));
    // "orvik" is the default server name, which is what Load gives when the search finds no file.
    std::string want_marker = "orvik";
    std::string want_path;
    // A working-directory file without a slash and an explicit path are both expected back exactly
    // as written, so relative. Home and XDG files are expected as expanded absolute paths.
    for (size_t i = 0; i < c.files.size(); ++i) {
      if (c.files[i] == c.want) {
        want_marker = "m" + std::to_string(i);
        want_path = c.want.find('/') == std::string::npos || c.want == c.explicit_path
                        ? c.want
                        : expand(c.want);
      }
    }
    auto loaded = Load(c.explicit_path);
    ASSERT_TRUE(loaded) << loaded.error().message();
    EXPECT_EQ(loaded->Server.Name, want_marker);
    auto created = LoadOrCreate(c.explicit_path);
    ASSERT_TRUE(created) << created.error().message();
    EXPECT_EQ(created->config.Server.Name, want_marker);
    // With no file found, LoadOrCreate still names a path to save to: DefaultConfigPath.
    EXPECT_EQ(created->path, want_path.empty() ? DefaultConfigPath() : want_path);
    // Finding nothing must not create the default file; LoadOrCreate only names it.
    if (c.want.empty()) {
      EXPECT_FALSE(Exists(DefaultConfigPath())) << "nothing is created";
    }
    SetProfile("");
  }
}

// With HOME unset, the search still finds the dot file and reports a relative ".orvik.yml", not a
// path rooted at an empty home.
TEST_F(ConfigTest, WithoutHomeTheHomeFilesAreRelative) {
  ScopedEnv env({{"HOME", std::nullopt}});
  Put(".orvik.yml", "rel");
  auto loaded = LoadOrCreate("");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->config.Server.Name, "rel");
  EXPECT_EQ(loaded->path, ".orvik.yml");
}

// An explicit path that does not exist is an error for Load, with the system error inside the
// message. LoadOrCreate accepts it as the path to use and still creates nothing.
TEST_F(ConfigTest, ReadFailures) {
  auto missing = Load(cwd_ + "/none.yaml");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().message(),
            "failed to read config file: open " + cwd_ + "/none.yaml: no such file or directory");
  auto created = LoadOrCreate(cwd_ + "/none.yaml");
  ASSERT_TRUE(created);
  EXPECT_EQ(created->path, cwd_ + "/none.yaml");
  EXPECT_FALSE(Exists(cwd_ + "/none.yaml"));

  // A directory named like a candidate is found by the search and then fails to read, so an
  // unreadable candidate stops the load instead of being skipped. The message names the relative
  // path.
  testing_util::MakeDirs(cwd_ + "/orvik.yaml");
  for (bool create : {false, true}) {
    SCOPED_TRACE(create);
    std::string msg = create ? LoadOrCreate("").error().message() : Load("").error().message();
    EXPECT_EQ(msg, "failed to read config file: read orvik.yaml: is a directory");
  }
}

// Whoever can change the configuration can make the gateway run any
// command, so a file or directory that others may write is refused, as ssh
// refuses such files.
TEST_F(ConfigTest, ConfigurationOthersCanChangeIsRefused) {
  // Group write is harmless when the group is the user's private one
  // (named after the user, no other member), as on hosts with such a mask.
  bool private_group = false;
  // The primary group counts as private when it bears the user's name and its member list, a
  // null-terminated array, is empty or holds only the user.
  if (const passwd* pw = ::getpwuid(::geteuid())) {
    const group* gr = ::getgrgid(pw->pw_gid);
    private_group = gr && std::string(gr->gr_name) == pw->pw_name &&
                    (!gr->gr_mem[0] || (std::string(gr->gr_mem[0]) == pw->pw_name && !gr->gr_mem[1]));
  }
  const std::string file = cwd_ + "/conf/orvik.yaml", dir = cwd_ + "/conf";
  struct Case {
    const char* name;
    mode_t file_mode, dir_mode;
    bool ok;
    std::string refused;  // the path the message names
  } cases[] = {
      {"private", 0600, 0700, true, ""},
      {"readable by all", 0644, 0755, true, ""},
      {"other-writable file", 0646, 0700, false, file},
      {"group-writable file", 0664, 0700, private_group, file},
      {"other-writable directory", 0600, 0777, false, dir},
      {"group-writable directory", 0600, 0770, private_group, dir},
      {"sticky directory", 0600, 01777, true, ""},
  };
  testing_util::MakeDirs(dir);
  WriteText(file, "server:\n  name: mine\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The same file and directory are re-moded for each case, so every case sets both modes before
    // loading.
    ASSERT_EQ(::chmod(file.c_str(), c.file_mode), 0);
    ASSERT_EQ(::chmod(dir.c_str(), c.dir_mode), 0);
    // Both Load and LoadOrCreate must apply the same check and give the same message.
    for (bool create : {false, true}) {
      SCOPED_TRACE(create);
      std::optional<base::Error> err;
      if (create) {
        if (auto r = LoadOrCreate(file); !r) err = r.error();
      } else {
        if (auto r = Load(file); !r) err = r.error();
      }
      EXPECT_EQ(!err, c.ok) << (err ? err->message() : "");
      if (err && !c.ok) {
        char mode[8];
        // The mode is printed as four octal digits, e.g. 0646 gives "0646"; the sticky case
        // passes, so its mode is never formatted.
        std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(c.refused == file ? c.file_mode : c.dir_mode));
        EXPECT_EQ(err->message(),
                  "failed to read config file: " + std::string(c.refused == file ? "configuration file " : "directory ") +
                      c.refused + " is writable by other users (mode " + mode +
                      "), who could make the gateway run any command; refusing to use it (fix with: chmod go-w " +
                      c.refused + ")");
      }
    }
  }
  // Makes the first directory private again, so that in the link checks only the shared
  // directory's mode can cause a refusal.
  ASSERT_EQ(::chmod(dir.c_str(), 0700), 0);

  // Through a link, the directory of the file it leads to counts as well.
  const std::string open_dir = cwd_ + "/shared";
  testing_util::MakeDirs(open_dir);
  WriteText(open_dir + "/real.yaml", "server:\n  name: linked\n", 0600);
  // The link sits in a private directory but leads to a file in shared, so the check has to follow
  // the link to the real file's directory.
  ASSERT_EQ(::symlink((open_dir + "/real.yaml").c_str(), (dir + "/link.yaml").c_str()), 0);
  ASSERT_EQ(::chmod(open_dir.c_str(), 0755), 0);
  auto linked = Load(dir + "/link.yaml");
  ASSERT_TRUE(linked) << linked.error().message();
  EXPECT_EQ(linked->Server.Name, "linked");
  // At 0777 the shared directory is writable by others, and the refusal names it rather than the
  // directory holding the link.
  ASSERT_EQ(::chmod(open_dir.c_str(), 0777), 0);
  auto refused = Load(dir + "/link.yaml");
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().message().find("directory " + open_dir + " is writable by other users"),
            std::string::npos)
      << refused.error().message();

  // A file someone else owns (only root can make one here).
  if (::geteuid() == 0) {
    ASSERT_EQ(::chmod(file.c_str(), 0600), 0);
    // chown with a group of (gid_t)-1 leaves the group unchanged. uid 4242 only needs to differ
    // from root's uid 0.
    ASSERT_EQ(::chown(file.c_str(), 4242, static_cast<gid_t>(-1)), 0);
    auto foreign = Load(file);
    ASSERT_FALSE(foreign);
    EXPECT_EQ(foreign.error().message(), "failed to read config file: configuration file " + file +
                                             " is owned by another user (uid 4242), who could make the gateway run "
                                             "any command; refusing to use it");
  }
}

// YAML decoding takes many times the size of its text: files over 10 MiB
// are refused before they are read.
TEST_F(ConfigTest, OversizedConfigurationIsRefused) {
  const std::string file = cwd_ + "/big.yaml";
  WriteText(file, "", 0600);
  // truncate grows the empty file to 10 << 20 plus 1, i.e. 10485761 bytes, without writing data.
  // The size alone has to trigger the refusal, before anything is read.
  ASSERT_EQ(::truncate(file.c_str(), (10 << 20) + 1), 0);
  auto big = Load(file);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().message(), "failed to read config file: configuration file " + file + " is " +
                                       std::to_string((10 << 20) + 1) + " bytes, more than the limit of 10 MiB");
  // LoadOrCreate refuses an oversized file too; it does not treat it as missing.
  EXPECT_FALSE(LoadOrCreate(file));
  // Right at the limit it is read (blank lines decode to the defaults).
  ASSERT_EQ(::truncate(file.c_str(), 0), 0);
  // Exactly 10485760 newlines is at the limit, not over it. Blank text sets no key, so the
  // defaults remain.
  WriteText(file, std::string(10 << 20, '\n'), 0600);
  auto at_limit = Load(file);
  ASSERT_TRUE(at_limit) << at_limit.error().message();
  EXPECT_EQ(at_limit->Server.Name, "orvik");
}

// Keys no field reads (most often typos) are named in one warning line;
// the configuration still loads, and connectors keep such keys as extras.
TEST_F(ConfigTest, UnknownKeysAreNamedInOneWarning) {
  // Collects every log line, so the test can count the warnings and parse the one it expects.
  struct Sink : log::Sink {
    std::vector<std::string> lines;
    base::Status Write(std::string_view b) override {
      lines.emplace_back(b);
      return base::Ok();
    }
  };
  auto sink = std::make_shared<Sink>();
  log::Logger saved = log::Default();
  // A JSON handler makes each line parsable, so level, path and keys can be read as fields.
  log::SetDefault(log::Logger(log::NewJSONHandler(sink)));
  const std::string file = cwd_ + "/typos.yaml";
  // Four misspellings at different depths: a whole top-level key, a connector key, a hub key and a
  // key in a profile entry. The guardrail rule's "config" map is passed through, so "anything" is
  // never reported.
  WriteText(file,
            "upstreams:\n  fs: {command: npx}\n"
            "upstream:\n  git:\n    command: git-mcp\n    enviroment: {A: b}\n    env: {C: d}\n"
            "hub:\n  sync_intervall: 30s\n  profile:\n    entries:\n      - name: x\n        colour: red\n"
            "guardrails:\n  rules:\n    - guardrail_type: pii\n      config: {anything: goes}\n",
            0600);
  // The file is loaded twice to show that the report is made once per file and set of keys in the
  // process. The path is unique to this test's temporary directory.
  auto first = Load(file);
  auto again = Load(file);
  // The logger is restored before the first assertion, since a failing ASSERT would return and
  // leave the capture installed for other tests.
  log::SetDefault(saved);
  ASSERT_TRUE(first) << first.error().message();
  ASSERT_TRUE(again);
  // Unknown keys produce a warning only; they do not make the configuration invalid.
  EXPECT_TRUE(first->Validate());
  EXPECT_EQ(first->Upstream.at("git").Env.at("C"), "d");
  // The misspelt connector key is kept as an extra, so a Save writes it back and the user's text
  // is not lost.
  EXPECT_EQ(first->Upstream.at("git").Extra.count("enviroment"), 1u);
  ASSERT_EQ(sink->lines.size(), 1u) << "one line, and only once per process";
  auto line = json::Parse(sink->lines[0]);
  ASSERT_TRUE(line) << sink->lines[0];
  EXPECT_EQ(line->Find("level")->AsString(), "WARN");
  EXPECT_EQ(line->Find("path")->AsString(), file);
  // Keys appear in the order of the file. A misspelt section is named once as a whole, without its
  // children, and sequence items are named by their index as [0].
  EXPECT_EQ(line->Find("keys")->AsString(),
            "upstreams, upstream.git.enviroment, hub.sync_intervall, hub.profile.entries[0].colour");
}

// Each message gives the YAML line and column. A flow sequence left open is reported at the end of
// the input together with where it began, a bad value carries its field path, and a repeated
// top-level key is refused rather than the later one winning.
TEST_F(ConfigTest, ParseFailuresCarryThePosition) {
  struct Case {
    std::string text, message;
  } cases[] = {
      {"server:\n  name: [x\n",
       "failed to parse config file: yaml: line 3, column 1: did not find expected ',' or ']' "
       "(while parsing a flow sequence at line 2, column 9)"},
      {"upstream:\n  a:\n    enabled: maybe\n",
       "failed to parse config file: yaml: line 3, column 14: upstream.a.enabled: cannot decode "
       "!!str `maybe` into a boolean"},
      {"- a\n", "failed to parse config file: yaml: line 1, column 1: cannot decode !!seq into a mapping"},
      {"hub:\n  enabled: true\nhub: {}\n",
       "failed to parse config file: yaml: line 3, column 1: mapping key \"hub\" already defined at "
       "line 1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    // Each case overwrites orvik.yaml in the working directory, which the search finds first.
    WriteText(cwd_ + "/orvik.yaml", c.text);
    auto loaded = Load("");
    ASSERT_FALSE(loaded);
    EXPECT_EQ(loaded.error().message(), c.message);
  }
}

// Setting only hub.enabled leaves every other hub field and every other section at its default, so
// the file overlays the defaults field by field and does not replace whole sections.
TEST_F(ConfigTest, FileOverlaysDefaults) {
  WriteText(cwd_ + "/orvik.yaml", "hub:\n  enabled: true\n");
  auto cfg = Load("");
  ASSERT_TRUE(cfg);
  Config want = DefaultConfig();
  EXPECT_TRUE(cfg->Hub.Enabled);
  EXPECT_EQ(cfg->Hub.URL, want.Hub.URL);
  EXPECT_EQ(cfg->Hub.SyncInterval, "60s");
  EXPECT_EQ(cfg->Hub.LogShipping.Interval, "60s");
  EXPECT_EQ(cfg->Server.Name, "orvik");
  EXPECT_EQ(cfg->Server.LogLevel, "info");
  EXPECT_EQ(cfg->Update.CheckInterval, "24h");
  EXPECT_TRUE(cfg->Update.Enabled);
  EXPECT_EQ(cfg->Version, "1");
  EXPECT_EQ(cfg->Observability.ServiceName, "orvik");
}

// "quiet" has no enabled key, and "on" carries three keys that no field reads. "mystery" is
// unknown at the top level, where nothing keeps it.
TEST_F(ConfigTest, ConnectorEntries) {
  WriteText(cwd_ + "/orvik.yaml",
            "upstream:\n"
            "  quiet:\n"
            "    command: npx\n"
            "  on:\n"
            "    url: https://x.example/mcp\n"
            "    enabled: true\n"
            "    timeout: 30s\n"
            "    port: \"8080\"\n"
            "    nested: {a: [1, true, \"no\"]}\n"
            "mystery: 1\n");
  auto cfg = Load("");
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_FALSE(cfg->Upstream["quiet"].Enabled);
  // Only "on", with enabled: true, is returned; a missing enabled key reads as false.
  auto enabled = cfg->EnabledUpstreams();
  ASSERT_EQ(enabled.size(), 1u);
  EXPECT_EQ(enabled.begin()->first, "on");
  const auto& extra = cfg->Upstream["on"].Extra;
  ASSERT_EQ(extra.size(), 3u);
  EXPECT_EQ(extra.at("timeout").value, "30s");

  std::string out = cwd_ + "/saved.yaml";
  ASSERT_TRUE(cfg->Save(out));
  std::string text = ReadText(out);
  // Unknown top-level keys are dropped on save, unlike a connector's extras.
  EXPECT_EQ(text.find("mystery"), std::string::npos) << "unknown top-level keys are dropped";
  auto back = Load(out);
  ASSERT_TRUE(back) << back.error().message();
  const auto& extra2 = back->Upstream["on"].Extra;
  ASSERT_EQ(extra2.size(), 3u);
  EXPECT_EQ(extra2.at("timeout").value, "30s");
  // The quoted "8080" must come back as a string, so the encoder has to keep the quotes instead of
  // letting the text be read again as an integer.
  EXPECT_EQ(extra2.at("port").ShortTag(), "!!str") << text;
  EXPECT_EQ(extra2.at("port").value, "8080");
  const yaml::Node& nested = extra2.at("nested");
  ASSERT_TRUE(nested.IsMapping());
  const yaml::Node* a = nested.Find("a");
  ASSERT_TRUE(a && a->IsSequence());
  // The quoted "no" inside a nested sequence also stays a string, so extras keep their YAML tags
  // at any depth.
  EXPECT_EQ(a->children[2].ShortTag(), "!!str");
  // Eight spaces is the depth of a connector's keys under upstream, so the extra is written beside
  // them and not nested further.
  EXPECT_NE(text.find("        timeout: 30s\n"), std::string::npos) << text;
}

TEST_F(ConfigTest, SaveWritesEveryKeyAndReadsBackTheSameRecord) {
  Config c = DefaultConfig();
  UpstreamServer s;
  s.Command = "npx";
  // "true", "123" and "" must round-trip as strings, and the env value "null" must stay the text
  // "null", not become a null.
  s.Args = {"-y", "true", "123", ""};
  s.Env = {{"A", "1"}, {"B", "null"}};
  s.Enabled = true;
  s.Source = "claude_desktop";
  c.AddUpstream("fs", s);
  c.Hub.TokenExpiry = "2030-01-02T03:04:05Z";
  c.Hub.Profile = ProfileConfig{"p1", 3, {ProfileEntry{.Name = "e", .Enabled = true, .Attempts = 2}}};
  // The first rule leaves Enabled absent and the second sets it to false, so the file has to tell
  // "absent" apart from false.
  c.Guardrails.Rules.push_back({"pii", std::nullopt, "redact", {}});
  c.Guardrails.Rules.push_back({"rate", false, "", {}});
  c.DriftDetection.TerminateBypassed = false;
  std::string path = home_ + "/.config/orvik/config.yaml";
  // An empty path saves to DefaultConfigPath, which with this fixture's HOME and no XDG variable
  // is the home configuration file read next.
  ASSERT_TRUE(c.Save(""));
  std::string text = ReadText(path);
  // These keys are written even when empty or zero, e.g. url: "" and headers: {}.
  for (const char* key : {"version:", "server:", "upstream:", "observability:", "hub:", "update:",
                          "guardrails:", "agent:", "drift_detection:", "url: \"\"", "headers: {}",
                          "description: \"\"", "source: claude_desktop", "sync_token: \"\"",
                          "terminate_bypassed: false", "max_tokens: 0", "profile:", "attempts: 2"}) {
    EXPECT_NE(text.find(key), std::string::npos) << key << "\n" << text;
  }
  // Every one of these fields is empty in this record, and all are left out when empty.
  for (const char* key : {"managed_by", "client_id", "deploy_key", "device_email", "token_endpoint",
                          "credential_mode"}) {
    EXPECT_EQ(text.find(key), std::string::npos) << key;
  }
  // The sections come in their fixed order.
  std::vector<size_t> at;
  // The leading newline matches only keys at column 0, so nested keys with the same names cannot
  // match. A missing section would give npos and break the order check.
  for (const char* key : {"\nserver:", "\nupstream:", "\nobservability:", "\nhub:", "\nupdate:",
                          "\nguardrails:", "\nagent:", "\ndrift_detection:"}) {
    at.push_back(text.find(key));
  }
  EXPECT_TRUE(std::is_sorted(at.begin(), at.end()));

  auto back = Load(path);
  ASSERT_TRUE(back) << back.error().message();
  EXPECT_EQ(back->Upstream["fs"].Args, s.Args);
  EXPECT_EQ(back->Upstream["fs"].Env, s.Env);
  EXPECT_EQ(back->Hub.Profile->Entries[0].Attempts, 2);
  EXPECT_EQ(back->Guardrails.Rules[0].Enabled, std::nullopt);
  EXPECT_EQ(back->Guardrails.Rules[1].Enabled, false);
  EXPECT_EQ(back->DriftDetection.TerminateBypassed, false);
  // Marshalling the reloaded record has to reproduce the file byte for byte, so encoding is
  // deterministic and nothing written is lost on reading.
  auto again = Marshal(*back);
  ASSERT_TRUE(again);
  EXPECT_EQ(*again, text);
}

TEST_F(ConfigTest, SaveIsPrivateWhateverTheMask) {
  // Under a mask of 0, any mode Save asked for would stand as requested, so the checked modes must
  // come from Save itself.
  mode_t old = ::umask(0);
  std::string path = cwd_ + "/new/dir/config.yaml";
  auto st = DefaultConfig().Save(path);
  ::umask(old);
  ASSERT_TRUE(st) << st.error().message();
  EXPECT_EQ(ModeOf(path), 0600u);
  EXPECT_EQ(ModeOf(cwd_ + "/new/dir"), 0700u);
  // The intermediate directory that did not exist before is created with 0700 as well.
  EXPECT_EQ(ModeOf(cwd_ + "/new"), 0700u);
}

TEST_F(ConfigTest, SaveWritesThroughASymlinkedConfiguration) {
  testing_util::MakeDirs(cwd_ + "/dotfiles");
  WriteText(cwd_ + "/dotfiles/orvik.yaml", "server:\n  name: linked\n", 0600);
  // The link target is relative and resolves against the link's own directory, i.e.
  // cwd_/dotfiles/orvik.yaml.
  ASSERT_EQ(::symlink("dotfiles/orvik.yaml", (cwd_ + "/orvik.yaml").c_str()), 0);
  auto loaded = LoadOrCreate("");
  ASSERT_TRUE(loaded);
  EXPECT_EQ(loaded->config.Server.Name, "linked");
  loaded->config.Server.Name = "changed";
  // Saving to the path LoadOrCreate reported, which is the link, replaces the target's content and
  // keeps the link itself.
  ASSERT_TRUE(loaded->config.Save(loaded->path));
  struct stat st;
  ASSERT_EQ(::lstat((cwd_ + "/orvik.yaml").c_str(), &st), 0);
  EXPECT_TRUE(S_ISLNK(st.st_mode)) << "the link is kept";
  EXPECT_NE(ReadText(cwd_ + "/dotfiles/orvik.yaml").find("name: changed"), std::string::npos);
}

TEST_F(ConfigTest, SaveFailures) {
  WriteText(cwd_ + "/file", "");
  // A regular file where a directory is expected makes resolving the path fail with lstat's "not a
  // directory".
  auto st = DefaultConfig().Save(cwd_ + "/file/config.yaml");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(),
            "failed to write config file: failed to resolve " + cwd_ + "/file/config.yaml: lstat " +
                cwd_ + "/file/config.yaml: not a directory");
  Config bad = DefaultConfig();
  // A byte that is not valid UTF-8 fails encoding. No file appears, so Save encodes before it
  // touches the disk.
  bad.Server.Name = "\xff";
  auto st2 = bad.Save(cwd_ + "/x.yaml");
  ASSERT_FALSE(st2);
  EXPECT_EQ(st2.error().message(), "failed to marshal config: yaml: invalid UTF-8 in text");
  EXPECT_FALSE(Exists(cwd_ + "/x.yaml"));
}

TEST(Validate, Table) {
  struct Case {
    std::string name;
    std::function<void(Config&)> change;
    std::string message;  // empty: valid
  };
  // Builds a rule with Enabled absent and no config, so only the type and the mode vary between
  // cases.
  auto rule = [](std::string type, std::string mode) {
    return GuardrailRuleConfig{std::move(type), std::nullopt, std::move(mode), {}};
  };
  std::vector<Case> cases = {
      {"defaults", [](Config&) {}, ""},
      {"empty server name", [](Config& c) { c.Server.Name = ""; }, "server.name is required"},
      {"neither command nor url", [](Config& c) { c.Upstream["a b"] = {}; },
       "upstream \"a b\": either command or url is required"},
      {"both", [](Config& c) {
         c.Upstream["x"].Command = "npx";
         c.Upstream["x"].URL = "http://h";
       },
       "upstream \"x\": cannot specify both command and url"},
      {"name is checked first", [](Config& c) {
         c.Server.Name = "";
         c.Upstream["x"] = {};
       },
       "server.name is required"},
      {"rule without type", [&](Config& c) { c.Guardrails.Rules = {rule("", "")}; },
       "guardrails.rules[0]: guardrail_type is required"},
      {"duplicate type names the second", [&](Config& c) {
         // The second "a" is the one reported, at index 2; the "block" mode does not matter for a
         // duplicate.
         c.Guardrails.Rules = {rule("a", ""), rule("b", ""), rule("a", "block")};
       },
       "guardrails.rules[2]: duplicate guardrail_type \"a\""},
      {"mode log", [&](Config& c) { c.Guardrails.Rules = {rule("a", "log")}; },
       "guardrails.rules[0]: enforcement_mode must be one of \"block\", \"alert\", \"monitor\", "
       "\"redact\", got \"log\""},
      {"mode case matters", [&](Config& c) { c.Guardrails.Rules = {rule("a", "Block")}; },
       "guardrails.rules[0]: enforcement_mode must be one of \"block\", \"alert\", \"monitor\", "
       "\"redact\", got \"Block\""},
      {"empty mode", [&](Config& c) { c.Guardrails.Rules = {rule("a", ""), rule("b", "monitor")}; }, ""},
      {"drift enforcement", [](Config& c) { c.DriftDetection.Enforcement = "strict"; },
       "drift_detection.enforcement must be one of \"default\", \"enforce_all\", \"auto_install\", "
       "\"detect_only\", \"off\", got \"strict\""},
      {"drift off", [](Config& c) { c.DriftDetection.Enforcement = "off"; }, ""},
      {"negative interval", [](Config& c) { c.DriftDetection.ScanInterval = "-5s"; }, ""},
      {"zero interval", [](Config& c) { c.DriftDetection.ScanInterval = "0"; }, ""},
      {"interval with a space", [](Config& c) { c.DriftDetection.ScanInterval = "5 s"; },
       "drift_detection.scan_interval must be a Go duration string (e.g., \"60s\", \"5m\"), got "
       "\"5 s\": time: unknown unit \" s\" in duration \"5 s\""},
      {"not looked at", [](Config& c) {
         // Validate reads none of these fields; it also never checks a connector's name, only its
         // command and url.
         c.Version = "x";
         c.Server.LogLevel = "loud";
         c.Hub.SyncInterval = "soon";
         c.Update.CheckInterval = "never";
         c.Upstream["../weird name"].Command = "x";
       },
       ""},
  };
  // Every case starts from fresh defaults, which are valid, so each message comes from that case's
  // change alone.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg = DefaultConfig();
    c.change(cfg);
    auto st = cfg.Validate();
    if (c.message.empty()) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      EXPECT_EQ(st.error().message(), c.message);
    }
  }
}

TEST(HubConfig, TokenExpiry) {
  struct Case {
    std::string expiry;
    bool expired;
  } cases[] = {
      {"", false},
      {"not a time", true},
      {"2001-01-01T00:00:00Z", true},
      {"2999-01-01T00:00:00+02:00", false},
      // Far past in a zone east of UTC: once wrapped round to the year 2262.
      {"0001-01-01T00:00:00+01:00", true},
      {"1600-01-01T00:00:00Z", true},
      {"9999-12-31T23:59:59-05:00", false},
  };
  // With a token set, HasValidToken is exactly the opposite of IsTokenExpired for every expiry
  // text, including the unreadable one.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.expiry);
    HubConfig h;
    h.TokenExpiry = c.expiry;
    EXPECT_EQ(h.IsTokenExpired(), c.expired);
    h.AccessToken = "tok";
    EXPECT_EQ(h.HasValidToken(), !c.expired);
  }
}

TEST(HubConfig, SetLoginTokenAndClearAuth) {
  HubConfig h;
  h.AccessToken = "a";
  h.RefreshToken = "r";
  h.TokenExpiry = "2030-01-01T00:00:00Z";
  h.SyncToken = "s";
  h.TokenEndpoint = "https://t";
  // A dk_ token is stored as the deploy key and empties the access, refresh and sync tokens and
  // the expiry. TokenEndpoint stays.
  h.SetLoginToken("dk_secret", base::kZeroTime);
  EXPECT_EQ(h.DeployKey, "dk_secret");
  EXPECT_EQ(h.AccessToken + h.RefreshToken + h.TokenExpiry + h.SyncToken, "");
  EXPECT_EQ(h.TokenEndpoint, "https://t");

  h.RefreshToken = "r";
  h.TokenExpiry = "2030-01-01T00:00:00Z";
  // A token without the prefix goes to AccessToken. With a zero expiry, TokenExpiry and
  // RefreshToken keep their values and the deploy key is untouched.
  h.SetLoginToken("oauth-token", base::kZeroTime);
  EXPECT_EQ(h.AccessToken, "oauth-token");
  EXPECT_EQ(h.TokenExpiry, "2030-01-01T00:00:00Z");
  EXPECT_EQ(h.RefreshToken, "r");
  EXPECT_EQ(h.DeployKey, "dk_secret");
  // 1893456000 seconds is 21915 days (60 years with 15 leap days) times 86400, which is
  // 2030-01-01T00:00:00Z in UTC.
  h.SetLoginToken("t2", base::FromUnix(1893456000));
  EXPECT_EQ(h.TokenExpiry, "2030-01-01T00:00:00Z");

  h.Enabled = true;
  h.GatewayID = "g";
  h.WorkspaceID = "w";
  // The link (Enabled plus GatewayID), WorkspaceID, the deploy key and TokenEndpoint all survive;
  // only the session tokens and the expiry go.
  h.ClearAuth();
  EXPECT_EQ(h.AccessToken + h.RefreshToken + h.TokenExpiry + h.SyncToken, "");
  EXPECT_TRUE(h.IsLinked());
  EXPECT_EQ(h.DeployKey, "dk_secret");
  EXPECT_EQ(h.TokenEndpoint, "https://t");
}

TEST(HubConfig, AuthTokenOrder) {
  struct Case {
    std::string access, sync, env, deploy, want;
  } cases[] = {
      {"a", "s", "e", "d", "a"}, {"", "s", "e", "d", "s"}, {"", "", "e", "d", "e"},
      {"", "", "", "d", "d"},    {"", "", "", "", ""},
  };
  // Each case leaves out one more source, which shows the order. The environment value "e" is
  // returned although it is not a deploy key, so GetAuthToken does not check the form.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    // An empty env field means the variable is unset for that case.
    ScopedEnv env({{"ORVIK_DEPLOY_KEY", c.env.empty() ? std::nullopt : std::optional(c.env)}});
    HubConfig h;
    h.AccessToken = c.access;
    h.SyncToken = c.sync;
    h.DeployKey = c.deploy;
    EXPECT_EQ(h.GetAuthToken(), c.want);
  }
}

TEST(CheckHubAuth, Table) {
  struct Case {
    std::string name;
    std::optional<std::string> env;
    std::string deploy, access, expiry;
    const base::Error* want;  // nullptr: passes
    // IsAuthenticated can disagree with CheckHubAuth. With a malformed key it falls back to the
    // other key or the token, e.g. "bad deploy key beats a token" fails the gate but is
    // authenticated.
    bool authenticated;
  } cases[] = {
      {"nothing", std::nullopt, "", "", "", &ErrHubAuthRequired, false},
      {"valid token", std::nullopt, "", "tok", "", nullptr, true},
      {"future expiry", std::nullopt, "", "tok", "2999-01-01T00:00:00Z", nullptr, true},
      {"expired", std::nullopt, "", "tok", "2001-01-01T00:00:00Z", &ErrHubSessionExpired, false},
      {"unreadable expiry", std::nullopt, "", "tok", "tomorrow", &ErrHubSessionExpired, false},
      {"deploy key", std::nullopt, "dk_abc", "", "", nullptr, true},
      {"bad deploy key beats a token", std::nullopt, "xx_abc", "tok", "", &ErrInvalidDeployKey, true},
      {"env deploy key", "dk_env", "", "", "", nullptr, true},
      {"bad env beats a valid token", "nope", "", "tok", "", &ErrInvalidDeployKey, true},
      {"bad env beats a good file key", "nope", "dk_file", "", "", &ErrInvalidDeployKey, true},
      {"empty env is unset", "", "dk_file", "", "", nullptr, true},
      {"prefix alone", "dk_", "", "", "", nullptr, true},
      {"too short", "dk", "", "", "", &ErrInvalidDeployKey, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ScopedEnv env({{"ORVIK_DEPLOY_KEY", c.env}});
    Config cfg = DefaultConfig();
    cfg.Hub.DeployKey = c.deploy;
    cfg.Hub.AccessToken = c.access;
    cfg.Hub.TokenExpiry = c.expiry;
    auto st = CheckHubAuth(cfg);
    if (c.want == nullptr) {
      EXPECT_TRUE(st) << st.error().message();
    } else {
      ASSERT_FALSE(st);
      // The errors are compared by identity with base::Is, not by message; their texts are pinned
      // separately below.
      EXPECT_TRUE(base::Is(st.error(), *c.want)) << st.error().message();
    }
    EXPECT_EQ(cfg.Hub.IsAuthenticated(), c.authenticated);
  }
  EXPECT_EQ(ErrInvalidDeployKey.message(), "invalid deploy key format (expected dk_ prefix)");
  EXPECT_EQ(ErrHubAuthRequired.message(), "hub authentication required");
  EXPECT_EQ(ErrHubSessionExpired.message(), "hub oauth session expired");
}

TEST(ConnectorOps, Table) {
  Config c = DefaultConfig();
  EXPECT_FALSE(c.RemoveUpstream("x"));
  EXPECT_FALSE(c.GetUpstream("x").has_value());
  // The name in the message is quoted with escapes, so x"y appears as "x\"y".
  auto st = c.SetUpstreamEnabled("x\"y", true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "upstream \"x\\\"y\" not found");
  EXPECT_EQ(c.SetUpstreamHeaders("x", {}).error().message(), "upstream \"x\" not found");

  UpstreamServer s;
  s.URL = "https://h";
  s.Headers = {{"A", "1"}, {"B", "2"}};
  s.Description = "d";
  c.AddUpstream("x", s);
  EXPECT_TRUE(c.HasUpstream("x"));
  // Names are case-sensitive: "X" is a different connector from "x".
  EXPECT_FALSE(c.HasUpstream("X"));
  ASSERT_TRUE(c.SetUpstreamEnabled("x", true));
  // The new headers replace the old map as a whole; they are not merged with it.
  ASSERT_TRUE(c.SetUpstreamHeaders("x", {{"C", "3"}}));
  auto got = c.GetUpstream("x");
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->Enabled);
  EXPECT_EQ(got->Description, "d");
  EXPECT_EQ(got->Headers, (std::map<std::string, std::string>{{"C", "3"}}));
  got->Description = "changed";
  EXPECT_EQ(c.GetUpstream("x")->Description, "d") << "GetUpstream gives a copy";
  // AddUpstream on an existing name replaces the whole entry, so the old URL and description go.
  c.AddUpstream("x", UpstreamServer{.Command = "replaced"});
  EXPECT_EQ(c.GetUpstream("x")->Command, "replaced");
  EXPECT_TRUE(c.RemoveUpstream("x"));
  EXPECT_FALSE(c.HasUpstream("x"));
}

TEST(ConnectorOps, ProfileManagement) {
  EXPECT_EQ(ProfileManagedBy("abc"), "profile:abc");
  UpstreamServer s;
  s.ManagedBy = ProfileManagedBy("abc");
  EXPECT_TRUE(s.IsProfileManaged());
  // The "profile:" prefix is matched case-sensitively.
  s.ManagedBy = "Profile:abc";
  EXPECT_FALSE(s.IsProfileManaged());
}

TEST(LessUpstreamName, Order) {
  std::vector<std::string> names = {"beta", "Beta", "alpha", "Äpfel", "äpfel", "zeta", "Alpha2", "alpha10"};
  std::sort(names.begin(), names.end(),
            [](const std::string& a, const std::string& b) { return LessUpstreamName(a, b); });
  // Lower-cased forms are compared as bytes: "alpha10" comes before "alpha2" because '1' is less
  // than '2', and "äpfel" (starting with byte 0xC3) comes after "zeta". Equal lower-cased forms
  // such as Beta and beta fall back to bytes, where 'B' (0x42) is less than 'b' (0x62).
  std::vector<std::string> want = {"alpha", "alpha10", "Alpha2", "Beta", "beta", "zeta", "Äpfel", "äpfel"};
  EXPECT_EQ(names, want);
}

TEST(ManagedPrefs, Apply) {
  auto saved = ReadManagedPrefs;
  Config c = DefaultConfig();
  ApplyManagedPrefs(c);
  EXPECT_EQ(c.Hub.URL, kDefaultHubURL) << "none on Linux";
  // The replacement is restored right after use, before the assertions, so a failure cannot leave
  // it in place.
  ReadManagedPrefs = [] { return std::optional(ManagedPrefs{"dk_admin", "https://corp", true}); };
  ApplyManagedPrefs(c);
  ReadManagedPrefs = saved;
  EXPECT_EQ(c.Hub.DeployKey, "dk_admin");
  EXPECT_EQ(c.Hub.URL, "https://corp");
  // DisableUpdates true turns Update.Enabled off, while the key and the URL replace the Hub
  // values.
  EXPECT_FALSE(c.Update.Enabled);
}

}  // namespace
}  // namespace orvik::config
