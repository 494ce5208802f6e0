/*
 * Tests of the command layer, each built on a fresh Tree whose root writes its output into strings
 * and whose run functions record what ran. A test calls Execute on the root, then checks the
 * recorded state, the returned status and the captured text. The persistent pre-run on the root
 * records the invoked command's name and returns pre_result, so a test can watch it run or make it
 * fail. Table-driven cases cover dispatch and error usage texts; the other tests check help
 * layouts, completion requests, Find and Levenshtein.
 */
#include "lib/cmdline/command.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace orvik::cmdline {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Tree is a small command tree that records what ran.
struct Tree {
  // The lambdas in the tree capture this, so a Tree must stay where it was built while its root is
  // executed.
  std::unique_ptr<Command> root;
  // out and err collect what the root's writers receive; ran is the name stored by the last Record
  // run function, and it stays empty when no run function was reached.
  std::string out, err, ran, profile, config;
  bool verbose = false, local = false;
  std::vector<std::string> ran_args;
  std::vector<std::string> pre_runs;
  // Setting pre_result to an error makes every pre-run fail, which stops the invoked command
  // before its run function.
  base::Status pre_result = base::Ok();

  Tree() {
    root = NewCommand({.use = "tool",
                       .short_help = "A tool",
                       .example = "  # Run it\n  tool start",
                       .run = Record("root")});
    // The flag is persistent, so "start" and "connectors list" accept --profile before or after
    // their own names.
    root->PersistentStringFlag(&profile, "profile", "", "", "Profile name");
    // c is the invoked command rather than the root, so pre_runs holds names such as "help" or
    // "__complete".
    root->SetPersistentPreRun([this](Command& c, const std::vector<std::string>&) -> base::Status {
      pre_runs.push_back(c.Name());
      return pre_result;
    });
    // Only the root gets writers; children write through their root's, so all output lands in
    // these two strings.
    root->SetOut([this](std::string_view s) { out += s; });
    root->SetErr([this](std::string_view s) { err += s; });

    auto start = NewCommand({.use = "start", .short_help = "Start it", .run = Record("start")});
    start->StringFlag(&config, "config", "c", "", "Path to configuration file");
    start->BoolFlag(&verbose, "verbose", "v", false, "Talk more");
    start->BoolFlag(&local, "local-guardrails", "", false, "Secret switch");
    // The hidden flag still parses, as FlagsPersistentAndLocal shows, but it must not appear in
    // help text.
    start->MarkHidden("local-guardrails");
    root->AddCommand(std::move(start));

    // connectors has no run function, so invoking it shows its help, and its alias "servers" must
    // resolve like its name.
    auto conn = NewCommand({.use = "connectors", .aliases = {"servers"}, .short_help = "Manage connectors"});
    conn->AddCommand(NewCommand({.use = "list", .aliases = {"ls"}, .short_help = "List them", .run = Record("list")}));
    root->AddCommand(std::move(conn));

    // ExactArgs(1) rejects both zero and two arguments before the pre-run gets a chance to run.
    root->AddCommand(NewCommand({.use = "add <connector|url>",
                                 .short_help = "Add one",
                                 .args = ExactArgs(1),
                                 .run = Record("add")}));
    // A hidden command still runs when named, but it is left out of listings and suggestions.
    root->AddCommand(NewCommand({.use = "secret", .short_help = "Hidden", .hidden = true, .run = Record("secret")}));
    // fail returns an error from its run function so the error path prints the usage of "fail"
    // itself.
    root->AddCommand(NewCommand({.use = "fail",
                                 .short_help = "Always fails",
                                 .run = [](Command&, const std::vector<std::string>&) -> base::Status {
                                   return base::New("it failed");
                                 }}));
  }

  RunFunc Record(std::string name) {
    return [this, name](Command&, const std::vector<std::string>& args) -> base::Status {
      ran = name;
      ran_args = args;
      return base::Ok();
    };
  }
};

