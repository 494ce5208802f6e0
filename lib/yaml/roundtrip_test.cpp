// Round trips of real-looking files: what comes out reads back to the same
// tree (values, tags, anchors and comments), and writing it again changes
// nothing.
#include <string>

#include <gtest/gtest.h>

#include "lib/yaml/emit.h"
#include "lib/yaml/parse.h"

namespace orvik::yaml {
namespace {

// A two-space indented fixture with several features: line comments after values, a head comment
// on a nested key, a blank line before `memory`, an anchor with its alias, flow collections, and
// comments after the last key.
const char kGoose[] = R"(# Goose configuration
GOOSE_PROVIDER: openai   # the provider
GOOSE_MODEL: 'gpt-4o'
extensions:
  # The gateway, added by its installer
  orvik:
    cmd: /usr/local/bin/orvik
    args: ["start"]
    enabled: true
    type: stdio   # launched as a child
    envs: {}
  developer:
    bundled: true
    display_name: Developer Tools
    enabled: yes
    timeout: 300
    type: builtin

  memory: &mem
    args:
      - -y
      - "@modelcontextprotocol/server-memory"
    cmd: npx
    enabled: false
    envs:
      MEMORY_FILE: "~/.mem.json"
      PORT: "8080"
    type: stdio
  memory-copy: *mem
# trailing notes
#   indented note
)";

// This is the exact text Emit gives for kGoose. Indentation becomes four spaces and a line comment
// gets one space before `#`. The blank line before `memory` is dropped, while quotes, flow
// collections, anchors and every comment stay.
const char kGooseCanonical[] = R"(# Goose configuration
GOOSE_PROVIDER: openai # the provider
GOOSE_MODEL: 'gpt-4o'
extensions:
    # The gateway, added by its installer
    orvik:
        cmd: /usr/local/bin/orvik
        args: ["start"]
        enabled: true
        type: stdio # launched as a child
        envs: {}
    developer:
        bundled: true
        display_name: Developer Tools
        enabled: yes
        timeout: 300
        type: builtin
    memory: &mem
        args:
            - -y
            - "@modelcontextprotocol/server-memory"
        cmd: npx
        enabled: false
        envs:
            MEMORY_FILE: "~/.mem.json"
            PORT: "8080"
        type: stdio
    memory-copy: *mem
# trailing notes
#   indented note
)";

// Adds a literal block scalar whose second line is indented further, which must survive as part of
// the value. It also has a comment above a key in the middle of a mapping, and flow sequences of
// plain and quoted items.
const char kHermes[] = R"(model:
  default: anthropic/claude-sonnet-4
  provider: openrouter
toolsets: [hermes-cli]   # built-in tools
mcp_servers:
  github:
    command: npx
    args: ["-y", "@modelcontextprotocol/server-github"]
    env:
      GITHUB_PERSONAL_ACCESS_TOKEN: "ghp_xxx"
    enabled: true
  remote:
    url: https://mcp.example.com/mcp
    headers:
      Authorization: "Bearer abc"
    timeout: 120
  # keep for later
  disabled-one:
    command: uvx
    args: [some-server]
    enabled: false
prompt: |
  You are a helpful agent.
    Keep it short.
terminal:
  backend: local
  cwd: "."
  timeout: 180
)";

// Covers merge keys `<<` with an alias, a folded block scalar, an explicit `!!str` tag on a
// number, `~`, a quoted 'true', an exponent float, an empty flow sequence, and a plain scalar
// ending in `=`.
const char kCompose[] = R"(version: "3.8"
x-defaults: &defaults
  restart: unless-stopped
  logging:
    driver: json-file
    options: {max-size: 10m, max-file: "3"}

services:
  web:
    <<: *defaults
    image: "nginx:1.25"
    ports:
      - "80:80"     # http
      - 443:443
    command: >
      nginx -g
      'daemon off;'
    environment:
      - KEY=value
      - EMPTY=
    healthcheck:
      test: ["CMD", "curl", "-f", "http://localhost"]
      interval: 30s
  db:
    <<: *defaults
    image: postgres:16
    environment:
      POSTGRES_PASSWORD: !!str 12345
      ENABLED: 'true'
      RATIO: 1.5e3
      NOTHING: ~
    volumes: []
# end of file
)";

// Already written in four-space canonical form, so emitting it must give the same bytes back.
const char kOrvik[] = R"(version: "1"
server:
    name: orvik
    log_level: info
upstream:
    filesystem:
        command: npx
        args:
            - -y
            - '@modelcontextprotocol/server-filesystem'
            - /home/user/projects
        env: {}
        url: ""
        headers: {}
        enabled: true
        description: Files
        timeout: 30s
        tags: [local, fs]
hub:
    enabled: false
    url: https://hub.example.com
    token_expiry: ""
    sync_interval: 60s
)";

