/*
 * Checks the JSON edit and its helpers against tables of inputs and a golden file. Each table case
 * calls editNativeJSON with at most one backup and compares the bytes, the HadOrvik flag and the
 * restore count, or the exact error message. The golden test reads its inputs from testdata,
 * checks that a second run gives the same bytes, and checks that its output no longer holds the
 * gateway.
 */
#include "src/clients/native_edit.h"

#include <gtest/gtest.h>

#include "lib/base/os.h"
#include "lib/base/process.h"
#include "src/testing/temp_dir.h"

namespace orvik::clients {
namespace {

// Strict JSON under mcpServers: a comment in the file makes the read fail, as the Errors table
// shows.
const nativeEditParams kJSON{.listKey = "mcpServers", .commandField = "command"};
// Comments are allowed, and a trailing comma before a comment is taken out with the gateway
// member.
const nativeEditParams kJSONC{.listKey = "context_servers", .commandField = "command", .withComments = true};
// The command is a list: only its first element is compared with the gateway's, so a plain string
// command never matches.
const nativeEditParams kOpenCode{.listKey = "mcp", .commandField = "command", .commandIsList = true};

// Fixtures live under ORVIK_SOURCE_DIR, so the test does not depend on the working directory.
std::string TestData(const std::string& name) { return std::string(ORVIK_SOURCE_DIR) + "/src/clients/testdata/" + name; }

TEST(NativeJSONEdit, RemovesOnlyTheGatewayEntry) {
  struct Case {
    std::string name;
    nativeEditParams params;
    std::string current;
    std::optional<std::string> backup;
    std::string want;
    bool had;
    int restored;
  };
  // Without a gateway entry a backup is ignored and the data comes back as is, as in the first
  // case. In the restore case c stays where it is, while a and b are appended in byte order of
  // their names even though the backup lists b first, so RestoredCount is 2.
  const Case cases[] = {
      {"no list key", kJSON, R"({"a": 1})", "{\"mcpServers\": {\"x\": {}}}", R"({"a": 1})", false, 0},
      {"empty list", kJSON, R"({"mcpServers": {}})", std::nullopt, R"({"mcpServers": {}})", false, 0},
      {"orvik with another command is the user's", kJSON, R"({"mcpServers": {"orvik": {"command": "npx"}}})",
       std::nullopt, R"({"mcpServers": {"orvik": {"command": "npx"}}})", false, 0},
      {"gateway under another name stays", kJSON, R"({"mcpServers": {"gw": {"command": "/usr/bin/orvik"}}})",
       std::nullopt, R"({"mcpServers": {"gw": {"command": "/usr/bin/orvik"}}})", false, 0},
      {"only member: white space after it stays", kJSON,
       "{\"mcpServers\": {\n  \"orvik\": {\"command\": \"/usr/bin/orvik\"}\n}}", std::nullopt, "{\"mcpServers\": {\n}}",
       true, 0},
      {"first of several", kJSON,
       "{\"mcpServers\": {\"orvik\": {\"command\": \"C:\\\\Tools\\\\ORVIK.EXE\"},\n  \"b\": {}}}", std::nullopt,
       "{\"mcpServers\": {\n  \"b\": {}}}", true, 0},
      {"last element is not the gateway when it only starts with the name", kJSON,
       R"({"mcpServers": {"orvik": {"command": "/usr/bin/orvikd"}}})", std::nullopt,
       R"({"mcpServers": {"orvik": {"command": "/usr/bin/orvikd"}}})", false, 0},
      {"OpenCode: the first element of the list", kOpenCode,
       R"({"mcp": {"orvik": {"command": ["/usr/bin/orvik", "start"]}, "k": {"command": ["k"]}}})", std::nullopt,
       R"({"mcp": { "k": {"command": ["k"]}}})", true, 0},
      {"OpenCode: a string command is never the gateway's", kOpenCode,
       R"({"mcp": {"orvik": {"command": "/usr/bin/orvik"}}})", std::nullopt,
       R"({"mcp": {"orvik": {"command": "/usr/bin/orvik"}}})", false, 0},
      {"restore into a list that still holds c", kJSON,
       R"({"mcpServers": {"c": {}, "orvik": {"command": "orvik"}}})",
       R"({"mcpServers": {"b": {"command": "b"}, "a": 1, "c": 2}})",
       R"({"mcpServers": {"c": {},"a":1,"b":{"command": "b"}}})", true, 2},
      {"restore into a list that became empty", kJSON, "{\"mcpServers\": {\"orvik\": {\"command\": \"orvik\"} }}",
       R"({"mcpServers": {"a.b@c": {"url": "u"}}})", R"({"mcpServers": { "a.b@c":{"url": "u"}}})", true, 1},
      {"with comments: trailing comma before a comment goes", kJSONC,
       "{\"context_servers\": {\"x\": {}, \"orvik\": {\"command\": \"orvik\"}, // last\n}}",
       R"({"context_servers": {"r": {}}})", "{\"context_servers\": {\"x\": {} // last\n,\"r\":{}}}", true, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string_view> backup;
    if (c.backup) backup = *c.backup;
    // An unset backup restores nothing, so those cases check the removal alone.
    auto out = editNativeJSON(c.params, c.current, backup);
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_EQ(out->Data, c.want);
    EXPECT_EQ(out->HadOrvik, c.had);
    EXPECT_EQ(out->RestoredCount, c.restored);
  }
}

// Each case must fail, and its message must match in full.
TEST(NativeJSONEdit, Errors) {
  struct Case {
    std::string name;
    nativeEditParams params;
    std::string current;
    std::optional<std::string> backup;
    std::string message;
  };
  // A broken backup fails with the reader's own message, not wrapped, just as a broken current
  // file would.
  const Case cases[] = {
      {"strict file with a comment", kJSON, "{// c\n}", std::nullopt, "config is not valid JSON"},
      {"broken JSONC", kJSONC, "{\"a\": ", std::nullopt, "config is not valid JSONC"},
      {"null list", kJSON, R"({"mcpServers": null})", std::nullopt, "mcpServers is not an object"},
      {"list is a list", kJSON, R"({"mcpServers": []})", std::nullopt, "mcpServers is not an object"},
      {"broken backup", kJSON, R"({"mcpServers": {"orvik": {"command": "orvik"}}})", "{", "config is not valid JSON"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string_view> backup;
    if (c.backup) backup = *c.backup;
    auto out = editNativeJSON(c.params, c.current, backup);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().message(), c.message);
  }
  // Blank data is no error: it reads as a file without servers.
  auto blank = nativeJSONEntries(kJSON, " \n ");
  ASSERT_TRUE(blank);
  EXPECT_TRUE(blank->empty());
}

TEST(NativeJSONEdit, GoldenRestoreKeepsEveryOtherByte) {
  auto current = base::ReadFile(TestData("native_current.json"));
  auto backup = base::ReadFile(TestData("native_backup.json"));
  ASSERT_TRUE(current && backup);
  auto out = editNativeJSON(kJSON, *current, std::string_view(*backup));
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_TRUE(out->HadOrvik);
  EXPECT_EQ(out->RestoredCount, 2);  // a.dot@x and b; c is already there, the backup's gateway is not restored
  std::string golden = TestData("native_restore.golden");
  // With ORVIK_UPDATE_GOLDEN=1 the golden file is rewritten from this output before the
  // comparison, so the comparison then only checks the rewrite.
  if (auto u = base::Getenv("ORVIK_UPDATE_GOLDEN"); u && *u == "1") testing_util::WriteText(golden, out->Data);
  EXPECT_EQ(out->Data, *base::ReadFile(golden));
  // The same arguments give the same result; the result holds no gateway.
  EXPECT_EQ(editNativeJSON(kJSON, *current, std::string_view(*backup))->Data, out->Data);
  EXPECT_FALSE(editNativeJSON(kJSON, out->Data, std::nullopt)->HadOrvik);
}

TEST(JSONCTrivia, TrailingCommaAndTrivia) {
  EXPECT_TRUE(jsoncTriviaOnly(""));
  EXPECT_TRUE(jsoncTriviaOnly(" \t\r\n// x\n/* y */"));
  EXPECT_TRUE(jsoncTriviaOnly("// to the end"));
  EXPECT_FALSE(jsoncTriviaOnly("/* open"));
  EXPECT_FALSE(jsoncTriviaOnly(" x"));
  // A lone slash starts no comment, so it is not trivia.
  EXPECT_FALSE(jsoncTriviaOnly(" /"));
  EXPECT_EQ(stripJSONCObjectTrailingComma("s", "{\"s\": {\"a\": 1, // c\n}}"), "{\"s\": {\"a\": 1 // c\n}}");
  // With no trailing comma the data comes back unchanged.
  EXPECT_EQ(stripJSONCObjectTrailingComma("s", "{\"s\": {\"a\": 1, \"b\": 2}}"), "{\"s\": {\"a\": 1, \"b\": 2}}");
  // Only an object under the list key is touched; a trailing comma in an array stays.
  EXPECT_EQ(stripJSONCObjectTrailingComma("s", "{\"s\": [1,]}"), "{\"s\": [1,]}");
}

}  // namespace
}  // namespace orvik::clients