TEST(Command, DispatchTable) {
  struct Case {
    std::vector<std::string> args;
    std::string ran;
    std::vector<std::string> ran_args;
    bool ok;
  };
  // Each case gives the words, the expected recorded name, the expected arguments and success. In
  // {"connectors","list","start"}, list has no subcommand "start", so that word becomes its
  // argument; after "--", "-x" is an argument and not a flag.
  const Case cases[] = {
      {{}, "root", {}, true},
      {{"start"}, "start", {}, true},
      {{"start", "extra", "words"}, "start", {"extra", "words"}, true},
      {{"servers", "ls"}, "list", {}, true},
      {{"connectors", "list", "start"}, "list", {"start"}, true},
      {{"add", "x"}, "add", {"x"}, true},
      {{"add"}, "", {}, false},
      {{"add", "a", "b"}, "", {}, false},
      {{"secret"}, "secret", {}, true},
      {{"start", "--", "-x"}, "start", {"-x"}, true},
      {{"strat"}, "", {}, false},
      {{"start", "--bogus"}, "", {}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    // A new Tree per case keeps the recorded fields from one case out of the next.
    Tree t;
    base::Status st = t.root->Execute(c.args);
    EXPECT_EQ(st.has_value(), c.ok) << (st ? "" : st.error().message());
    EXPECT_EQ(t.ran, c.ran);
    EXPECT_EQ(t.ran_args, c.ran_args);
  }
}

TEST(Command, FlagsPersistentAndLocal) {
  Tree t;
  // "-vc f.yaml" bundles -v with -c, and -c takes the next word as its value.
  ASSERT_TRUE(t.root->Execute({"start", "-vc", "f.yaml", "--profile=work", "--local-guardrails"}));
  EXPECT_EQ(t.config, "f.yaml");
  EXPECT_TRUE(t.verbose);
  EXPECT_TRUE(t.local);
  EXPECT_EQ(t.profile, "work");
  Tree u;
  ASSERT_TRUE(u.root->Execute({"--profile", "p", "servers", "list"}));
  EXPECT_EQ(u.profile, "p");
}

TEST(Command, PreRunRunsAfterArgCheckAndBeforeRun) {
  Tree t;
  // With no argument, add fails its argument rule, which runs before the pre-run.
  EXPECT_FALSE(t.root->Execute({"add"}));
  EXPECT_TRUE(t.pre_runs.empty()) << "argument check comes first";
  Tree u;
  u.pre_result = base::New("stop here");
  base::Status st = u.root->Execute({"add", "x"});
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().message(), "stop here");
  EXPECT_EQ(u.ran, "") << "a failing pre-run stops the command";
  EXPECT_THAT(u.err, StartsWith("Usage:\n  tool add <connector|url> [flags]\n"));
  Tree v;
  // An empty word list runs the root itself, so its pre-run records "tool".
  ASSERT_TRUE(v.root->Execute({}));
  EXPECT_EQ(v.pre_runs, std::vector<std::string>{"tool"});
}

TEST(Command, HelpFlagSkipsPreRunAndRun) {
  Tree t;
  // --help counts as success even though neither the pre-run nor the run function is called.
  ASSERT_TRUE(t.root->Execute({"start", "--help"}));
  EXPECT_TRUE(t.pre_runs.empty());
  EXPECT_EQ(t.ran, "");
  EXPECT_THAT(t.out, StartsWith("Start it\n\nUsage:\n  tool start [flags]\n"));
  EXPECT_THAT(t.out, HasSubstr("  -c, --config string   Path to configuration file\n"));
  EXPECT_THAT(t.out, HasSubstr("  -h, --help            help for start\n"));
  EXPECT_THAT(t.out, Not(HasSubstr("local-guardrails")));
  EXPECT_THAT(t.out, HasSubstr("Global Flags:\n      --profile string   Profile name\n"));
}

TEST(Command, NonRunnableShowsHelp) {
  Tree t;
  ASSERT_TRUE(t.root->Execute({"connectors"}));
  EXPECT_TRUE(t.pre_runs.empty());
  // With subcommands and no run function, the usage line reads "[command]" instead of "[flags]".
  EXPECT_THAT(t.out, HasSubstr("Usage:\n  tool connectors [command]\n\nAliases:\n  connectors, servers\n"));
  EXPECT_THAT(t.out, HasSubstr("Available Commands:\n  list        List them\n"));
  EXPECT_THAT(t.out, HasSubstr("Use \"tool connectors [command] --help\" for more information about a command.\n"));
}

TEST(Command, UnknownCommandSuggestsWithoutUsage) {
  Tree t;
  base::Status st = t.root->Execute({"strat"});
  ASSERT_FALSE(st);
  // "strat" is 2 edits from "start", close enough to be suggested; an unknown command writes
  // nothing to err.
  EXPECT_EQ(st.error().message(), "unknown command \"strat\" for \"tool\"\n\nDid you mean this?\n\tstart\n");
  EXPECT_EQ(t.err, "");
  Tree u;
  st = u.root->Execute({"zzzzzz"});
  ASSERT_FALSE(st);
  // With no close name the message has no "Did you mean this?" block.
  EXPECT_EQ(st.error().message(), "unknown command \"zzzzzz\" for \"tool\"");
  Tree v;
  st = v.root->Execute({"sec"});
  ASSERT_FALSE(st);
  EXPECT_THAT(st.error().message(), Not(HasSubstr("secret"))) << "hidden commands are not suggested";
}

TEST(Command, ErrorsPrintUsageOfFailingCommand) {
  struct Case {
    std::vector<std::string> args;
    std::string message;
    std::string usage_start;
  };
  // Each case pairs an error message with the opening usage lines of the command that failed,
  // which is not always the root.
  const Case cases[] = {
      {{"fail"}, "it failed", "Usage:\n  tool fail [flags]\n"},
      {{"add"}, "accepts 1 arg(s), received 0", "Usage:\n  tool add <connector|url> [flags]\n"},
      {{"start", "--bogus"}, "unknown flag: --bogus", "Usage:\n  tool start [flags]\n"},
      {{"start", "-x"}, "unknown shorthand flag: 'x' in -x", "Usage:\n  tool start [flags]\n"},
      {{"start", "--config"}, "flag needs an argument: --config", "Usage:\n  tool start [flags]\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    Tree t;
    base::Status st = t.root->Execute(c.args);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), c.message);
    EXPECT_THAT(t.err, StartsWith(c.usage_start));
    EXPECT_THAT(t.err, testing::EndsWith("\n\n")) << "usage text is followed by a blank line";
  }
}

