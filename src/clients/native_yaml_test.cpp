/*
 * Tests the YAML edit on the Goose ("extensions"/"cmd") and Hermes ("mcp_servers"/"command")
 * layouts. They cover comments around the removed gateway, files returned untouched, restore order
 * across several backups, and error messages, which are checked as prefixes.
 */
#include <gtest/gtest.h>

#include "lib/yaml/parse.h"
#include "src/clients/native_edit.h"

namespace orvik::clients {
namespace {

// List key first, then command field, in the order nativeEditParams takes them.
const nativeEditParams kGoose{"extensions", "cmd"};
const nativeEditParams kHermes{"mcp_servers", "command"};

TEST(NativeYAMLEdit, CommentsAboveBesideAndBelowTheRemovedEntry) {
  const std::string current = R"(# Goose settings
GOOSE_MODEL: gpt-4o
extensions:
  developer:
    enabled: true
    type: builtin # built in
  # about the gateway: leaves with it
  orvik: # beside the key: leaves with it
    cmd: /usr/local/bin/orvik
    args: [start] # beside a value of it: leaves with it
  # about fetch: stays, it sits above fetch
  fetch:
    cmd: uvx
    args:
      - mcp-server-fetch
  # below the last entry: stays
other: 'quoted'
)";
  // Comments above, beside or inside the gateway entry go with it, while those above another entry
  // or after the last one stay. The result is re-emitted with four-space indents.
  auto out = editNativeYAML(kGoose, current, std::nullopt);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_TRUE(out->HadOrvik);
  EXPECT_EQ(out->Data, R"(# Goose settings
GOOSE_MODEL: gpt-4o
extensions:
    developer:
        enabled: true
        type: builtin # built in
    # about fetch: stays, it sits above fetch
    fetch:
        cmd: uvx
        args:
            - mcp-server-fetch
    # below the last entry: stays
other: 'quoted'
)");
}

TEST(NativeYAMLEdit, LeavesAFileWithoutTheGatewayByteForByte) {
  // The first case has the gateway's name with a command not taken as the gateway's, and the last
  // has a gateway-like command under another name; neither counts.
  const char* const cases[] = {
      "extensions:\n  orvik:\n   cmd: npx   # the user's own orvik\n",
      "GOOSE_MODEL: x\n",
      "",
      "extensions:\n  a: {cmd: /usr/bin/orvik}\n",
  };
  for (const char* c : cases) {
    SCOPED_TRACE(c);
    // The backup would supply "z", but it is never read because there is no gateway to remove, so
    // RestoredCount stays 0.
    auto out = editNativeYAML(kGoose, c, std::string_view("extensions:\n  z: {cmd: z}\n"));
    ASSERT_TRUE(out) << out.error().message();
    EXPECT_FALSE(out->HadOrvik);
    EXPECT_EQ(out->Data, c);
    EXPECT_EQ(out->RestoredCount, 0);
  }
}

TEST(NativeYAMLEdit, RestoresInBackupOrderAfterTheExistingServers) {
  const std::string current = "mcp_servers:\n  b:\n    command: b\n  orvik:\n    command: orvik\n";
  const std::string newest = "mcp_servers:\n  c:\n    command: c1 # newest c\n";
  const std::string older =
      "mcp_servers:\n  c:\n    command: c-old\n  a:\n    command: a\n  orvik:\n    command: orvik\n"
      "  b:\n    command: b-old\n  d: &d\n    command: \"d\"\n  d:\n    command: d-second\n";
  // Newest supplies c; older adds a and the first d with its anchor, while its c, b, second d and
  // gateway entry are skipped.
  auto out = editNativeYAML(kHermes, current, nativeBackups{newest, older});
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->Data,
            "mcp_servers:\n    b:\n        command: b\n    c:\n        command: c1 # newest c\n"
            "    a:\n        command: a\n    d: &d\n        command: \"d\"\n");
  EXPECT_EQ(out->RestoredCount, 3);
  EXPECT_EQ(out->RestoredPerBackup, (std::vector<int>{1, 2}));
}

TEST(NativeYAMLEdit, Errors) {
  struct Case {
    std::string name;
    std::string current;
    std::optional<std::string> backup;
    std::string message;
  };
  const Case cases[] = {
      {"not YAML", "a: [\n", std::nullopt, "config is not valid YAML: "},
      {"only comments", "# nothing here\n", std::nullopt, "YAML document root is not a mapping"},
      {"a list at the root", "- a\n", std::nullopt, "YAML document root is not a mapping"},
      {"empty server list", "extensions:\n", std::nullopt, "extensions is not a mapping"},
      {"backup list not a mapping", "extensions:\n  orvik: {cmd: orvik}\n", "extensions: [a]\n",
       "backup extensions is not a mapping"},
      {"gateway written twice", "extensions:\n  orvik: {cmd: orvik}\n  orvik: {cmd: orvik}\n", std::nullopt,
       "edited config still holds the Orvik entry"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<std::string_view> backup;
    if (c.backup) backup = *c.backup;
    auto out = editNativeYAML(kGoose, c.current, backup);
    ASSERT_FALSE(out);
    // rfind from position 0 matches only at the start, so this is a prefix test; the parser's own
    // detail after "config is not valid YAML: " is left open.
    EXPECT_EQ(out.error().message().rfind(c.message, 0), 0u) << out.error().message();
  }
}

}  // namespace
}  // namespace orvik::clients
