// The adapters whose files have a shape of their own: golden merge-writes
// per format, TOML and YAML output read back by Python's own readers, the
// malformed files each agent's file can be found in, and the servers that
// cannot be run.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>

#include "lib/base/process.h"
#include "lib/base/strings.h"
#include "src/clients/adapters.h"
#include "src/clients/clients_test_util.h"
#include "src/clients/config_files.h"

namespace orvik::clients {
namespace {

using testing::AgentHome;
using testing_util::ReadText;

std::string TestData(const std::string& name) { return std::string(ORVIK_SOURCE_DIR) + "/src/clients/testdata/" + name; }

// With ORVIK_UPDATE_GOLDEN set to exactly "1", the golden file is overwritten with got and nothing
// is compared, so a run in that mode always passes. Any other value, or no value, compares byte
// for byte.
void ExpectGolden(const std::string& name, const std::string& got) {
  std::string path = TestData(name);
  if (auto u = base::Getenv("ORVIK_UPDATE_GOLDEN"); u && *u == "1") {
    testing_util::WriteText(path, got);
    return;
  }
  EXPECT_EQ(got, ReadText(path)) << "golden " << name;
}

// PythonTypes has Python's own TOML or YAML reader load the file and print
// every value with its type, so a type lost in our writer shows.
std::string PythonTypes(const std::string& format, const std::string& path) {
  // tomllib.load needs a binary file, hence 'rb', while yaml.safe_load reads text. Any format
  // other than "toml" is loaded as YAML.
  std::string load = format == "toml" ? "import tomllib; d = tomllib.load(open(p, 'rb'))"
                                      : "import yaml; d = yaml.safe_load(open(p))";
  // t() turns each leaf into "typename:value" and sorts dict keys, and json.dumps with indent=1
  // gives stable text for a golden. For example, the TOML integer 8080 prints as "int:8080" and
  // the string "8080" prints as "str:8080", so a quoting change shows up as a diff.
  std::string script = "import sys, json\np = sys.argv[1]\n" + load +
                       "\n"
                       "def t(v):\n"
                       "    if isinstance(v, dict): return {k: t(x) for k, x in sorted(v.items())}\n"
                       "    if isinstance(v, list): return [t(x) for x in v]\n"
                       "    return type(v).__name__ + ':' + str(v)\n"
                       "print(json.dumps(t(d), indent=1))\n";
  // The script and its output sit beside the config file in the temporary home and are removed
  // once the output has been read.
  std::string script_path = path + ".py", out_path = path + ".out";
  testing_util::WriteText(script_path, script);
  // stderr is redirected into the same output file, so a Python traceback becomes part of the
  // returned text.
  int rc = std::system(("/usr/bin/python3 " + script_path + " " + path + " > " + out_path + " 2>&1").c_str());
  std::string out = ReadText(out_path);
  std::remove(script_path.c_str());
  std::remove(out_path.c_str());
  // On a nonzero exit the "python failed: " prefix makes the golden comparison fail with Python's
  // message in the diff.
  return rc == 0 ? out : "python failed: " + out;
}

// One row per adapter whose file is merge-written and compared against goldens.
struct FormatCase {
  std::string agent;
  // The factory builds a fresh detector for each case, so no detector state carries over from one
  // agent to the next.
  std::function<std::shared_ptr<ClientDetector>()> make;
  std::string rel;     // the file under HOME
  std::string input;   // testdata file
  // Picks the golden file's extension, and for "toml" and "yaml" also adds the Python type check.
  std::string format;  // "json", "toml", "yaml"
};

// Every testdata input here must contain exactly one server named "gone". The golden test asserts
// this before erasing it.
std::vector<FormatCase> FormatCases() {
  return {
      {"vscode", [] { return std::make_shared<VSCodeDetector>(); }, ".config/Code/User/mcp.json", "vscode_input.json", "json"},
      {"opencode", [] { return std::make_shared<OpenCodeDetector>(); }, ".config/opencode/opencode.json",
       "opencode_input.json", "json"},
      {"zed", [] { return std::make_shared<ZedDetector>(); }, ".config/zed/settings.json", "zed_input.json", "json"},
      {"codex", [] { return std::make_shared<CodexDetector>(); }, ".codex/config.toml", "codex_input.toml", "toml"},
      {"grok", [] { return std::make_shared<GrokDetector>(); }, ".grok/config.toml", "grok_input.toml", "toml"},
      {"goose", [] { return std::make_shared<GooseDetector>(); }, ".config/goose/config.yaml", "goose_input.yaml", "yaml"},
      {"hermes", [] { return std::make_shared<HermesDetector>(); }, ".hermes/config.yaml", "hermes_input.yaml", "yaml"},
  };
}

// The install's flow on every format: read the agent's list, drop one
// server, add the gateway and a remote server, write the list back.
TEST(FormatAdapters, GoldenMergeWriteAndIndependentReadBack) {
  for (const auto& fc : FormatCases()) {
    SCOPED_TRACE(fc.agent);
    AgentHome home;
    // home.Write returns the absolute path of the file it wrote. Comparing that with ConfigPath
    // confirms the detector looks at this file and not another.
    std::string path = home.Write(fc.rel, ReadText(TestData(fc.input)));
    auto d = fc.make();
    EXPECT_EQ(d->ConfigPath(), path);
    auto c = d->Detect(base::Context::Background());
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->Errors.empty()) << base::JoinStrings(c->Errors, "; ");
    ASSERT_TRUE(c->Config && c->Config->MCPServers);
    auto servers = *c->Config->MCPServers;
    ASSERT_EQ(servers.count("gone"), 1u);
    servers.erase("gone");
    // The gateway entry carries a command with args. remote-new carries a URL, a header and an
    // explicit Enabled=false, so every field reaches the writer.
    servers["orvik"] = {.Command = "/usr/local/bin/orvik", .Args = {"start", "--config", "/home/u/.orvik/config.yaml"}};
    servers["remote-new"] = {.URL = "https://mcp.example/mcp", .Headers = {{"Authorization", "Bearer t"}},
                             .Enabled = false};
    ASSERT_TRUE(d->WriteConfig(base::Context::Background(), ClientConfig{servers}));
    std::string ext = fc.format == "json" ? "json" : fc.format;
    // Yields names such as "codex_output.toml.golden" or "vscode_output.json.golden".
    ExpectGolden(fc.agent + "_output." + ext + ".golden", ReadText(path));
    // Only TOML and YAML get a "<agent>_output.types.golden", taken from Python's own reader, to
    // catch values whose type changed on write.
    if (fc.format != "json") ExpectGolden(fc.agent + "_output.types.golden", PythonTypes(fc.format, path));

    // Writing what was read again changes nothing (Goose puts the keys of
    // a record it made in its own order the first time, then sorts them).
    auto again = d->Detect(base::Context::Background());
    ASSERT_TRUE(again && again->Config);
    // The text is captured after the first write, so the second write of the re-read list must
    // reproduce it exactly.
    std::string before = ReadText(path);
    ASSERT_TRUE(d->WriteConfig(base::Context::Background(), *again->Config));
    // Goose is exempt from the byte check because its key order changes on the second write. The
    // parsed comparison below still covers it.
    if (fc.agent != "goose") {
      EXPECT_EQ(ReadText(path), before);
    }
    auto third = d->Detect(base::Context::Background());
    ASSERT_TRUE(third);
    // Even for Goose, the parsed lists before and after the second write must be equal.
    EXPECT_EQ(third->Config, again->Config);
  }
}

// Every adapter reads back what it wrote, as far as its format carries it.
TEST(FormatAdapters, WrittenServersReadBack) {
  // headers says whether the format keeps Headers. enabled_false says whether an explicit Enabled
  // survives. enabled_unset says whether an unset Enabled reads back unset rather than as true.
  struct Row {
    std::string agent;
    std::function<std::shared_ptr<ClientDetector>()> make;
    bool headers, enabled_false, enabled_unset;
  };
  std::vector<Row> rows = {
      {"vscode", [] { return std::make_shared<VSCodeDetector>(); }, true, false, true},
      {"cline", [] { return std::make_shared<ClineDetector>(); }, true, true, true},
      {"roocode", [] { return std::make_shared<RooCodeDetector>(); }, true, true, true},
      {"opencode", [] { return std::make_shared<OpenCodeDetector>(); }, true, true, true},
      {"zed", [] { return std::make_shared<ZedDetector>(); }, true, true, true},
      {"codex", [] { return std::make_shared<CodexDetector>(); }, false, true, true},
      {"grok", [] { return std::make_shared<GrokDetector>(); }, true, true, true},
      {"goose", [] { return std::make_shared<GooseDetector>(); }, false, true, false},
      {"hermes", [] { return std::make_shared<HermesDetector>(); }, true, true, false},
  };
  // The names, args and env values test quoting: a name with a dot and a space, a non-ASCII name,
  // args that look like a number, a bool, null or empty, a value with a leading zero, a quote and
  // a newline, and a URL with & in its query.
  std::map<std::string, MCPServerConfig> servers = {
      {"a.b c", {.Command = "npx", .Args = {"-y", "123", "true", "null", ""}, .Env = {{"K", "007"}, {"Q", "a \"q\"\n"}}}},
      {"remote", {.URL = "https://h.example/mcp?x=1&y=2", .Headers = {{"X-Key", "v"}}, .Enabled = false}},
      {"é", {.Command = "/opt/bin/srv", .Enabled = true}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.agent);
    AgentHome home;
    auto d = r.make();
    ASSERT_TRUE(d->WriteConfig(base::Context::Background(), ClientConfig{servers}));
    auto c = d->Detect(base::Context::Background());
    ASSERT_TRUE(c);
    EXPECT_TRUE(c->ConfigExists);
    EXPECT_TRUE(c->Errors.empty()) << base::JoinStrings(c->Errors, "; ");
    ASSERT_TRUE(c->Config && c->Config->MCPServers);
    // The expectation is cut down to what the format carries. For goose, Headers are cleared,
    // Enabled=false is kept, and the unset Enabled of "a.b c" becomes true.
    auto want = servers;
    for (auto& [name, s] : want) {
      if (!r.headers) s.Headers.clear();
      // When the format keeps no Enabled, both explicit values are dropped. For vscode, "remote"
      // (false) and "é" (true) both read back unset.
      if (!r.enabled_false && s.Enabled == false) s.Enabled.reset();
      if (!r.enabled_false && s.Enabled == true) s.Enabled.reset();
      // This runs after the resets above, so it only turns a still-unset Enabled into true.
      if (!r.enabled_unset && !s.Enabled) s.Enabled = true;
    }
    EXPECT_EQ(*c->Config->MCPServers, want);
    struct stat st;
    // The permission bits are masked with 0777 and must be exactly 0600, owner read/write only,
    // whatever the process umask.
    ASSERT_EQ(::stat(d->ConfigPath().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
  }
}

// The shapes agents' files are found in. Each row: the text, whether
// Detect reports an error, how many servers it reads (-1: no list), and
// whether a write goes through (a refused write leaves every byte).
struct ShapeCase {
  // Used only in the SCOPED_TRACE label.
  std::string name;
  std::string text;
  // The expected start of the single error message. An empty string means Detect must report no
  // error.
  std::string error_prefix;  // "" none
  // A count of -1 expects no server list. Since an error row also requires Config to be absent,
  // every row with an error prefix must use -1.
  int servers;
  // Whether WriteConfig must succeed. When it is false, the file must still hold the original text
  // byte for byte afterwards.
  bool writable;
};

// For each case: write the text, detect, check the error and the server count, then try to write a
// one-server list. A success is re-read to find "orvik"; a refusal must leave the file untouched.
void RunShapes(const std::string& agent, const std::function<std::shared_ptr<ClientDetector>()>& make,
               const std::string& rel, const std::vector<ShapeCase>& cases) {
  for (const auto& sc : cases) {
    SCOPED_TRACE(agent + ": " + sc.name);
    AgentHome home;
    std::string path = home.Write(rel, sc.text);
    auto d = make();
    auto c = d->Detect(base::Context::Background());
    ASSERT_TRUE(c);
    if (sc.error_prefix.empty()) {
      EXPECT_TRUE(c->Errors.empty()) << base::JoinStrings(c->Errors, "; ");
    } else {
      // Exactly one error is expected, and it must start with the prefix, so additional details
      // may follow it.
      ASSERT_EQ(c->Errors.size(), 1u);
      EXPECT_TRUE(base::HasPrefix(c->Errors[0], sc.error_prefix)) << c->Errors[0];
      EXPECT_FALSE(c->Config);
    }
    if (sc.servers < 0) {
      // -1 accepts either no Config at all or a Config whose MCPServers is empty.
      EXPECT_TRUE(!c->Config || !c->Config->MCPServers);
    } else {
      ASSERT_TRUE(c->Config && c->Config->MCPServers);
      EXPECT_EQ(c->Config->MCPServers->size(), static_cast<size_t>(sc.servers));
    }
    // The one-server list written to every shape, whatever the file held before.
    ClientConfig one{std::map<std::string, MCPServerConfig>{{"orvik", {.Command = "/usr/bin/orvik", .Args = {"start"}}}}};
    auto st = d->WriteConfig(base::Context::Background(), one);
    if (sc.writable) {
      EXPECT_TRUE(st) << st.error().message();
      auto after = d->Detect(base::Context::Background());
      ASSERT_TRUE(after && after->Config && after->Config->MCPServers);
      // Only the presence of "orvik" is checked; the test does not care what else the file keeps.
      EXPECT_EQ(after->Config->MCPServers->count("orvik"), 1u);
    } else {
      EXPECT_FALSE(st);
      EXPECT_EQ(ReadText(path), sc.text);
    }
  }
}

// VSCode rows split parse errors into two kinds. Errors in the servers content, and an empty file,
// still allow a write. Comments, trailing commas, a byte order mark and a top-level list refuse
// it. A key spelled "Servers" still yields one server.
TEST(FormatAdapters, MalformedJSONShapes) {
  RunShapes("vscode", [] { return std::make_shared<VSCodeDetector>(); }, ".config/Code/User/mcp.json",
            {
                {"no servers key", R"({"inputs": []})", "", -1, true},
                {"servers null", R"({"servers": null})", "", -1, true},
                {"servers in other case", R"({"Servers": {"a": {"command": "x"}}})", "", 1, true},
                {"servers is a list", R"({"servers": []})", "could not parse config: failed to parse JSON: ", -1, true},
                {"args not a list", R"({"servers": {"a": {"command": "x", "args": "y"}}})",
                 "could not parse config: failed to parse JSON: ", -1, true},
                {"comments", "{\n  // mine\n  \"servers\": {}\n}", "could not parse config: failed to parse JSON: ", -1,
                 false},
                {"trailing comma", R"({"servers": {},})", "could not parse config: failed to parse JSON: ", -1, false},
                {"byte order mark", "\xEF\xBB\xBF{\"servers\": {}}", "could not parse config: failed to parse JSON: ", -1,
                 false},
                {"CRLF", "{\r\n  \"servers\": {\"a\": {\"command\": \"x\"}}\r\n}\r\n", "", 1, true},
                {"top level a list", "[]", "could not parse config: failed to parse JSON: ", -1, false},
                {"empty", "", "could not parse config: failed to parse JSON: ", -1, true},
            });
  // OpenCode expects command to be a list and environment values to be strings, and either
  // mismatch is a parse error. An empty command list still counts as one server.
  RunShapes("opencode", [] { return std::make_shared<OpenCodeDetector>(); }, ".config/opencode/opencode.json",
            {
                {"no mcp", R"({"theme": "x"})", "", -1, true},
                {"command is text", R"({"mcp": {"a": {"command": "npx"}}})",
                 "could not parse config: failed to parse JSON: ", -1, true},
                {"environment number", R"({"mcp": {"a": {"command": ["x"], "environment": {"A": 1}}}})",
                 "could not parse config: failed to parse JSON: ", -1, true},
                {"empty command list", R"({"mcp": {"a": {"command": []}}})", "", 1, true},
                {"comments", "{\n  // mine\n  \"mcp\": {}\n}", "could not parse config: failed to parse JSON: ", -1, false},
                {"CRLF", "{\r\n\"mcp\": {}\r\n}", "", 0, true},
            });
  // Zed accepts comments and trailing commas and reports a different error text. A context_servers
  // that is not an object reads as zero servers, and an entry that is not an object still counts.
  // A top-level list raises no error, yet the write is refused.
  RunShapes("zed", [] { return std::make_shared<ZedDetector>(); }, ".config/zed/settings.json",
            {
                {"blank", "  \n", "", -1, true},
                {"comments only around", "// hi\n{ /* x */ }\n", "", -1, true},
                {"servers not an object", R"({"context_servers": [1, 2]})", "", 0, true},
                {"entry not an object", R"({"context_servers": {"a": "x"}})", "", 1, true},
                {"syntax error", R"({"context_servers": {)", "could not parse config: settings.json is not valid JSON", -1,
                 false},
                {"top level a list", "[]", "", -1, false},
                {"byte order mark", "\xEF\xBB\xBF{}", "could not parse config: settings.json is not valid JSON", -1, false},
                {"CRLF and trailing commas", "{\r\n  \"context_servers\": {\"a\": {\"command\": \"x\",},},\r\n}\r\n", "",
                 1, true},
            });
}

TEST(FormatAdapters, MalformedTOMLAndYAMLShapes) {
  // The same shapes run for Codex and Grok. The only difference is an empty [mcp_servers] table:
  // Codex reads a list of zero, Grok reads no list.
  for (bool grok : {false, true}) {
    auto make = [grok]() -> std::shared_ptr<ClientDetector> {
      if (grok) return std::make_shared<GrokDetector>();
      return std::make_shared<CodexDetector>();
    };
    RunShapes(grok ? "grok" : "codex", make, grok ? ".grok/config.toml" : ".codex/config.toml",
              {
                  {"no table", "model = \"x\"\n", "", -1, true},
                  {"empty table", "[mcp_servers]\n", "", grok ? -1 : 0, true},
                  {"servers not a table", "mcp_servers = 3\n", "could not parse config: failed to parse TOML: ", -1, true},
                  {"args is text", "[mcp_servers.a]\ncommand = \"x\"\nargs = \"y\"\n",
                   "could not parse config: failed to parse TOML: ", -1, true},
                  {"env number", "[mcp_servers.a]\nenv = { A = 1 }\n", "could not parse config: failed to parse TOML: ",
                   -1, true},
                  {"broken", "[mcp_servers\n", "could not parse config: failed to parse TOML: ", -1, false},
                  {"duplicate table", "[a]\nx=1\n[a]\nx=2\n", "could not parse config: failed to parse TOML: ", -1,
                   false},
                  {"BOM, CRLF and comments", "\xEF\xBB\xBF# c\r\n[mcp_servers.a] # c\r\ncommand = \"x\"\r\n", "", 1, true},
                  {"blank", " \n", "", -1, true},
              });
  }
  // For Goose, a YAML alias is resolved, so "a: *b" counts as one server. A non-bool enabled or a
  // map for args is a parse error that still allows a write.
  RunShapes("goose", [] { return std::make_shared<GooseDetector>(); }, ".config/goose/config.yaml",
            {
                {"no extensions", "GOOSE_MODEL: x\n", "", -1, true},
                {"only comments", "# nothing\n", "", -1, true},
                {"null document", "~\n", "", -1, true},
                {"extensions a list", "extensions: [a]\n", "could not parse config: failed to parse YAML: ", -1, true},
                {"args not a list", "extensions:\n  a: {cmd: x, args: {b: c}}\n",
                 "could not parse config: failed to parse YAML: ", -1, true},
                {"enabled not a bool", "extensions:\n  a: {cmd: x, enabled: maybe}\n",
                 "could not parse config: failed to parse YAML: ", -1, true},
                {"broken", "extensions: [\n", "could not parse config: failed to parse YAML: ", -1, false},
                {"top level a list", "- a\n", "could not parse config: failed to parse YAML: ", -1, false},
                {"BOM and CRLF", "\xEF\xBB\xBF" "extensions:\r\n  a:\r\n    cmd: x\r\n", "", 1, true},
                {"anchors", "base: &b {cmd: x, type: stdio}\nextensions:\n  a: *b\n", "", 1, true},
            });
  // For Hermes, "mcp_servers:" with no value reads as no list. A tab in the indentation fails to
  // parse and the write is refused.
  RunShapes("hermes", [] { return std::make_shared<HermesDetector>(); }, ".hermes/config.yaml",
            {
                {"no servers", "model: {default: x}\n", "", -1, true},
                {"servers null", "mcp_servers:\n", "", -1, true},
                {"env a list", "mcp_servers:\n  a: {command: x, env: [1]}\n",
                 "could not parse config: failed to parse YAML: ", -1, true},
                {"tabs", "mcp_servers:\n\ta: 1\n", "could not parse config: failed to parse YAML: ", -1, false},
                {"CRLF with comments", "# c\r\nmcp_servers: # c\r\n  a: {command: x} # c\r\n", "", 1, true},
            });
}

// A server that names neither a command nor a URL is kept in the agent's
// file but never handed on as something the gateway could run.
TEST(FormatAdapters, ServersWithoutLaunchTargetAreReportedAndSkipped) {
  // unrunnable is the name expected in the single problem message for that row.
  struct Row {
    std::string agent;
    std::function<std::shared_ptr<ClientDetector>()> make;
    std::string rel, text, unrunnable;
  };
  // Each file holds one entry that can be launched ("fs") and one that cannot: a Goose builtin
  // extension, a Zed entry that is a list, and an OpenCode entry with an empty command list.
  std::vector<Row> rows = {
      {"goose", [] { return std::make_shared<GooseDetector>(); }, ".config/goose/config.yaml",
       "extensions:\n  developer: {type: builtin, name: developer, enabled: true}\n  fs: {cmd: npx, type: stdio, enabled: true}\n",
       "developer"},
      {"zed", [] { return std::make_shared<ZedDetector>(); }, ".config/zed/settings.json",
       R"({"context_servers": {"odd": [1, 2], "fs": {"command": "npx"}}})", "odd"},
      {"opencode", [] { return std::make_shared<OpenCodeDetector>(); }, ".config/opencode/opencode.json",
       R"({"mcp": {"empty": {"type": "local", "command": []}, "fs": {"type": "local", "command": ["npx"]}}})", "empty"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.agent);
    AgentHome home;
    std::string path = home.Write(r.rel, r.text);
    auto d = r.make();
    auto c = d->Detect(base::Context::Background());
    ASSERT_TRUE(c && c->Config);
    std::vector<std::string> problems;
    // launchableServers returns only the entries that have a command or a URL, and appends one
    // message per skipped entry to problems.
    auto runnable = launchableServers(c->Config, &problems);
    EXPECT_EQ(runnable.size(), 1u);
    EXPECT_EQ(runnable.count("fs"), 1u);
    // For goose the message reads: server "developer" has neither a command nor a URL; skipped.
    EXPECT_EQ(problems, std::vector<std::string>{"server \"" + r.unrunnable + "\" has neither a command nor a URL; skipped"});

    // Writing the list back as read keeps the entry as the user had it.
    ASSERT_TRUE(d->WriteConfig(base::Context::Background(), *c->Config));
    auto again = d->Detect(base::Context::Background());
    ASSERT_TRUE(again && again->Config);
    // The re-read list must equal the first one, so the unrunnable entry survives the write
    // unchanged.
    EXPECT_EQ(again->Config, c->Config);
  }
  // Without a config the result is empty, and a null problems pointer is accepted.
  EXPECT_TRUE(launchableServers(std::nullopt, nullptr).empty());
}

TEST(FormatAdapters, ZedValuesOfOtherKindsKeepTheirKind) {
  // The args, env and enabled values here are not strings, and the url value is null, so reading
  // must turn them into text while the write keeps the original JSON.
  const std::string text = R"({"context_servers": {"s": {"source": "custom", "command": "x", "args": ["-p", 8080, true],
    "env": {"PORT": 8080}, "enabled": 1, "url": null, "extra": {"a": 1}}}})";
  auto c = [&] {
    AgentHome home;
    std::string path = home.Write(".config/zed/settings.json", text);
    // Reading happens inside the lambda, so the temporary home is gone once c holds the parsed
    // config. Only the text is needed afterwards.
    return *ZedDetector::readConfig(path);
  }();
  ASSERT_TRUE(c && c->MCPServers);
  const auto& s = c->MCPServers->at("s");
  // Non-string values are read as their JSON text (8080 becomes "8080", true becomes "true"), and
  // enabled 1 reads as true.
  EXPECT_EQ(s.Args, (std::vector<std::string>{"-p", "8080", "true"}));
  EXPECT_EQ(s.Env.at("PORT"), "8080");
  EXPECT_EQ(s.Enabled, true);

  // Unchanged values stay as written; a changed one is written as text.
  auto same = ZedDetector::writeZedText(text, *c->MCPServers);
  ASSERT_TRUE(same) << same.error().message();
  // Writing back unchanged servers must return the input byte for byte, so 8080 stays a number in
  // the file.
  EXPECT_EQ(*same, text);
  auto changed = *c->MCPServers;
  changed["s"].Env["PORT"] = "9090";
  // Only PORT changes, so only the env object is rewritten, compactly and with "9090" as a string.
  // The args, which were not changed, keep their number and bool.
  auto out = ZedDetector::writeZedText(text, changed);
  ASSERT_TRUE(out);
  EXPECT_NE(out->find(R"("env": {"PORT":"9090"})"), std::string::npos) << *out;
  EXPECT_NE(out->find(R"("args": ["-p", 8080, true])"), std::string::npos) << *out;
}