TEST(Command, HelpCommand) {
  Tree t;
  // The help command resolves "servers" and "list" through aliases, and as an ordinary command it
  // runs the pre-run under its own name.
  ASSERT_TRUE(t.root->Execute({"help", "servers", "list"}));
  EXPECT_THAT(t.out, StartsWith("List them\n\nUsage:\n  tool connectors list [flags]\n"));
  EXPECT_EQ(t.pre_runs, std::vector<std::string>{"help"}) << "help runs the pre-run like any command";

  Tree u;
  ASSERT_TRUE(u.root->Execute({"help", "nothing"}));
  // An unknown help topic still returns success; the message goes to out and the root's usage text
  // to err.
  EXPECT_EQ(u.out, "Unknown help topic [`nothing`]\n");
  EXPECT_THAT(u.err, StartsWith("Usage:\n  tool [flags]\n  tool [command]\n"));

  Tree v;
  std::string root_help;
  // A help function set on the root also serves descendants that lack one of their own; here the
  // root records a marker instead of writing.
  v.root->SetHelpFunc([&](Command& c) {
    if (c.Parent() == nullptr) {
      root_help = "styled";
    } else {
      c.Out(c.HelpString());
    }
  });
  ASSERT_TRUE(v.root->Execute({"help"}));
  EXPECT_EQ(root_help, "styled");
  ASSERT_TRUE(v.root->Execute({"--help"}));
}

TEST(Command, RootUsageListsCommandsSortedWithHelpAndWithoutHidden) {
  Tree t;
  ASSERT_TRUE(t.root->Execute({"--help"}));
  // The help command added by Execute is listed in sorted order, the hidden "secret" is missing,
  // and descriptions start in one shared column.
  EXPECT_EQ(t.out,
            "A tool\n\n"
            "Usage:\n  tool [flags]\n  tool [command]\n\n"
            "Examples:\n  # Run it\n  tool start\n\n"
            "Available Commands:\n"
            "  add         Add one\n"
            "  connectors  Manage connectors\n"
            "  fail        Always fails\n"
            "  help        Help about any command\n"
            "  start       Start it\n\n"
            "Flags:\n"
            "  -h, --help             help for tool\n"
            "      --profile string   Profile name\n\n"
            "Use \"tool [command] --help\" for more information about a command.\n");
}

TEST(Command, ChangedAndFlagValues) {
  Tree t;
  Command* start = nullptr;
  // Commands returns a sorted list of pointers into the tree, so start stays valid across Execute.
  for (Command* c : t.root->Commands()) {
    if (c->Name() == "start") start = c;
  }
  ASSERT_NE(start, nullptr);
  ASSERT_TRUE(t.root->Execute({"start", "--profile", "x", "-c", "a"}));
  // Changed also covers the inherited persistent flag, while HasLocalFlag is false on the root for
  // a flag that only start defines.
  EXPECT_TRUE(start->Changed("config"));
  EXPECT_TRUE(start->Changed("profile"));
  EXPECT_FALSE(start->Changed("verbose"));
  EXPECT_EQ(start->StringFlagValue("config").value_or(""), "a");
  EXPECT_TRUE(start->HasLocalFlag("config"));
  EXPECT_FALSE(t.root->HasLocalFlag("config"));
}

TEST(Command, CompletionRequest) {
  Tree t;
  ASSERT_TRUE(t.root->Execute({"__complete", "st"}));
  // The prefix "st" matches only start, which is printed with its short help, followed by a final
  // line the test compares exactly as written.
  EXPECT_EQ(t.out, "start\tStart it\n:4\n");
  EXPECT_EQ(t.pre_runs, std::vector<std::string>{"__complete"});
  Tree u;
  // The NoDesc alias prints bare names, and "--c" after start completes to its flag.
  ASSERT_TRUE(u.root->Execute({"__completeNoDesc", "start", "--c"}));
  EXPECT_EQ(u.out, "--config\n:4\n");
}

TEST(Command, FindWalksNamesAndAliases) {
  Tree t;
  // "servers" resolves to connectors and "ls" to list, so only "x" is left over.
  auto [cmd, rest] = t.root->Find({"servers", "ls", "x"});
  EXPECT_EQ(cmd->CommandPath(), "tool connectors list");
  EXPECT_EQ(rest, std::vector<std::string>{"x"});
}

TEST(Levenshtein, Distances) {
  // "start" and "strat" differ at two positions, so it takes two substitutions.
  EXPECT_EQ(Levenshtein("start", "strat", false), 2);
  EXPECT_EQ(Levenshtein("START", "start", true), 0);
  // Turning an empty text into "abc" takes three insertions.
  EXPECT_EQ(Levenshtein("", "abc", false), 3);
}

}  // namespace
}  // namespace orvik::cmdline