// Same compares what a reader of the tree relies on; positions and the
// style of collections may differ.
void ExpectSame(const Node& a, const Node& b, const std::string& path) {
  // The trace names the failing node by its child indexes from the root, for example "/0/2/1".
  SCOPED_TRACE(path);
  // Stops this node on a kind mismatch, because comparing children of different kinds says nothing
  // useful.
  ASSERT_EQ(a.kind, b.kind);
  EXPECT_EQ(a.ShortTag(), b.ShortTag());
  EXPECT_EQ(a.value, b.value);
  EXPECT_EQ(a.anchor, b.anchor);
  EXPECT_EQ(a.head_comment, b.head_comment);
  EXPECT_EQ(a.line_comment, b.line_comment);
  EXPECT_EQ(a.foot_comment, b.foot_comment);
  // Literal and folded scalars are checked only by value, so the emitter may pick either block
  // style for them. Every other scalar must keep its quoting style.
  if (a.IsScalar() && a.style != Style::kLiteral && a.style != Style::kFolded) {
    EXPECT_EQ(a.style, b.style);
  }
  // The sizes are asserted before the loop, so indexing b's children never runs past its end.
  ASSERT_EQ(a.children.size(), b.children.size());
  for (size_t i = 0; i < a.children.size(); ++i) {
    ExpectSame(a.children[i], b.children[i], path + "/" + std::to_string(i));
  }
}

TEST(RoundTrip, RealLookingFiles) {
  struct Case {
    std::string name;
    std::string text;
  } cases[] = {
      {"goose", kGoose}, {"hermes", kHermes}, {"compose", kCompose}, {"orvik", kOrvik}};
  // For each case: parse, emit, parse the output, and compare the trees. Then emit again, which
  // must give the first output byte for byte, so one pass through Emit reaches a stable text.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto doc = Parse(c.text);
    ASSERT_TRUE(doc) << doc.error().message();
    auto out = Emit(*doc);
    ASSERT_TRUE(out) << out.error().message();
    auto back = Parse(*out);
    // The emitted text is printed on failure, because the error refers to positions in that
    // output, not in the fixture.
    ASSERT_TRUE(back) << back.error().message() << "\n" << *out;
    ExpectSame(*doc, *back, "");
    auto again = Emit(*back);
    ASSERT_TRUE(again);
    EXPECT_EQ(*again, *out);
  }
}

TEST(RoundTrip, CanonicalFormIsAFixedPoint) {
  auto doc = Parse(kGoose);
  ASSERT_TRUE(doc);
  auto out = Emit(*doc);
  ASSERT_TRUE(out);
  EXPECT_EQ(*out, kGooseCanonical);
  // Both the canonical form and kOrvik must come back unchanged after a parse and an emit.
  for (const char* text : {kGooseCanonical, kOrvik}) {
    auto d = Parse(text);
    ASSERT_TRUE(d);
    auto o = Emit(*d);
    ASSERT_TRUE(o);
    EXPECT_EQ(*o, text);
  }
}

TEST(RoundTrip, RemovingAPairTakesItsCommentsAlong) {
  auto doc = Parse(kGoose);
  ASSERT_TRUE(doc);
  // children[0] of the parsed document is its root mapping, as in the other tests here.
  Node* ext = doc->children[0].Find("extensions");
  ASSERT_NE(ext, nullptr);
  // Erasing the `orvik` pair must also drop its head comment and the line comment on one of its
  // values. Comments at the document's start and end stay.
  ASSERT_TRUE(ext->Erase("orvik"));
  auto out = Emit(*doc);
  ASSERT_TRUE(out);
  EXPECT_EQ(out->find("The gateway"), std::string::npos);
  EXPECT_EQ(out->find("launched as a child"), std::string::npos);
  EXPECT_NE(out->find("# Goose configuration"), std::string::npos);
  EXPECT_NE(out->find("# trailing notes"), std::string::npos);
  // `developer` must follow `extensions:` directly, with no leftover comment line between them.
  EXPECT_EQ(out->find("extensions:\n    developer:\n"), out->find("extensions:"));
}

TEST(RoundTrip, CopiedNodesCanBeAppendedElsewhere) {
  auto doc = Parse(kHermes);
  // The backup pair carries its own flow style and line comment, taken from a different document.
  auto backup = Parse("mcp_servers:\n  extra: {command: x}  # restored\n");
  ASSERT_TRUE(doc && backup);
  Node* servers = doc->children[0].Find("mcp_servers");
  const Node& bm = *backup->children[0].Find("mcp_servers");
  // A mapping's children hold key and value in turn, so [0] and [1] are the first pair. They are
  // copied into doc's mapping.
  servers->AppendPair(bm.children[0], bm.children[1]);
  auto out = Emit(*doc);
  ASSERT_TRUE(out);
  // The pair lands last, indented four spaces under `mcp_servers` and just before `prompt`, with
  // its flow style and comment kept.
  EXPECT_NE(out->find("    extra: {command: x} # restored\nprompt:"), std::string::npos) << *out;
}

}  // namespace
}  // namespace orvik::yaml
