// Helpers shared by the MCP tests: where the test peers are, and one
// exercise of the reference "everything" server used over every transport.
#pragma once

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <optional>
#include <string>

#include "lib/base/strings.h"
#include "lib/json/json.h"
#include "lib/mcp/client.h"

namespace orvik::mcp::testing_util {

inline std::string FakeServerPath() { return std::string(ORVIK_BINARY_DIR) + "/tests/peers/orvik_fake_mcp_server"; }

struct NodeScript {
  std::string node;
  std::string script;
};

// NodePeer finds node on PATH and a script under tests/peers/node_modules
// (or tests/peers itself when rel has no "@"); nullopt when either is
// missing.
inline std::optional<NodeScript> NodePeer(const std::string& rel) {
  std::string script = std::string(ORVIK_SOURCE_DIR) + "/tests/peers/" +
                       (rel.find('@') == 0 ? "node_modules/" + rel : rel);
  struct stat st;
  if (::stat(script.c_str(), &st) != 0) return std::nullopt;
  if (::stat((std::string(ORVIK_SOURCE_DIR) + "/tests/peers/node_modules").c_str(), &st) != 0) return std::nullopt;
  const char* path = std::getenv("PATH");
  if (!path) return std::nullopt;
  for (const auto& dir : base::Split(path, ":")) {
    std::string candidate = dir + "/node";
    if (::access(candidate.c_str(), X_OK) == 0) return NodeScript{candidate, script};
  }
  return std::nullopt;
}

// FreePort asks the system for a free loopback port.
inline int FreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  int port = ntohs(a.sin_port);
  ::close(fd);
  return port;
}

// ExerciseEverything runs the same checks over any transport.
inline void ExerciseEverything(ClientSession& s) {
  auto bg = base::Context::Background();
  EXPECT_FALSE(s.initialize_result().server_info.name.empty());

  auto tools = s.ListTools(bg);
  ASSERT_TRUE(tools) << tools.error().message();
  std::vector<std::string> names;
  for (const auto& t : tools->tools) names.push_back(t.name);
  EXPECT_THAT(names, ::testing::IsSupersetOf({"echo", "get-sum", "get-structured-content"}));

  auto echo = s.CallTool(bg, {.name = "echo", .arguments = json::Object{{"message", "hello över"}}});
  ASSERT_TRUE(echo) << echo.error().message();
  ASSERT_FALSE(echo->content.empty());
  EXPECT_EQ(echo->content[0].text(), "Echo: hello över");

  auto sum = s.CallTool(bg, {.name = "get-sum", .arguments = json::Object{{"a", 20}, {"b", 22}}});
  ASSERT_TRUE(sum) << sum.error().message();
  EXPECT_THAT(sum->content[0].text(), ::testing::HasSubstr("42"));

  auto unknown = s.CallTool(bg, {.name = "no-such-tool"});
  // Servers answer an unknown tool either as a protocol error or as an error result.
  if (unknown) {
    EXPECT_TRUE(unknown->is_error);
  } else {
    EXPECT_NE(AsWireError(unknown.error()), nullptr) << unknown.error().message();
  }

  auto resources = s.ListResources(bg);
  ASSERT_TRUE(resources) << resources.error().message();
  ASSERT_FALSE(resources->resources.empty());
  auto read = s.ReadResource(bg, {.uri = resources->resources[0].uri});
  ASSERT_TRUE(read) << read.error().message();
  ASSERT_FALSE(read->contents.empty());
  EXPECT_EQ(read->contents[0].uri(), resources->resources[0].uri);

  auto templates = s.ListResourceTemplates(bg);
  EXPECT_TRUE(templates) << templates.error().message();

  auto prompts = s.ListPrompts(bg);
  ASSERT_TRUE(prompts) << prompts.error().message();
  auto simple = s.GetPrompt(bg, {.name = "simple-prompt"});
  ASSERT_TRUE(simple) << simple.error().message();
  EXPECT_FALSE(simple->messages.empty());
  auto args = s.GetPrompt(bg, {.name = "args-prompt", .arguments = {{"city", "Oslo"}, {"state", "Viken"}}});
  ASSERT_TRUE(args) << args.error().message();
  EXPECT_THAT(json::Write(args->messages[0].content.value), ::testing::HasSubstr("Oslo"));

  EXPECT_TRUE(s.Ping(bg));
  EXPECT_TRUE(s.SetLoggingLevel(bg, LoggingLevel::kDebug));
}

}  // namespace orvik::mcp::testing_util