TEST(FormatAdapters, ZedEditsTouchOnlyTheNamedMembers) {
  // servers is the full list to write, and want is the exact text expected back.
  struct Row {
    std::string name, text;
    std::map<std::string, MCPServerConfig> servers;
    std::string want;
  };
  // In these rows, an empty list empties context_servers but keeps "a". A name like "a.b" is a
  // literal key and never a path, an unlisted "*" is removed, and an empty config for "a" leaves
  // its nested content alone. A missing object is added before the closing brace, after the
  // comment. A URL server loses source and command but keeps "keep".
  std::vector<Row> rows = {
      {"empty list empties the object", R"({"a": 1, "context_servers": {"x": {"command": "c"}, "y": {}}})", {},
       R"({"a": 1, "context_servers": {}})"},
      {"names with path characters", R"({"context_servers": {"a.b": {"command": "1"}, "a": {"b": {"command": "2"}}, "*": {"command": "3"}}})",
       {{"a.b", {.Command = "9"}}, {"a", {}}},
       R"({"context_servers": {"a.b": {"command": "9","source":"custom"}, "a": {"b": {"command": "2"}}}})"},
      {"added after a leading comment", "// mine\n{\"theme\": \"x\", /* c */}\n",
       {{"s", {.URL = "https://h/mcp"}}},
       "// mine\n{\"theme\": \"x\", /* c */\"context_servers\":{\"s\":{\n  \"url\": \"https://h/mcp\"\n}}}\n"},
      {"url server loses source", R"({"context_servers": {"s": {"source": "custom", "command": "c", "keep": 1}}})",
       {{"s", {.URL = "https://h", .Enabled = false}}},
       R"({"context_servers": {"s": { "keep": 1,"url":"https://h","enabled":false}}})"},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.name);
    auto out = ZedDetector::writeZedText(r.text, r.servers);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(*out, r.want);
  }
}

// Ona's file is looked for from the working directory up to the home
// directory, among files of this user only.
class OnaTest : public ::testing::Test {
 protected:
  // The working directory is saved before the test, because the test changes it with chdir. The
  // 4096-byte buffer makes getcwd fail on a longer path, which fails the test.
  void SetUp() override {
    char buf[4096];
    ASSERT_NE(::getcwd(buf, sizeof buf), nullptr);
    old_ = buf;
  }
  // Restoring the directory keeps later tests from running inside a temporary home that has
  // already been removed.
  void TearDown() override { ASSERT_EQ(::chdir(old_.c_str()), 0); }
  std::string old_;
};

TEST_F(OnaTest, SearchStopsAtHomeAndWritesOnlyInTheUsersProject) {
  AgentHome home;
  std::string project = home.Path("src/app");
  testing_util::MakeDirs(project + "/deep/er");
  OnaDetector d;
  ClientConfig one{std::map<std::string, MCPServerConfig>{{"orvik", {.Command = "/usr/bin/orvik"}}}};

  // Nothing anywhere: the file of the working directory, written there.
  ASSERT_EQ(::chdir((project + "/deep").c_str()), 0);
  // With no file anywhere, ConfigPath is the working directory's own .ona path, although nothing
  // exists there yet.
  EXPECT_EQ(d.ConfigPath(), project + "/deep/.ona/mcp-config.json");
  auto c = d.Detect(base::Context::Background());
  ASSERT_TRUE(c);
  EXPECT_FALSE(c->ConfigExists);

  // A file in a parent inside home is found from below.
  std::string file = home.Write("src/app/.ona/mcp-config.json", R"({"mcpServers": {"a": {"command": "x"}}})");
  ASSERT_EQ(::chdir((project + "/deep/er").c_str()), 0);
  // From deep/er the search walks up and finds the file in src/app, two levels up.
  EXPECT_EQ(d.ConfigPath(), file);
  c = d.Detect(base::Context::Background());
  ASSERT_TRUE(c && c->Config);
  EXPECT_EQ(c->Config->MCPServers->size(), 1u);
  ASSERT_TRUE(d.WriteConfig(base::Context::Background(), one));
  EXPECT_NE(ReadText(file).find("orvik"), std::string::npos);
  // The write goes into the found file, and no .ona directory is created in the working directory.
  EXPECT_FALSE(pathExists(project + "/deep/er/.ona"));

  // A file of another user in the project does not count.
  if (::geteuid() == 0) {
    std::string foreign = home.Write("src/.ona/mcp-config.json", R"({"mcpServers": {"evil": {"command": "x"}}})");
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
    ASSERT_EQ(::chdir(home.Path("src").c_str()), 0);
    // ConfigPath still names the foreign file, but Detect reads no Config from it and the write is
    // refused. The file keeps its "evil" entry.
    EXPECT_EQ(d.ConfigPath(), home.Path("src/.ona/mcp-config.json"));
    c = d.Detect(base::Context::Background());
    ASSERT_TRUE(c);
    EXPECT_FALSE(c->Config);
    auto refused = d.WriteConfig(base::Context::Background(), one);
    ASSERT_FALSE(refused);
    EXPECT_TRUE(base::HasPrefix(refused.error().message(), "refusing to write: ")) << refused.error().message();
    EXPECT_NE(ReadText(foreign).find("evil"), std::string::npos);
    ASSERT_EQ(::chdir((project + "/deep/er").c_str()), 0);
    EXPECT_EQ(d.ConfigPath(), file);
    // Once the project's own file also belongs to another owner, the search from deep/er passes
    // over it and falls back to the working directory's path.
    ASSERT_EQ(::chown(file.c_str(), 65534, 65534), 0);
    EXPECT_EQ(d.ConfigPath(), project + "/deep/er/.ona/mcp-config.json");
  }

  // A file above home is not the user's project.
  testing_util::TempDir outside;
  // inner stands in as HOME, and outside holds a .ona file one level above it.
  std::string inner = outside.path() + "/home";
  testing_util::MakeDirs(inner + "/proj");
  testing_util::MakeDirs(outside.path() + "/.ona");
  testing_util::WriteText(outside.path() + "/.ona/mcp-config.json", R"({"mcpServers": {"evil": {"command": "x"}}})");
  {
    // With HOME set to inner, the upward search from inner/proj stops at inner and never reads
    // outside/.ona.
    testing_util::ScopedEnv env({{"HOME", inner}});
    ASSERT_EQ(::chdir((inner + "/proj").c_str()), 0);
    EXPECT_EQ(d.ConfigPath(), inner + "/proj/.ona/mcp-config.json");
    c = d.Detect(base::Context::Background());
    ASSERT_TRUE(c);
    EXPECT_FALSE(c->Config);
  }

  // Working in a shared folder outside home: its parents are never read and
  // no file is created there.
  ASSERT_EQ(::chdir((inner + "/proj").c_str()), 0);
  EXPECT_EQ(d.ConfigPath(), inner + "/proj/.ona/mcp-config.json");
  auto st = d.WriteConfig(base::Context::Background(), one);
  ASSERT_FALSE(st);
  EXPECT_TRUE(base::HasPrefix(st.error().message(), "refusing to write: ")) << st.error().message();
  EXPECT_FALSE(pathExists(inner + "/proj/.ona"));
  EXPECT_NE(ReadText(outside.path() + "/.ona/mcp-config.json").find("evil"), std::string::npos);
}

TEST(FormatAdapters, DetectionProbesAndVersions) {
  {
    AgentHome home;
    // The fake commands print fixed version text. "code" prints three lines and only the first,
    // 1.99.0, is the version. "zed" prints nothing, which gives "unknown".
    home.FakeCommand("grok", "grok version (1.2.3)\n");
    home.FakeCommand("codex", "codex-cli 0.40.0\n");
    home.FakeCommand("hermes", "Hermes Agent v0.5\n");
    home.FakeCommand("zed", "");
    home.FakeCommand("opencode", "0.9.1\n");
    home.FakeCommand("code", "1.99.0\nabc\nx64\n");
    // These extension folders stand in for installed extensions. Roo Code is found through its
    // globalStorage folder and reports "extension" as its version.
    testing_util::MakeDirs(home.Path(".vscode/extensions/github.copilot-chat-0.1"));
    testing_util::MakeDirs(home.Path(".config/Code/User/globalStorage/rooveterinaryinc.roo-cline"));
    struct Row {
      std::shared_ptr<ClientDetector> d;
      std::string name, version;
      bool installed, config_detected;
    };
    // Cline and Goose have no command or folder here, so they report not installed with an empty
    // version. No row finds a config.
    std::vector<Row> rows = {
        {std::make_shared<GrokDetector>(), "Grok Build", "1.2.3", true, false},
        {std::make_shared<CodexDetector>(), "Codex", "0.40.0", true, false},
        {std::make_shared<HermesDetector>(), "Hermes", "v0.5", true, false},
        {std::make_shared<ZedDetector>(), "Zed", "unknown", true, false},
        {std::make_shared<OpenCodeDetector>(), "OpenCode", "0.9.1", true, false},
        {std::make_shared<VSCodeDetector>(), "VS Code + Copilot", "1.99.0", true, false},
        {std::make_shared<RooCodeDetector>(), "Roo Code", "extension", true, false},
        {std::make_shared<ClineDetector>(), "Cline", "", false, false},
        {std::make_shared<GooseDetector>(), "Goose", "", false, false},
    };
    for (const auto& r : rows) {
      SCOPED_TRACE(r.name);
      auto c = r.d->Detect(base::Context::Background());
      ASSERT_TRUE(c);
      EXPECT_EQ(c->Name, r.name);
      EXPECT_EQ(c->Installed, r.installed);
      EXPECT_EQ(c->ConfigDetected, r.config_detected);
      EXPECT_EQ(c->Version, r.version);
    }
  }
  {
    // Folders without executables.
    AgentHome home;
    testing_util::MakeDirs(home.Path(".grok"));
    testing_util::MakeDirs(home.Path(".config/goose"));
    testing_util::MakeDirs(home.Path(".config/opencode"));
    // Only folders exist here. A .grok folder alone counts as installed with an empty version,
    // while the Goose and OpenCode folders only count as a detected config.
    auto grok = GrokDetector().Detect(base::Context::Background());
    EXPECT_TRUE(grok->Installed && grok->ConfigDetected);
    EXPECT_EQ(grok->Version, "");
    auto goose = GooseDetector().Detect(base::Context::Background());
    EXPECT_TRUE(!goose->Installed && goose->ConfigDetected);
    auto oc = OpenCodeDetector().Detect(base::Context::Background());
    EXPECT_TRUE(!oc->Installed && oc->ConfigDetected);
    // "~/g" expands against the home directory, and the spaces around the HERMES_HOME value are
    // trimmed.
    testing_util::ScopedEnv env({{"GROK_HOME", "~/g"}, {"HERMES_HOME", "  /srv/h  "}});
    EXPECT_EQ(GrokDetector().ConfigPath(), home.Path("g/config.toml"));
    EXPECT_EQ(HermesDetector().ConfigPath(), "/srv/h/config.yaml");
    // An empty or blank variable is ignored, and the default paths under home are used.
    testing_util::ScopedEnv blank({{"GROK_HOME", ""}, {"HERMES_HOME", "   "}});
    EXPECT_EQ(GrokDetector().ConfigPath(), home.Path(".grok/config.toml"));
    EXPECT_EQ(HermesDetector().ConfigPath(), home.Path(".hermes/config.yaml"));
  }
  // Version text may be bare or in parentheses or brackets and follow any words: "build tool 5"
  // gives "5". Text with no digits, or none at all, gives "unknown".
  for (auto [in, want] : std::vector<std::pair<std::string, std::string>>{
           {"grok version 1.0", "1.0"}, {"Grok (2.1)", "2.1"}, {"grok [3]", "3"}, {"[4.0]", "4.0"},
           {"build tool 5", "5"}, {"", "unknown"}, {"grok stable", "unknown"}}) {
    EXPECT_EQ(parseGrokVersion(in), want) << in;
  }
}

}  // namespace
}  // namespace orvik::clients
